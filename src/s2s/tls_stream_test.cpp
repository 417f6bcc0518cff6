#include "s2s/tls_stream.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zelt_io::s2s {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using AsioStream = ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// A CA, a second CA nobody trusts, and server and client certificates from
// the first, as PEM files in a temporary directory.
class TestPki {
 public:
  TestPki() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tls_stream_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    Key ca_key = NewKey(), other_key = NewKey(), server_key = NewKey(), client_key = NewKey();
    Cert ca = NewCert(ca_key.get(), "Test CA", nullptr, nullptr);
    Cert other = NewCert(other_key.get(), "Other CA", nullptr, nullptr);
    Write("ca.pem", ca.get());
    Write("other_ca.pem", other.get());
    Write("server.pem", NewCert(server_key.get(), "localhost", ca.get(), ca_key.get()).get());
    Write("server.key", server_key.get());
    Write("client.pem", NewCert(client_key.get(), "client", ca.get(), ca_key.get()).get());
    Write("client.key", client_key.get());
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }

  std::string Path(const char *name) const { return (dir_ / name).string(); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key NewKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("EVP_EC_gen");
    return key;
  }

  static void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
      throw std::runtime_error("X509_add_ext");
    X509_EXTENSION_free(ext);
  }

  // A certificate for key, signed by issuer (self-signed CA when null).
  static Cert NewCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key) {
    static long serial = 1;
    bool ca = issuer == nullptr;
    Cert cert(X509_new(), X509_free);
    X509 *x = cert.get();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *signer = ca ? x : issuer;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    AddExtension(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(x, signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
    AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    if (!ca) {
      AddExtension(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
      AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost");
    }
    if (X509_sign(x, ca ? key : issuer_key, EVP_sha256()) == 0)
      throw std::runtime_error("X509_sign");
    return cert;
  }

  template <typename T>
  void Write(const char *name, T *object) {
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(Path(name).c_str(), "w"), fclose);
    int ok = 0;
    if constexpr (std::is_same_v<T, X509>) {
      ok = file && PEM_write_X509(file.get(), object);
    } else {
      ok = file && PEM_write_PrivateKey(file.get(), object, nullptr, nullptr, 0, nullptr, nullptr);
    }
    if (!ok) throw std::runtime_error(std::string("writing ") + name);
  }

  std::filesystem::path dir_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(const void *data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &size);
    return std::string(reinterpret_cast<char *>(md), size);
  }
  static std::string Of(const std::string &data) {
    Sha256 hash;
    hash.Update(data.data(), data.size());
    return hash.Final();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char &c : data) c = static_cast<char>(gen());
  return data;
}

template <typename Stream>
auto Role(bool server) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return server ? TlsStream::server : TlsStream::client;
  } else {
    return server ? ssl::stream_base::server : ssl::stream_base::client;
  }
}

// What one side saw when reading to the end.
struct Received {
  Sha256 hash;
  std::size_t size = 0;
  error_code end;
};

template <typename Stream>
awaitable<void> ReadToEnd(Stream &stream, Received &received, bool *started = nullptr) {
  std::vector<char> buffer(100'000);
  if (started) *started = true;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    received.hash.Update(buffer.data(), n);
    received.size += n;
    if (ec) {
      received.end = ec;
      co_return;
    }
  }
}

// Writes as the sessions do: a composed write whose calls carry at most 300000 bytes each.
template <typename Stream>
awaitable<void> WriteAll(Stream &stream, const std::string &data) {
  auto at_most = [](const error_code &ec, std::size_t) -> std::size_t { return ec ? 0 : 300'000; };
  std::size_t n = co_await asio::async_write(stream, asio::buffer(data), at_most, use_awaitable);
  EXPECT_EQ(n, data.size());
}

// The half-close of a session's TLS side.
awaitable<void> HalfClose(TlsStream &stream) {
  co_await stream.async_shutdown(use_awaitable);
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
}

// Runs a side's coroutine on its stream's strand; an exception fails the test.
template <typename Stream>
void Spawn(Stream &stream, awaitable<void> side, std::atomic<int> &finished) {
  asio::co_spawn(stream.get_executor(), std::move(side), [&finished](const std::exception_ptr &e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception &x) {
        ADD_FAILURE() << (std::is_same_v<Stream, TlsStream> ? "stream: " : "Asio's stream: ")
                      << x.what();
      }
    }
    ++finished;
  });
}

// Connects a client stream of type Client to a server stream of type Server
// over loopback, each on a strand of its own, and runs client_side(client)
// and server_side(server) on two threads until both have finished.
template <typename Client, typename Server, typename ClientSide, typename ServerSide>
void RunPair(ssl::context &client_ctx, ssl::context &server_ctx, ClientSide client_side,
             ServerSide server_side) {
  asio::io_context io;
  tcp::socket client_socket(asio::make_strand(io)), server_socket(asio::make_strand(io));
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  client_socket.connect(acceptor.local_endpoint());
  acceptor.accept(server_socket);
  Client client(std::move(client_socket), client_ctx);
  Server server(std::move(server_socket), server_ctx);
  std::atomic<int> finished{0};
  Spawn(client, client_side(client), finished);
  Spawn(server, server_side(server), finished);
  std::thread other([&io] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(finished, 2);
}

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Contexts as the gateway builds them: TLS 1.3 only, and a server that
  // requires a client certificate from its CA.
  static ssl::context ServerContext() {
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    ctx.use_certificate_chain_file(pki_->Path("server.pem"));
    ctx.use_private_key_file(pki_->Path("server.key"), ssl::context::pem);
    ctx.load_verify_file(pki_->Path("ca.pem"));
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return ctx;
  }

  static ssl::context ClientContext(bool with_certificate = true, const char *ca = "ca.pem") {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    if (with_certificate) {
      ctx.use_certificate_chain_file(pki_->Path("client.pem"));
      ctx.use_private_key_file(pki_->Path("client.key"), ssl::context::pem);
    }
    ctx.load_verify_file(pki_->Path(ca));
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  }

  // Runs the two sides with the stream on one end and Peer on the other, the
  // stream being the client or the server. side(stream, is_server) gives a
  // side's coroutine.
  template <typename Peer, typename Side>
  static void RunWith(bool stream_is_server, Side side) {
    ssl::context client_ctx = ClientContext(), server_ctx = ServerContext();
    auto client_side = [&](auto &s) { return side(s, false); };
    auto server_side = [&](auto &s) { return side(s, true); };
    if (stream_is_server) {
      RunPair<Peer, TlsStream>(client_ctx, server_ctx, client_side, server_side);
    } else {
      RunPair<TlsStream, Peer>(client_ctx, server_ctx, client_side, server_side);
    }
  }

  static TestPki *pki_;
};

TestPki *TlsStreamTest::pki_ = nullptr;

// The other end of each case: the stream itself, or Asio's TLS stream.
template <typename Peer>
class TlsStreamInterop : public TlsStreamTest {};
using Peers = ::testing::Types<TlsStream, AsioStream>;
TYPED_TEST_SUITE(TlsStreamInterop, Peers);

// Several MiB each way at once. The stream's peer first asks it for a key
// update, so its reads meet post-handshake messages they must answer while
// writes are in flight. (Asio's stream cannot answer one under such load: it
// fails or stalls, so it is never asked.) The stream half-closes as soon as
// its data is out, its read still pending; Asio's stream shuts down only
// after reading to the end.
TYPED_TEST(TlsStreamInterop, TransfersMebibytesBothWays) {
  const std::string to_server = RandomBytes(8 << 20, 1), to_client = RandomBytes(6 << 20, 2);
  for (bool stream_is_server : {false, true}) {
    SCOPED_TRACE(stream_is_server ? "stream is the server" : "stream is the client");
    Received at_server, at_client;
    TlsStreamTest::RunWith<TypeParam>(
        stream_is_server, [&](auto &stream, bool server) -> awaitable<void> {
          using Stream = std::decay_t<decltype(stream)>;
          const std::string &out = server ? to_client : to_server;
          Received &in = server ? at_server : at_client;
          co_await stream.async_handshake(Role<Stream>(server), use_awaitable);
          if (!std::is_same_v<Stream, TlsStream> || std::is_same_v<TypeParam, TlsStream>) {
            EXPECT_EQ(SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
          }
          if constexpr (std::is_same_v<Stream, TlsStream>) {
            co_await (ReadToEnd(stream, in) && [&]() -> awaitable<void> {
              co_await WriteAll(stream, out);
              co_await HalfClose(stream);
            }());
          } else {
            co_await (ReadToEnd(stream, in) && WriteAll(stream, out));
            co_await stream.async_shutdown(use_awaitable);
          }
        });
    EXPECT_EQ(at_server.size, to_server.size());
    EXPECT_EQ(at_server.hash.Final(), Sha256::Of(to_server));
    EXPECT_EQ(at_server.end, asio::error::eof);
    EXPECT_EQ(at_client.size, to_client.size());
    EXPECT_EQ(at_client.hash.Final(), Sha256::Of(to_client));
    EXPECT_EQ(at_client.end, asio::error::eof);
  }
}

// The stream's side of the half-close case: it sends a request and
// half-closes while its read is pending, then reads the answer to the end.
awaitable<void> RequestAndHalfClose(TlsStream &stream, const std::string &request,
                                    Received &answer) {
  bool reading = false;
  co_await (ReadToEnd(stream, answer, &reading) && [&]() -> awaitable<void> {
    co_await WriteAll(stream, request);
    EXPECT_TRUE(reading);
    co_await HalfClose(stream);
  }());
}

// The peer's side: it reads the request to the peer's close_notify, answers
// and closes with close_notify. It asks for a key update first, which the
// half-closed side cannot answer any more and must not fail on.
template <typename Stream>
awaitable<void> AnswerAndClose(Stream &stream, const std::string &answer, Received &request) {
  co_await ReadToEnd(stream, request);
  EXPECT_EQ(SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  co_await WriteAll(stream, answer);
  co_await stream.async_shutdown(use_awaitable);
  stream.lowest_layer().close();
}

TYPED_TEST(TlsStreamInterop, HalfCloseDeliversTheWholeAnswer) {
  const std::string request = "GET /large\r\n\r\n", answer = RandomBytes(4 << 20, 3);
  for (bool stream_is_server : {false, true}) {
    SCOPED_TRACE(stream_is_server ? "stream is the server" : "stream is the client");
    Received at_stream, at_peer;
    TlsStreamTest::RunWith<TypeParam>(
        stream_is_server, [&](auto &stream, bool server) -> awaitable<void> {
          using Stream = std::decay_t<decltype(stream)>;
          co_await stream.async_handshake(Role<Stream>(server), use_awaitable);
          if constexpr (std::is_same_v<Stream, TlsStream>) {
            if (server == stream_is_server)
              co_return co_await RequestAndHalfClose(stream, request, at_stream);
          }
          co_await AnswerAndClose(stream, answer, at_peer);
        });
    EXPECT_EQ(at_peer.size, request.size());
    EXPECT_EQ(at_peer.end, asio::error::eof);
    EXPECT_EQ(at_stream.size, answer.size());
    EXPECT_EQ(at_stream.hash.Final(), Sha256::Of(answer));
    EXPECT_EQ(at_stream.end, asio::error::eof);
  }
}

TEST_F(TlsStreamTest, TcpEndWithoutCloseNotifyIsTruncation) {
  for (bool server_closes : {false, true}) {
    SCOPED_TRACE(server_closes ? "server closes" : "client closes");
    Received received;
    RunWith<TlsStream>(false, [&](auto &stream, bool server) -> awaitable<void> {
      co_await stream.async_handshake(Role<TlsStream>(server), use_awaitable);
      if (server == server_closes) {
        co_await WriteAll(stream, "hello");
        stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
      } else {
        co_await ReadToEnd(stream, received);
      }
    });
    EXPECT_EQ(received.size, 5u);
    EXPECT_EQ(received.end, ssl::error::stream_truncated);
    EXPECT_EQ(received.end.message(), "stream truncated");
  }
}

// Each failure reaches both ends as OpenSSL's reason. In TLS 1.3 the client
// finishes its handshake before the server has checked its certificate, so
// the server's verdict reaches the client with its first read.
TEST_F(TlsStreamTest, HandshakeFailuresReachBothEnds) {
  struct Case {
    const char *name;
    bool client_certificate;
    const char *client_ca;
    const char *client_error;
    const char *server_error;
  };
  const Case cases[] = {
      {"client without certificate", false, "ca.pem", "certificate required",
       "peer did not return a certificate"},
      {"server certificate from an unknown CA", true, "other_ca.pem", "certificate verify failed",
       "unknown ca"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ssl::context client_ctx = ClientContext(c.client_certificate, c.client_ca),
                 server_ctx = ServerContext();
    error_code client_ec, server_ec;
    RunPair<TlsStream, TlsStream>(
        client_ctx, server_ctx,
        [&](TlsStream &stream) -> awaitable<void> {
          auto [ec] = co_await stream.async_handshake(TlsStream::client, kTuple);
          if (!ec) {
            char byte;
            std::tie(ec, std::ignore) =
                co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
          }
          client_ec = ec;
        },
        [&](TlsStream &stream) -> awaitable<void> {
          std::tie(server_ec) = co_await stream.async_handshake(TlsStream::server, kTuple);
        });
    EXPECT_EQ(&client_ec.category(), &asio::error::get_ssl_category());
    EXPECT_THAT(client_ec.message(), HasSubstr(c.client_error));
    EXPECT_EQ(&server_ec.category(), &asio::error::get_ssl_category());
    EXPECT_THAT(server_ec.message(), HasSubstr(c.server_error));
  }
}

// A read and a write are pending when the socket is closed: the peer sends
// nothing and reads nothing, and one write call takes more than the socket
// buffers hold. Both end with operation_aborted, once each.
TEST_F(TlsStreamTest, CloseAbortsPendingOperations) {
  const std::string big(32 << 20, 'x');  // more than loopback socket buffers hold
  char byte = 0;
  int reads = 0, writes = 0;
  error_code read_ec, write_ec;
  ssl::context client_ctx = ClientContext(), server_ctx = ServerContext();
  RunPair<TlsStream, TlsStream>(
      client_ctx, server_ctx,
      [&](TlsStream &stream) -> awaitable<void> {
        co_await stream.async_handshake(TlsStream::client, use_awaitable);
        stream.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) {
          read_ec = ec;
          ++reads;
        });
        stream.async_write_some(asio::buffer(big), [&](error_code ec, std::size_t) {
          write_ec = ec;
          ++writes;
        });
        co_await asio::post(stream.get_executor(), use_awaitable);
        stream.lowest_layer().close();
      },
      [&](TlsStream &stream) -> awaitable<void> {
        co_await stream.async_handshake(TlsStream::server, use_awaitable);
      });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(read_ec, asio::error::operation_aborted);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(write_ec, asio::error::operation_aborted);
}

// A handshake waiting for a silent peer ends the same way: closing the
// socket is how a stopping gateway ends it.
TEST_F(TlsStreamTest, CloseAbortsPendingHandshake) {
  int calls = 0;
  error_code handshake_ec;
  ssl::context client_ctx = ClientContext(), server_ctx = ServerContext();
  RunPair<TlsStream, TlsStream>(
      client_ctx, server_ctx,
      [&](TlsStream &stream) -> awaitable<void> {
        stream.async_handshake(TlsStream::client, [&](error_code ec) {
          handshake_ec = ec;
          ++calls;
        });
        co_await asio::post(stream.get_executor(), use_awaitable);
        stream.lowest_layer().close();
      },
      [&](TlsStream &) -> awaitable<void> { co_return; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(handshake_ec, asio::error::operation_aborted);
}

// Starts an operation with a plain handler and waits for it: the handler
// must run once, never inside the initiating call.
template <typename Initiate>
awaitable<std::tuple<error_code, std::size_t>> Once(asio::any_io_executor ex, Initiate initiate) {
  int calls = 0;
  bool initiating = true, inline_call = false;
  error_code result;
  std::size_t bytes = 0;
  initiate([&](error_code ec, std::size_t n) {
    inline_call |= initiating;
    ++calls;
    result = ec;
    bytes = n;
  });
  initiating = false;
  // The handler, run by one of these posts, counts the call.
  while (calls == 0) co_await asio::post(ex, use_awaitable);  // NOLINT(bugprone-infinite-loop)
  co_await asio::post(ex, use_awaitable);
  EXPECT_FALSE(inline_call);
  EXPECT_EQ(calls, 1);
  co_return std::tuple(result, bytes);
}

// Reads served from what OpenSSL holds already, and empty reads and writes,
// need no I/O and still complete through the executor.
TEST_F(TlsStreamTest, HandlersRunOnceAndNeverInline) {
  std::string got;
  ssl::context client_ctx = ClientContext(), server_ctx = ServerContext();
  RunPair<TlsStream, TlsStream>(
      client_ctx, server_ctx,
      [&](TlsStream &stream) -> awaitable<void> {
        co_await stream.async_handshake(TlsStream::client, use_awaitable);
        char byte = 0;
        for (int i = 0; i < 3; ++i) {
          auto [ec, n] = co_await Once(stream.get_executor(), [&](auto handler) {
            stream.async_read_some(asio::buffer(&byte, 1), handler);
          });
          EXPECT_FALSE(ec);
          got.append(&byte, n);
        }
        auto [read_ec, read_n] = co_await Once(stream.get_executor(), [&](auto handler) {
          stream.async_read_some(asio::mutable_buffer(), handler);
        });
        EXPECT_FALSE(read_ec);
        EXPECT_EQ(read_n, 0u);
        auto [write_ec, write_n] = co_await Once(stream.get_executor(), [&](auto handler) {
          stream.async_write_some(asio::const_buffer(), handler);
        });
        EXPECT_FALSE(write_ec);
        EXPECT_EQ(write_n, 0u);
        co_await HalfClose(stream);
      },
      [&](TlsStream &stream) -> awaitable<void> {
        co_await stream.async_handshake(TlsStream::server, use_awaitable);
        co_await WriteAll(stream, "abc");  // one record
        Received rest;
        co_await ReadToEnd(stream, rest);
        EXPECT_EQ(rest.end, asio::error::eof);
      });
  EXPECT_EQ(got, "abc");
}

// A stream destroyed with an operation pending (a handshake waiting for a
// silent peer, a read waiting for data) ends it with operation_aborted, once,
// and the operation never touches freed state.
TEST_F(TlsStreamTest, DestroyedWithAnOperationPending) {
  for (bool handshaken : {false, true}) {
    SCOPED_TRACE(handshaken ? "read pending" : "handshake pending");
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client_socket(io), server_socket(io);
    client_socket.connect(acceptor.local_endpoint());
    acceptor.accept(server_socket);
    ssl::context client_ctx = ClientContext(), server_ctx = ServerContext();
    auto client = std::make_unique<TlsStream>(std::move(client_socket), client_ctx);
    TlsStream server(std::move(server_socket), server_ctx);
    if (handshaken) {
      error_code client_ec, server_ec;
      client->async_handshake(TlsStream::client, [&](error_code ec) { client_ec = ec; });
      server.async_handshake(TlsStream::server, [&](error_code ec) { server_ec = ec; });
      io.run();
      io.restart();
      ASSERT_FALSE(client_ec);
      ASSERT_FALSE(server_ec);
    }
    int calls = 0;
    error_code result;
    char byte = 0;
    auto done = [&](error_code ec, std::size_t = 0) {
      ++calls;
      result = ec;
    };
    if (handshaken) {
      client->async_read_some(asio::buffer(&byte, 1), done);
    } else {
      client->async_handshake(TlsStream::client, done);
    }
    io.poll();  // the operation now waits on the socket
    client.reset();
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace zelt_io::s2s
