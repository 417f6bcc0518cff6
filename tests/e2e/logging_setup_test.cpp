// Logging set-up of the real binary: with and without a logging file, a file
// that defines no "gateway" logger, and a broken file.

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"

namespace e2e {
namespace {

// With no name given, the [general] table is left out and the gateway falls back to its default,
// logging.toml. The tests count on nothing listening on the forward port, so that each accepted
// connection is soon closed again.
std::string GatewayToml(uint16_t port, const std::string &logging_name = "") {
  std::string general =
      logging_name.empty() ? "" : fmt::format("[general]\nlogging_config = \"{}\"\n", logging_name);
  return general + fmt::format(
                       "[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n"
                       "[bridge.forward]\nhost = \"127.0.0.1\"\nport = 9\n",
                       port);
}

const char *kConsoleSink = "[[sink]]\nname = \"console\"\ntype = \"stdout_sink_mt\"\n";

// The pieces in `out` are looked for in standard output in the order given, while those in
// `absent` must not occur anywhere in it. A line that holds a path is split around it, since the
// temporary directory differs from run to run.
struct LoggingCase {
  const char *name;
  friend void PrintTo(const LoggingCase &c, std::ostream *os) { *os << c.name; }
  const char *logging_file;  // nullptr: no file
  int exit_status;
  std::vector<std::string> out;
  std::vector<std::string> absent;
};

// The table below keeps `c_str()` pointers into these strings, so they have to be defined before
// it and stay unmodified.
const std::string kOnlyS2s =
    std::string(kConsoleSink) + "[[logger]]\nname = \"s2s\"\nsinks = [\"console\"]\n";
// The angle brackets differ from the default form: "<gateway> [info]" in the output, rather than
// "[gateway] [info]", shows that the file's pattern is in force.
const std::string kGatewayDebug =
    std::string("global_pattern = \"<%n> [%l] %v\"\n") + kConsoleSink +
    "[[logger]]\nname = \"gateway\"\nsinks = [\"console\"]\nlevel = \"debug\"\n";
// The logger names a sink that the file does not define, which makes loading fail.
const std::string kBroken =
    std::string(kConsoleSink) + "[[logger]]\nname = \"gateway\"\nsinks = [\"nowhere\"]\n";

const LoggingCase kCases[] = {
    {"no_file",
     nullptr,
     0,
     {"No logging config file found at ", "logging.toml. Using default config",
      "Gateway version: 1.1.1",
      "Gateway config : ", "[warning] Logging config : ", "logging.toml (not found)"},
     {"Accepted new connection!"}},
    {"without_gateway_logger",
     kOnlyS2s.c_str(),
     0,
     {"Loading logging config file: ", "[gateway] [info] Gateway version: ", "Logging config : "},
     {"(not found)"}},
    {"gateway_at_debug",
     kGatewayDebug.c_str(),
     0,
     {"Loading logging config file: ", "<gateway> [info] Gateway version: ",
      "<gateway> [debug] Bridge-1:Accepted new connection!"},
     {}},
    {"broken_file",
     kBroken.c_str(),
     255,
     {"Loading logging config file: ", "Could not load logging config: "},
     {}},
};

class LoggingSetup : public ::testing::TestWithParam<LoggingCase> {};

TEST_P(LoggingSetup, LinesAndDefaultLogger) {
  const auto &c = GetParam();
  TempDir dir;
  const uint16_t port = FreePort();
  if (c.logging_file) dir.Write("logging.toml", c.logging_file);
  GatewayProcess gw({"-c", dir.Write("gateway.toml", GatewayToml(port))}, dir.path());
  int status = -1;
  if (c.exit_status == 0) {
    ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
    int client = Connect(port);
    ASSERT_GE(client, 0);
    // Waiting for the close also ensures that the gateway has handled the connection before it is
    // stopped. Otherwise the "Accepted new connection!" line might be missing at debug level, and
    // its absence in the `no_file` case would prove nothing.
    EXPECT_TRUE(WaitClosedByPeer(client));  // the forward port refuses
    Close(client);
    status = gw.Stop();
  } else {
    // A gateway that rejects its logging file ends by itself, so it is waited for and not
    // signalled.
    status = gw.Wait();
  }
  EXPECT_EQ(status, c.exit_status) << gw.Stderr();
  // Read only after the process has ended, so that the output is complete.
  auto out = gw.Stdout();
  EXPECT_TRUE(InOrder(out, c.out)) << "stdout:\n" << out;
  for (const auto &s : c.absent) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
  if (c.exit_status != 0) {
    EXPECT_NE(gw.Stderr().find("Gateway::Main: "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoggingSetup, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LoggingSetup, AbsoluteLoggingPathIsUsedUnchanged) {
  // The logging file lies in a directory of its own, away from gateway.toml, so only the
  // configured path leads to it.
  TempDir dir, other;
  const uint16_t port = FreePort();
  auto logging = other.Write("log.toml", kOnlyS2s);
  GatewayProcess gw({"-c", dir.Write("gateway.toml", GatewayToml(port, logging))}, dir.path());
  ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
  int probe = Connect(port);  // served once the event loop (and its signal set) runs
  ASSERT_TRUE(WaitClosedByPeer(probe));
  Close(probe);
  // Before the gateway handles SIGINT, the signal's default action would kill it and the status
  // would not be 0, hence the probe above.
  gw.Signal(SIGINT);
  EXPECT_EQ(gw.Stop(), 0);
  EXPECT_NE(gw.Stdout().find("Loading logging config file: " + logging), std::string::npos)
      << gw.Stdout();
}

}  // namespace
}  // namespace e2e
