// The gateway process over the real binary: command line, configuration and
// logging set-up failures, and the orderly stop on SIGINT and SIGTERM.

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"

namespace e2e {
namespace {

// A TCP-to-TCP bridge on a free local port towards a closed one.
std::string Bridge(const std::string &name_line, uint16_t port = 0) {
  if (port == 0) port = FreePort();
  return fmt::format(
      "[[bridge]]\n{}\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n"
      "[bridge.forward]\nhost = \"127.0.0.1\"\nport = 9\n",
      name_line, port);
}

struct ProcessCase {
  const char *name;
  friend void PrintTo(const ProcessCase &c, std::ostream *os) { *os << c.name; }
  std::function<std::vector<std::string>(const TempDir &)> args;
  int exit_status;
  std::vector<std::string> out;  // substrings of standard output, in order
  std::vector<std::string> err;  // substrings of standard error
};

std::vector<std::string> WithConfig(const TempDir &dir, const std::string &text) {
  return {"-c", dir.Write("gateway.toml", text)};
}

const ProcessCase kCases[] = {
    {"version",
     [](const TempDir &) { return std::vector<std::string>{"-v"}; },
     0,
     {"zelt.io Gateway version: 1.1.1 "},
     {}},
    {"help",
     [](const TempDir &) { return std::vector<std::string>{"-h"}; },
     0,
     {"-?,-h,--help", "Display usage information.", "-v,--version", "display the version",
      "-c,--config", "config filename (default: /usr/local/etc/zelt.io/gateway.toml)"},
     {}},
    {"question_mark_help",
     [](const TempDir &) { return std::vector<std::string>{"-?"}; },
     0,
     {"Display usage information."},
     {}},
    {"unknown_option",
     [](const TempDir &) { return std::vector<std::string>{"-x"}; },
     255,
     {},
     {"Gateway::Main: Error in command line: "}},
    {"missing_config_value",
     [](const TempDir &) { return std::vector<std::string>{"-c"}; },
     255,
     {},
     {"Gateway::Main: Error in command line: "}},
    {"missing_file",
     [](const TempDir &d) {
       return std::vector<std::string>{"-c", (d.path() / "none.toml").string()};
     },
     255,
     {"Loading gateway config file: ", "Could not load gateway config: "},
     {"Gateway::Main: ", "none.toml could not be opened for parsing"}},
    {"bad_toml",
     [](const TempDir &d) { return WithConfig(d, "[general\n"); },
     255,
     {"Could not load gateway config: "},
     {"Gateway::Main: "}},
    {"no_bridge",
     [](const TempDir &d) { return WithConfig(d, "[general]\nthread_count = 1\n"); },
     255,
     {"At least one [[bridge]] configuration has to be defined"},
     {"Gateway::Main: At least one [[bridge]] configuration has to be defined\n"}},
    {"duplicate_name",
     [](const TempDir &d) {
       return WithConfig(d, Bridge("name = \"west\"") + Bridge("name = \"west\""));
     },
     255,
     {"A bridge named west already exists"},
     {"Gateway::Main: A bridge named west already exists\n"}},
    {"duplicate_default_name",
     [](const TempDir &d) { return WithConfig(d, Bridge("name = \"Bridge-2\"") + Bridge("")); },
     255,
     {},
     {"Gateway::Main: A bridge named Bridge-2 already exists\n"}},
    {"zelt_to_zelt",
     [](const TempDir &d) {
       return WithConfig(d,
                         "[[bridge]]\n[bridge.local]\nprotocol = "
                         "\"zelt\"\n[bridge.forward]\nprotocol = \"zelt\"\n");
     },
     255,
     {},
     {"Gateway::Main: Bridge-1: Invalid protocol name or combination: local=zelt forward=zelt\n"}},
    {"thread_count_negative",
     [](const TempDir &d) { return WithConfig(d, "[general]\nthread_count = -1\n" + Bridge("")); },
     255,
     {},
     {"Gateway::Main: T cannot store negative value in get\n"}},
    {"thread_count_too_large",
     [](const TempDir &d) {
       return WithConfig(d, "[general]\nthread_count = 65536\n" + Bridge(""));
     },
     255,
     {},
     {"Gateway::Main: T cannot represent the value requested in get\n"}},
    {"port_in_use",
     [](const TempDir &d) {
       static int busy = -1;
       if (busy < 0) busy = Listen(FreePort());
       sockaddr_in a{};
       socklen_t len = sizeof a;
       getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
       return WithConfig(d, Bridge("", ntohs(a.sin_port)));
     },
     255,
     {},
     {"Gateway::Main: bind: Address already in use\n"}},
};

class Process : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(Process, ExitStatusAndTexts) {
  const auto &c = GetParam();
  TempDir dir;
  GatewayProcess gw(c.args(dir), dir.path());
  EXPECT_EQ(gw.Wait(), c.exit_status);
  auto out = gw.Stdout();
  EXPECT_TRUE(InOrder(out, c.out)) << "stdout:\n" << out;
  for (const auto &s : c.err)
    EXPECT_NE(gw.Stderr().find(s), std::string::npos) << s << "\nstderr:\n" << gw.Stderr();
  if (c.exit_status == 0) {
    EXPECT_EQ(gw.Stderr(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Process, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Process, VersionWinsOverHelp) {
  TempDir dir;
  GatewayProcess gw({"-v", "-h"}, dir.path());
  EXPECT_EQ(gw.Wait(), 0);
  auto out = gw.Stdout();
  EXPECT_EQ(out.rfind("zelt.io Gateway version: 1.1.1 ", 0), 0u) << out;
  EXPECT_EQ(Count(out, "\n"), 1) << out;
}

// A stop signal ends a running gateway in order, with status 0, whatever the
// number of event-loop threads.
TEST(Process, StopSignalsEndTheRunWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    for (int threads : {0, 1, 4}) {
      TempDir dir;
      const uint16_t port = FreePort();
      auto cfg = dir.Write("gateway.toml", fmt::format("[general]\nthread_count = {}\n{}", threads,
                                                       Bridge("", port)));
      GatewayProcess gw({"-c", cfg}, dir.path());
      ASSERT_TRUE(gw.WaitForOutput("->")) << gw.Stdout() << gw.Stderr();
      int probe = Connect(port);
      ASSERT_GE(probe, 0);
      Close(probe);
      gw.Signal(signal);
      EXPECT_EQ(gw.Wait(), 0) << "signal " << signal << " threads " << threads << "\n"
                              << gw.Stderr();
      EXPECT_LT(Connect(port, 100ms), 0) << "the lane must be closed after the stop";
    }
  }
}

}  // namespace
}  // namespace e2e
