// TLS on the accepted or the forward side of a TCP-to-TCP bridge, through the
// real binary, with a PKI generated for the run.

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"
#include "tls_peer.h"

namespace e2e {
namespace {

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir = new TempDir;
    pki = new TestPki(pki_dir->path().string());
  }
  static void TearDownTestSuite() {
    delete pki;
    delete pki_dir;
  }

  // Starts a gateway whose local side or forward side carries `tls` keys.
  void StartGateway(const std::string &local_tls, const std::string &forward_tls,
                    const std::string &forward_host = "\"127.0.0.1\"",
                    const std::string &binary = GatewayBinary()) {
    dir.Write("logging.toml", kDebugLogging);
    auto cfg =
        dir.Write("gateway.toml",
                  fmt::format("[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n{}\n"
                              "[bridge.forward]\nhost = {}\nport = {}\n{}\n",
                              local, local_tls, forward_host, server_port, forward_tls));
    gw = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", cfg}, dir.path(),
                                          std::vector<std::string>{}, binary);
    ASSERT_TRUE(gw->WaitReady()) << gw->Stdout() << gw->Stderr();
  }
  std::string Stop() {
    EXPECT_EQ(gw->Stop(), 0) << gw->Stderr();
    return gw->Stdout();
  }
  std::string P(const std::string &name) { return pki->Path(name); }
  std::string ServerSideTls() {
    return fmt::format(
        "tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"",
        P("server.pem"), P("server-key.pem"), P("ca.pem"));
  }
  std::string ClientSideTls(const std::string &extra = "") {
    return fmt::format(
        "tls_enabled = true\ncert_chain = \"{}\"\ncert_key = \"{}\"\nverify = \"{}\"\n{}",
        P("client.pem"), P("client-key.pem"), P("ca.pem"), extra);
  }

  static TempDir *pki_dir;
  static TestPki *pki;
  TempDir dir;
  const uint16_t local = FreePort(), server_port = FreePort();
  int listener = Listen(server_port);
  std::unique_ptr<GatewayProcess> gw;
};

TempDir *Tls::pki_dir = nullptr;
TestPki *Tls::pki = nullptr;

TEST_F(Tls, AcceptedSideRefusesAClientWithoutCertificate) {
  StartGateway(ServerSideTls(), "");
  for (const char *cert : {"", "stranger"}) {
    const std::string c = cert;
    TlsPeer client(false, Connect(local), c.empty() ? "" : P(c + ".pem"),
                   c.empty() ? "" : P(c + "-key.pem"), P("ca.pem"));
    client.Handshake();
    // TLS 1.3: the client learns of the refusal when it reads.
    client.ReadAll();
    EXPECT_FALSE(client.closed_cleanly()) << cert;
  }
  EXPECT_EQ(Accept(listener, 300ms), -1) << "no upstream connect may happen";
  auto out = Stop();
  EXPECT_EQ(Count(out, "DownstreamHandshake: error="), 2) << out;
  EXPECT_EQ(Count(out, "Session error: "), 2) << out;
  EXPECT_EQ(Count(out, "state=Connecting"), 0) << out;
  EXPECT_EQ(Count(out, ":Closed\n"), 0) << out;
  EXPECT_EQ(Count(out, "~SecureSessionImpl()"), 2) << out;
  Close(listener);
}

// The port a connected socket has on this side.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

// A failed TLS session names its client: one without a certificate, and one
// that speaks plain text to the TLS side, each by its address and port.
TEST_F(Tls, SessionErrorsNameTheClient) {
  StartGateway(ServerSideTls(), "");
  const int no_certificate = Connect(local);
  const uint16_t no_certificate_port = LocalPort(no_certificate);
  {
    TlsPeer client(false, no_certificate, "", "", P("ca.pem"));
    client.Handshake();
    client.ReadAll();
  }
  const int plain = Connect(local);
  const uint16_t plain_port = LocalPort(plain);
  const std::string request = "SSH-2.0-OpenSSH_9.2\r\n";
  SendAll(plain, request.data(), request.size());
  EXPECT_TRUE(WaitClosedByPeer(plain));
  Close(plain);
  const auto out = Stop();
  EXPECT_EQ(Count(out, fmt::format("Session error: peer did not return a certificate (SSL "
                                   "routines) (client 127.0.0.1:{})\n",
                                   no_certificate_port)),
            1)
      << out;
  EXPECT_EQ(Count(out, fmt::format("Session error: wrong version number (SSL routines) (client "
                                   "127.0.0.1:{})\n",
                                   plain_port)),
            1)
      << out;
  Close(listener);
}

TEST_F(Tls, AcceptedSideCarriesBytesBothWays) {
  StartGateway(ServerSideTls(), "");
  const auto up = RandomBytes(3 << 20, 7), down = RandomBytes(5 << 20, 8);
  auto server = std::async(std::launch::async, [&] {
    int fd = Accept(listener);
    auto got = ReadAll(fd, up.size());
    SendAll(fd, down.data(), down.size());
    Close(fd);
    return got;
  });
  TlsPeer client(false, Connect(local), P("client.pem"), P("client-key.pem"), P("ca.pem"));
  ASSERT_TRUE(client.Handshake()) << client.error();
  ASSERT_TRUE(client.Write(up));
  auto at_client = client.ReadAll();
  EXPECT_EQ(Sha256(server.get()), Sha256(up));
  EXPECT_EQ(Sha256(at_client), Sha256(down));
  EXPECT_TRUE(client.closed_cleanly()) << "the gateway ends its TLS side with close_notify";
  auto out = Stop();
  EXPECT_EQ(Count(out, StatsLine(2, up.size(), down.size())), 1) << out;
  EXPECT_EQ(Count(out, "Session error"), 0) << out;
  Close(listener);
}

// The client half-closes (close_notify) right after its request; the answer
// that follows must still reach it whole.
TEST_F(Tls, AcceptedSideHalfCloseLosesNothing) {
  StartGateway(ServerSideTls(), "");
  const auto answer = RandomBytes(4 << 20, 9);
  auto server = std::async(std::launch::async, [&] {
    int fd = Accept(listener);
    auto request = ReadAll(fd);
    SendAll(fd, answer.data(), answer.size());
    Close(fd);
    return request;
  });
  TlsPeer client(false, Connect(local), P("client.pem"), P("client-key.pem"), P("ca.pem"));
  ASSERT_TRUE(client.Handshake()) << client.error();
  ASSERT_TRUE(client.Write({'G', 'E', 'T'}));
  client.SendCloseNotify();
  auto got = client.ReadAll();
  auto request = server.get();
  EXPECT_EQ(std::string(request.begin(), request.end()), "GET");
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(Sha256(got), Sha256(answer));
  Stop();
  Close(listener);
}

TEST_F(Tls, ForwardSideCarriesBytesAndHalfClosesWithoutLoss) {
  StartGateway("", ClientSideTls());
  const auto answer = RandomBytes(4 << 20, 10);
  auto server = std::async(std::launch::async, [&] {
    TlsPeer peer(true, Accept(listener), P("server.pem"), P("server-key.pem"), P("ca.pem"));
    if (!peer.Handshake()) return std::string("handshake: ") + peer.error();
    auto request = peer.ReadAll();  // until the gateway's close_notify
    if (!peer.closed_cleanly()) return std::string("request not closed cleanly");
    peer.Write(answer);
    peer.SendCloseNotify();
    return std::string(request.begin(), request.end());
  });
  int client = Connect(local);
  SendAll(client, "request", 7);
  ShutdownWrite(client);
  auto got = ReadAll(client);
  EXPECT_EQ(server.get(), "request");
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(Sha256(got), Sha256(answer));
  Close(client);
  auto out = Stop();
  EXPECT_EQ(Count(out, StatsLine(2, 7, answer.size())), 1) << out;
  EXPECT_EQ(Count(out, "Session error"), 0) << out;
  Close(listener);
}

TEST_F(Tls, ForwardSideHostNameCheckRefusesAnotherName) {
  StartGateway("", ClientSideTls("host_verify_enabled = true"), "\"localhost\"");
  auto server = std::async(std::launch::async, [&] {
    TlsPeer peer(true, Accept(listener), P("other.pem"), P("other-key.pem"), P("ca.pem"));
    return peer.Handshake();
  });
  int client = Connect(local);
  EXPECT_TRUE(WaitClosedByPeer(client));
  EXPECT_FALSE(server.get()) << "the gateway must refuse the server's certificate";
  Close(client);
  ASSERT_TRUE(gw->WaitForOutput(":Closed\n"));
  auto out = Stop();
  EXPECT_EQ(Count(out, "TLS host name verification (RFC 6125) enabled (host=localhost)"), 1) << out;
  EXPECT_EQ(Count(out, "2:UpstreamHandshake: error="), 1) << out;
  EXPECT_EQ(Count(out, "gateway|error|2:Session error: "), 1) << out;
  EXPECT_EQ(Count(out, "2:Stats "), 1) << out;
  Close(listener);
}

// A client that never speaks must not hold up the stop. Its session, still
// in the handshake of the accepted side, logs neither Closed nor Stats.
TEST_F(Tls, SilentClientsDoNotHoldTheStop) {
  StartGateway(ServerSideTls(), "");
  int silent = Connect(local);
  ASSERT_TRUE(gw->WaitForOutput("2:Start"));
  auto out = Stop();
  EXPECT_EQ(Count(out, "~SecureSessionImpl()"), 1) << out;
  EXPECT_EQ(Count(out, "2:Closed"), 0) << out;
  EXPECT_EQ(Count(out, "2:Stats"), 0) << out;
  Close(silent);
  Close(listener);
}

// A peer that never completes its TLS handshake is cut off when the deadline
// passes (one second in this build of the gateway, 60 s in the real one):
// the handshake fails with a time-out and the session ends, its client reset.
// Another client is served meanwhile.
TEST_F(Tls, SilentPeersTimeOutWhileOthersAreServed) {
  for (bool silent_client : {true, false}) {
    SCOPED_TRACE(silent_client ? "silent client" : "silent server");
    if (silent_client) {
      StartGateway(ServerSideTls(), "", "\"127.0.0.1\"", ShortHandshakeGatewayBinary());
    } else {
      StartGateway("", ClientSideTls(), "\"127.0.0.1\"", ShortHandshakeGatewayBinary());
    }
    int silent = Connect(local);
    int silent_server = -1;
    if (silent_client) {
      ASSERT_TRUE(gw->WaitForOutput("2:Start"));
    } else {
      silent_server = Accept(listener);
      ASSERT_GE(silent_server, 0);
    }

    // The other client's session, from connect to close, while the first waits.
    const auto request = RandomBytes(100'000, 11), answer = RandomBytes(200'000, 12);
    auto server = std::async(std::launch::async, [&] {
      int fd = Accept(listener);
      if (silent_client) {
        auto got = ReadAll(fd, request.size());
        SendAll(fd, answer.data(), answer.size());
        Close(fd);
        return got;
      }
      TlsPeer peer(true, fd, P("server.pem"), P("server-key.pem"), P("ca.pem"));
      if (!peer.Handshake()) return std::vector<uint8_t>{};
      std::vector<uint8_t> got = peer.ReadAll();
      peer.Write(answer);
      peer.SendCloseNotify();
      return got;
    });
    std::vector<uint8_t> at_client;
    if (silent_client) {
      TlsPeer client(false, Connect(local), P("client.pem"), P("client-key.pem"), P("ca.pem"));
      ASSERT_TRUE(client.Handshake()) << client.error();
      ASSERT_TRUE(client.Write(request));
      at_client = client.ReadAll();
    } else {
      int client = Connect(local);
      at_client = Exchange(client, request);
      Close(client);
    }
    EXPECT_EQ(server.get(), request);
    EXPECT_EQ(at_client, answer);

    std::vector<uint8_t> got;
    EXPECT_EQ(ReadToEnd(silent, got, 5s), End::reset);
    ASSERT_TRUE(gw->WaitForOutput("2:~SessionImpl()"));
    auto out = Stop();
    const std::string side = silent_client ? "Downstream" : "Upstream";
    // The other session ended before the silent one timed out.
    EXPECT_TRUE(
        InOrder(out, {"s2s|info|3:Stats",
                      "gateway|error|2:Session error: Connection timed out (client 127.0.0.1:"}))
        << out;
    EXPECT_EQ(Count(out, "2:" + side + "Handshake: error=Connection timed out(110)"), 1) << out;
    EXPECT_EQ(Count(out, "3:" + side + "Handshake: TLS Handshake successful"), 1) << out;
    EXPECT_EQ(Count(out, "Connection timed out"), 2) << out;
    Close(silent);
    Close(silent_server);
  }
  Close(listener);
}

struct StartupCase {
  const char *name;
  friend void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }
  std::string keys;  // local TLS keys, with {dir} for the PKI folder
  // The first line of standard error, with {dir} for the PKI folder, starts
  // with "Gateway::Main: " and `step`, then has the TLS library's text
  // (whose words are the library's), and ends with `context`: what the step
  // worked on.
  std::string step;
  std::string context;
};

class TlsStartup : public Tls, public ::testing::WithParamInterface<StartupCase> {};

// Each failure names the bridge, the side, the key and the file. An
// encrypted key is refused at once: no pass phrase is asked for, on the
// terminal or elsewhere.
TEST_P(TlsStartup, FailsWithTheStepNameAndWhatItWorkedOn) {
  const auto &c = GetParam();
  auto with_dir = [](const std::string &text) {
    return fmt::format(fmt::runtime(text), fmt::arg("dir", pki->dir));
  };
  auto cfg = dir.Write("gateway.toml",
                       fmt::format("[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n"
                                   "tls_enabled = true\n{}\n[bridge.forward]\nport = 9\n",
                                   local, with_dir(c.keys)));
  GatewayProcess process({"-c", cfg}, dir.path());
  EXPECT_EQ(process.Wait(), 255);
  const std::string err = process.Stderr();
  const std::string line = err.substr(0, err.find('\n'));
  EXPECT_TRUE(line.starts_with("Gateway::Main: " + c.step)) << err;
  EXPECT_TRUE(line.ends_with(with_dir(c.context))) << err;
  EXPECT_EQ(Count(err, "pass phrase:"), 0) << err;
  Close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsStartup,
    ::testing::Values(
        StartupCase{"missing_chain",
                    "cert_chain = \"{dir}/none.pem\"\ncert_key = \"{dir}/server-key.pem\"",
                    "use_certificate_chain_file: No such file or directory",
                    " (Bridge-1[0.cert_chain] = {dir}/none.pem)"},
        StartupCase{"missing_key",
                    "cert_chain = \"{dir}/server.pem\"\ncert_key = \"{dir}/none.pem\"",
                    "use_private_key_file: No such file or directory",
                    " (Bridge-1[0.cert_key] = {dir}/none.pem)"},
        StartupCase{"key_not_pem",
                    "cert_chain = \"{dir}/server.pem\"\ncert_key = \"{dir}/broken-key.pem\"",
                    "use_private_key_file: ", " (Bridge-1[0.cert_key] = {dir}/broken-key.pem)"},
        StartupCase{"encrypted_key",
                    "cert_chain = \"{dir}/server.pem\"\ncert_key = \"{dir}/encrypted-key.pem\"",
                    "use_private_key_file: ",
                    " (Bridge-1[0.cert_key] = {dir}/encrypted-key.pem; the key is encrypted, and "
                    "the gateway takes only keys without a pass phrase)"},
        StartupCase{"missing_ca",
                    "cert_chain = \"{dir}/server.pem\"\ncert_key = \"{dir}/server-key.pem\"\n"
                    "verify = \"{dir}/none.pem\"",
                    "load_verify_file: ", " (Bridge-1[0.verify] = {dir}/none.pem)"},
        StartupCase{"unknown_cipher",
                    "cert_chain = \"{dir}/server.pem\"\ncert_key = \"{dir}/server-key.pem\"\n"
                    "cipher_list = \"NOPE\"",
                    "Could not set cipher list: NOPE", " (Bridge-1[0.cipher_list])"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
