// Two real gateways joined by the transport, each with a bridge toward the
// other and a bridge from it, under load: sessions both ways at once, each
// sending and reading at the same time, some reset by their client or their
// server mid-transfer, some behind slow readers, and endless ones cut by a
// stop of both gateways. Every session ends whole, or in a reset where the
// test reset it or stopped the gateways, and none stalls. In the
// ThreadSanitizer build the gateways run instrumented and any report from
// either of them fails the test (the gateways' Stop reads them from standard
// error): CI runs this test there.

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.h"
#include "stream_end.h"
#include "support.h"

namespace e2e {
namespace {

constexpr uint64_t kKiB = 1024;

// The kinds of session: what the client and the server send (kEndless: until
// cut; 0: sizes of the session's own), when one of them resets (after reading
// that many bytes; 0: never), and how fast each reads (0: at once). Cut
// sessions read at a pace, so that they keep flowing without taking every
// processor from the others.
struct Kind {
  const char *name;
  int count;  // sessions of the kind each way
  uint64_t request, answer;
  uint64_t client_resets_after, server_resets_after;
  double server_read_rate, client_read_rate;
  bool cut;  // flows until the stop
};
// clang-format off
constexpr Kind kKinds[] = {
  // name                      count  request   answer    client  server     server     client     cut
  //                                                      resets  resets     reads      reads
  {"whole",                    12,    0,        0,        0,      0,         0,         0,         false},
  {"client_resets",            2,     kEndless, kEndless, 96*kKiB, 0,        0,         0,         false},
  {"server_resets",            2,     kEndless, kEndless, 0,      96*kKiB,   0,         0,         false},
  {"slow_reader",              2,     384*kKiB, 128*kKiB, 0,      0,         256e3,     0,         false},
  {"reset_behind_slow_reader", 2,     kEndless, kEndless, 64*kKiB, 0,        128e3,     0,         false},
  {"cut_by_the_stop",          3,     kEndless, kEndless, 0,      0,         512e3,     512e3,     true},
};
// clang-format on

// A whole session's sizes, from a few bytes to half a MiB, both ways at once.
uint64_t WholeSize(int i, int salt) {
  return 1 + (uint64_t{1} << (3 + (i * 5 + salt) % 17)) + static_cast<uint64_t>(i) * 977;
}

// A gateway with two bridges: TCP on `tcp_port` over the transport to UDP
// port `to_udp`, and the transport on UDP port `own_udp` to the TCP server on
// `server_port`.
struct TwoWayGateway {
  TwoWayGateway(uint16_t tcp_port, uint16_t to_udp, uint16_t own_udp, uint16_t server_port,
                const std::string &general, const std::vector<std::string> &launcher) {
    dir.Write("logging.toml", kTransportLogging);
    const auto host = "\"127.0.0.1\"";
    const auto config =
        dir.Write("gateway.toml",
                  fmt::format("{}\n[[bridge]]\n[bridge.local]\n{}\n[bridge.forward]\n{}\n"
                              "[[bridge]]\n[bridge.local]\n{}\n[bridge.forward]\n{}\n",
                              general, Side("tcp", host, tcp_port), Side("zelt", host, to_udp),
                              Side("zelt", host, own_udp), Side("tcp", host, server_port)));
    process = std::make_unique<GatewayProcess>(std::vector<std::string>{"-c", config}, dir.path(),
                                               launcher);
    ready = process->WaitReady(2, 30s);
  }

  TempDir dir;
  std::unique_ptr<GatewayProcess> process;
  bool ready = false;
};

// The last `n` characters of `text`, for failure messages.
std::string Tail(const std::string &text, std::size_t n = 6000) {
  return text.size() <= n ? text : "...\n" + text.substr(text.size() - n);
}

std::string Describe(const EndState &s) {
  return fmt::format("{} after {} bytes{}{}",
                     s.end == End::eof     ? "end of stream"
                     : s.end == End::reset ? "reset"
                                           : "no end",
                     s.read, s.intact ? "" : ", changed", s.reset_by_us ? ", reset by us" : "");
}

struct Session {
  const Kind *kind;
  std::string name;
  uint64_t request, answer;
  uint32_t id;
  std::size_t client = 0, server = 0;  // ends in StreamEnds
};

TEST(PairUnderLoad, SessionsBothWaysResetsSlowReadersAndAStopEndAsTheyShould) {
  // The first report of either gateway ends it, and fails the test as the
  // gateway ends. Options already in the environment come after ours, and
  // win.
  std::string tsan = "TSAN_OPTIONS=halt_on_error=1 exitcode=66 second_deadlock_stack=1";
  const auto suppressions = std::filesystem::path(ZELT_SOURCE_DIR) / "tests" / "tsan.supp";
  if (std::filesystem::exists(suppressions)) tsan += " suppressions=" + suppressions.string();
  if (const char *own = std::getenv("TSAN_OPTIONS")) tsan += std::string(" ") + own;
  const std::vector<std::string> launcher = {"env", tsan};

  const uint16_t server_port = FreePort();
  const int listener = Listen(server_port);
  ASSERT_GE(listener, 0);
  const uint16_t near_tcp = FreePort(), far_tcp = FreePort();
  const uint16_t near_udp = FreeUdpPort(), far_udp = FreeUdpPort();
  // The near gateway runs four event-loop threads, the far one its default two.
  TwoWayGateway near(near_tcp, far_udp, near_udp, server_port, "[general]\nthread_count = 4\n",
                     launcher);
  TwoWayGateway far(far_tcp, near_udp, far_udp, server_port, "", launcher);
  auto outputs = [&] {
    return "--- near gateway\n" + Tail(near.process->Stdout()) + near.process->Stderr() +
           "--- far gateway\n" + Tail(far.process->Stdout()) + far.process->Stderr();
  };
  ASSERT_TRUE(near.ready && far.ready) << outputs();

  // Every session starts at once: the clients connect through either gateway
  // and send their number first, then the server side of each is accepted
  // and told apart by that number.
  std::vector<Session> sessions;
  for (const Kind &kind : kKinds)
    for (int way = 0; way < 2; ++way)
      for (int i = 0; i < kind.count; ++i) {
        Session s{&kind,
                  fmt::format("{} {} #{}", way == 0 ? "near->far" : "far->near", kind.name, i),
                  kind.request, kind.answer, static_cast<uint32_t>(sessions.size())};
        if (kind.request == 0) s.request = WholeSize(static_cast<int>(s.id), 0);
        if (kind.answer == 0) s.answer = WholeSize(static_cast<int>(s.id), 7);
        sessions.push_back(s);
      }
  StreamEnds ends;
  for (auto &s : sessions) {
    const bool near_to_far = s.name.rfind("near->far", 0) == 0;
    const int fd = Connect(near_to_far ? near_tcp : far_tcp);
    ASSERT_GE(fd, 0) << s.name;
    ASSERT_TRUE(SendAll(fd, &s.id, sizeof s.id)) << s.name;
    s.client = ends.Add(fd, {s.request, 2 * s.id, 2 * s.id + 1, s.kind->client_resets_after,
                             s.kind->client_read_rate});
  }
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    const int fd = Accept(listener, 60s);
    ASSERT_GE(fd, 0) << k << " of " << sessions.size() << " sessions reached the server\n"
                     << outputs();
    uint32_t id = 0;
    pollfd p{fd, POLLIN, 0};
    ASSERT_TRUE(poll(&p, 1, 30'000) == 1 && recv(fd, &id, sizeof id, MSG_WAITALL) == sizeof id &&
                id < sessions.size())
        << "a session's number did not arrive\n"
        << outputs();
    auto &s = sessions[id];
    s.server = ends.Add(fd, {s.answer, 2 * s.id + 1, 2 * s.id, s.kind->server_resets_after,
                             s.kind->server_read_rate});
  }

  // Every session but the cut ones ends, and the cut ones flow.
  std::vector<std::size_t> ending, cut;
  for (const auto &s : sessions) {
    auto &into = s.kind->cut ? cut : ending;
    into.push_back(s.client);
    into.push_back(s.server);
  }
  const bool ended = ends.WaitFor(
      ending, [](const EndState &e) { return e.finished; }, 90s);
  const bool flowing = ends.WaitFor(
      cut, [](const EndState &e) { return !e.finished && e.read >= 64 * kKiB; }, 30s);
  auto check = [&](const Session &s) {
    SCOPED_TRACE(s.name);
    const EndState client = ends.State(s.client), server = ends.State(s.server);
    const auto states = "client: " + Describe(client) + "; server: " + Describe(server);
    EXPECT_TRUE(client.intact && server.intact) << states;
    if (s.kind->client_resets_after != 0 || s.kind->server_resets_after != 0) {
      // The one that reset did so; the other end learns it as a reset, never
      // as an end of stream.
      const bool by_client = s.kind->client_resets_after != 0;
      EXPECT_TRUE((by_client ? client : server).reset_by_us) << states;
      EXPECT_EQ((by_client ? server : client).end, End::reset) << states;
    } else if (s.kind->cut) {
      EXPECT_EQ(client.end, End::reset) << states;
      EXPECT_EQ(server.end, End::reset) << states;
    } else {
      EXPECT_EQ(client.end, End::eof) << states;
      EXPECT_EQ(server.end, End::eof) << states;
      EXPECT_EQ(client.read, s.answer) << states;
      EXPECT_EQ(server.read, s.request) << states;
    }
    EXPECT_TRUE(client.finished && server.finished) << states;
  };
  EXPECT_TRUE(ended) << "sessions stalled\n" << outputs();
  EXPECT_TRUE(flowing) << "cut sessions do not flow\n" << outputs();
  for (const auto &s : sessions)
    if (!s.kind->cut) check(s);

  // Both gateways stop at once while the cut sessions flow: each stop meets
  // live sessions, and the transport's closes of the other.
  near.process->Signal(SIGTERM);
  far.process->Signal(SIGTERM);
  const int near_status = near.process->Stop(30s);
  const int far_status = far.process->Stop(30s);
  EXPECT_TRUE(ends.WaitFor(
      cut, [](const EndState &e) { return e.finished; }, 30s))
      << "cut sessions stalled\n"
      << outputs();
  for (const auto &s : sessions)
    if (s.kind->cut) check(s);
  Close(listener);

  EXPECT_EQ(near_status, 0) << outputs();
  EXPECT_EQ(far_status, 0) << outputs();
  for (const auto *gw : {&near, &far}) {
    for (const char *text : {"Unhandled exception", "unexpected exception"})
      EXPECT_EQ(Count(gw->process->Stdout(), text), 0) << Tail(gw->process->Stdout());
  }
}

}  // namespace
}  // namespace e2e
