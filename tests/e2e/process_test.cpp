// The gateway process over the real binary: command line, configuration and
// logging set-up failures, and the orderly stop on SIGINT and SIGTERM.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.h"

namespace e2e {
namespace {

// A TCP-to-TCP bridge on a free local port towards a closed one.
std::string Bridge(const std::string &name_line, uint16_t port = 0) {
  // Zero means that the caller does not care which port it gets. FreePort keeps its port held
  // until the test process ends, so two calls in one configuration get different ports.
  if (port == 0) port = FreePort();
  return fmt::format(
      "[[bridge]]\n{}\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n"
      "[bridge.forward]\nhost = \"127.0.0.1\"\nport = 9\n",
      name_line, port);
}

// One run of the gateway: `args` is called when the case runs, writes the files that the case
// needs into its directory and returns the command line. An empty `out` leaves standard output
// unchecked, and the texts in `err` may come in any order. Exit status 0 also demands an empty
// standard error.
struct ProcessCase {
  const char *name;
  friend void PrintTo(const ProcessCase &c, std::ostream *os) { *os << c.name; }
  std::function<std::vector<std::string>(const TempDir &)> args;
  int exit_status;
  std::vector<std::string> out;  // substrings of standard output, in order
  std::vector<std::string> err;  // substrings of standard error
};

// The file is written as the arguments are built, hence before the gateway starts. A case that
// needs a second file, such as logging.toml, writes it to the same directory first.
std::vector<std::string> WithConfig(const TempDir &dir, const std::string &text) {
  return {"-c", dir.Write("gateway.toml", text)};
}

// A second bridge that ends start-up once the first has loaded and logged
// its warnings.
const std::string kFailingBridge =
    "[[bridge]]\n[bridge.local]\nprotocol = \"zelt\"\n[bridge.forward]\nprotocol = \"zelt\"\n";
// A bridge without a name is called after its position, counted from 1, so this text fits only
// when exactly one bridge stands before kFailingBridge.
const char kFailingBridgeError[] =
    "Gateway::Main: Bridge-2: Invalid protocol name or combination: local=zelt forward=zelt\n";

// Arrays nested 50,000 deep: the TOML parser would overflow its stack.
const std::string kDeepArrays = "x = " + std::string(50000, '[') + std::string(50000, ']') + "\n";

// A bridge with TLS on one side, `extra` added to that side's table.
std::string TlsBridge(const char *side, const std::string &extra) {
  // `extra` must end its own lines with a newline: on the local side the [bridge.forward] heading
  // follows it directly.
  const std::string tls =
      "tls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\n" + extra;
  // Wrapping the literal in std::string compares the text and not the pointers. A side other than
  // "local" puts TLS on the forward table.
  return fmt::format(
      "[[bridge]]\n[bridge.local]\nhost = \"127.0.0.1\"\nport = {}\n{}[bridge.forward]\n"
      "host = \"127.0.0.1\"\nport = 9\n{}",
      FreePort(), side == std::string("local") ? tls : "", side == std::string("local") ? "" : tls);
}

// The lambdas put off picking ports and writing files until a case runs, so cases that are
// filtered out hold no ports. Error texts name the two tables of a bridge by index: 0 is the local
// side and 1 the forward side, as in Bridge-1[0.port].
const ProcessCase kProcessCases[] = {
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
       // The directory exists but nothing creates the file, so it is the opening that fails.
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
       // Each call picks its own port, so the two bridges collide in their name alone.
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
     {"Gateway::Main: T cannot store negative value in get (general.thread_count = -1; 0 to "
      "65535)\n"}},
    {"thread_count_too_large",
     [](const TempDir &d) {
       // One above the top of the range 0 to 65535; the case before it takes -1, one below the
       // bottom.
       return WithConfig(d, "[general]\nthread_count = 65536\n" + Bridge(""));
     },
     255,
     {},
     {"Gateway::Main: T cannot represent the value requested in get (general.thread_count = "
      "65536; 0 to 65535)\n"}},
    {"port_out_of_range",
     [](const TempDir &d) {
       return WithConfig(d,
                         "[[bridge]]\n[bridge.local]\nport = 70000\n[bridge.forward]\nport = 9\n");
     },
     255,
     {},
     {"Gateway::Main: T cannot represent the value requested in get (Bridge-1[0.port] = 70000; a "
      "port is 0 to 65535)\n"}},
    {"no_forward_host",
     [](const TempDir &d) {
       // An empty array is valid TOML and of the right type, so the refusal has to come from the
       // check on the number of hosts.
       return WithConfig(d, fmt::format("[[bridge]]\n[bridge.local]\nport = {}\n"
                                        "[bridge.forward]\nhost = []\nport = 9\n",
                                        FreePort()));
     },
     255,
     {},
     {"Gateway::Main: Bridge-1[1.host]: is empty: at least one forward host is needed\n"}},
    // Hostile files are refused before the TOML parser reads them.
    {"config_is_a_device",
     [](const TempDir &) {
       // Reading this device never reaches an end, so a loader without the file-type check would
       // not return.
       return std::vector<std::string>{"-c", "/dev/zero"};
     },
     255,
     {"Loading gateway config file: /dev/zero",
      "Could not load gateway config: /dev/zero is not a regular file"},
     {"Gateway::Main: /dev/zero is not a regular file\n"}},
    {"config_is_a_fifo",
     [](const TempDir &d) {
       const auto fifo = (d.path() / "fifo").string();
       // Nothing ever opens the other end. A plain blocking open for reading would wait for a
       // writer, and the case would hang where it should fail.
       mkfifo(fifo.c_str(), 0600);
       return std::vector<std::string>{"-c", fifo};
     },
     255,
     {},
     {"fifo is not a regular file\n"}},
    {"config_too_large",
     [](const TempDir &d) { return WithConfig(d, "x = \"" + std::string(16 << 20, 'a') + "\"\n"); },
     255,
     {},
     {"gateway.toml is larger than 16777216 bytes\n"}},
    {"config_nested_deeply",
     [](const TempDir &d) { return WithConfig(d, Bridge("") + kDeepArrays); },
     255,
     {},
     {"gateway.toml: line 9: arrays, tables or dotted keys are nested deeper than 64 levels\n"}},
    {"logging_config_is_a_device",
     [](const TempDir &d) {
       // The main configuration is valid here, so the run gets as far as the logging file before
       // it is refused.
       return WithConfig(d, "[general]\nlogging_config = \"/dev/zero\"\n" + Bridge(""));
     },
     255,
     {"Loading logging config file: /dev/zero",
      "Could not load logging config: /dev/zero is not a regular file"},
     {"Gateway::Main: /dev/zero is not a regular file\n"}},
    {"logging_config_nested_deeply",
     [](const TempDir &d) {
       // The braces are never closed, yet the error expected is the depth: the limit of 64 is
       // passed long before the end of the text shows that they are unbalanced. The configuration
       // does not mention logging.toml, which the gateway picks up by its name.
       d.Write("logging.toml", "x = " + std::string(50000, '{') + "\n");
       return WithConfig(d, Bridge(""));
     },
     255,
     {"Could not load logging config: "},
     {"logging.toml: line 1: arrays, tables or dotted keys are nested deeper than 64 levels\n"}},
    // The two security switches must be booleans: anything else is refused.
    {"tls_enabled_as_a_string",
     [](const TempDir &d) {
       return WithConfig(d, fmt::format("[[bridge]]\n[bridge.local]\nport = {}\n"
                                        "tls_enabled = \"true\"\n[bridge.forward]\nport = 9\n",
                                        FreePort()));
     },
     255,
     {},
     {"Gateway::Main: Bridge-1[0.tls_enabled]: is not defined as a boolean (i.e. tls_enabled = "
      "true)\n"}},
    {"host_verify_enabled_as_a_string",
     [](const TempDir &d) {
       // TLS is properly enabled on this side, which leaves the type of host_verify_enabled as the
       // error to report.
       return WithConfig(d, TlsBridge("forward", "host_verify_enabled = \"true\"\n"));
     },
     255,
     {},
     {"Gateway::Main: Bridge-1[1.host_verify_enabled]: is not defined as a boolean (i.e. "
      "host_verify_enabled = true)\n"}},
    // Other values of the wrong type, and unknown keys that nothing reads,
    // are named in warnings; the gateway carries on with the defaults.
    {"wrongly_typed_and_unknown_keys_warned",
     [](const TempDir &d) {
       // The warnings are looked for on standard output, so the logger needs a stdout sink whose
       // level lets them through. The key "colour" is the one deliberate mistake in this file.
       d.Write("logging.toml",
               "[[sink]]\nname = \"out\"\ntype = \"stdout_sink_mt\"\nlevel = \"info\"\n"
               "[[logger]]\nname = \"gateway\"\nsinks = [\"out\"]\ncolour = \"red\"\n");
       // In TOML a key belongs to the table heading above it, so `workers` has to come first to
       // count as a top-level key. The two badly typed sizes go into the first bridge through
       // `name_line`. The failing bridge at the end makes the process exit, without which Wait
       // would have a running gateway to wait for.
       return WithConfig(d,
                         "workers = 4\n[general]\nthread_count = \"4\"\nthreads = 4\n"
                         "[genral]\nthread_count = 4\n" +
                             Bridge("session_buffer_size = 65536\nmax_transfer_size = \"64kb\"") +
                             kFailingBridge);
     },
     255,
     {"logger 'gateway': unknown key 'colour' is ignored",
      "general.thread_count: is not an integer; the default (2) applies",
      "general.threads: is not a valid config key; it is ignored",
      "genral: is not a valid config key; it is ignored",
      "workers: is not a valid config key; it is ignored",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split to fit
      "Bridge-1[session_buffer_size]: is not a string such as \"5MB\"; the default (5242880 B) "
      "applies",
      "Bridge-1[max_transfer_size]: 64kb is not a size such as \"5MB\" (a number and B, KB, MB, "
      "GB or TB); the default (1048576 B) applies"},
     {kFailingBridgeError}},
    {"port_in_use",
     [](const TempDir &d) {
       // Static, so that the listener outlives this lambda and still occupies the port when the
       // gateway starts. A repeated run of the case uses the same socket again.
       static int busy = -1;
       if (busy < 0) busy = Listen(FreePort());
       sockaddr_in a{};
       socklen_t len = sizeof a;
       // Only the descriptor is kept between runs, so the port is read back from the socket, in
       // network byte order.
       getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
       return WithConfig(d, Bridge("name = \"west\"", ntohs(a.sin_port)));
     },
     255,
     {},
     {"Gateway::Main: bind: Address already in use (west listening on tcp 127.0.0.1:"}},
};

// Carries nothing but the parameter. The plain tests below share the suite name without using this
// fixture; GoogleTest keeps them apart because the instantiated suite is called Table/Process.
class Process : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(Process, ExitStatusAndTexts) {
  const auto &c = GetParam();
  TempDir dir;
  // `dir` is declared before `gw` and so is destroyed after it: the files last as long as the
  // process object.
  GatewayProcess gw(c.args(dir), dir.path());
  // Waiting for the exit first means that the texts are not compared while the gateway may still
  // be writing them.
  EXPECT_EQ(gw.Wait(), c.exit_status);
  auto out = gw.Stdout();
  EXPECT_TRUE(InOrder(out, c.out)) << "stdout:\n" << out;
  for (const auto &s : c.err)
    EXPECT_NE(gw.Stderr().find(s), std::string::npos) << s << "\nstderr:\n" << gw.Stderr();
  // An empty `err` list checks nothing by itself, so a successful run gets its own check for
  // silence. A failed run may print more than its case lists.
  if (c.exit_status == 0) {
    EXPECT_EQ(gw.Stderr(), "");
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Table, Process, ::testing::ValuesIn(kProcessCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Process, VersionWinsOverHelp) {
  TempDir dir;
  GatewayProcess gw({"-v", "-h"}, dir.path());
  EXPECT_EQ(gw.Wait(), 0);
  auto out = gw.Stdout();
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("zelt.io Gateway version: 1.1.1 ", 0), 0u) << out;
  // A single line break shows that the usage text was not printed after the version.
  EXPECT_EQ(Count(out, "\n"), 1) << out;
}

// A stop signal ends a running gateway in order, with status 0, whatever the
// number of event-loop threads.
TEST(Process, StopSignalsEndTheRunWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    for (int threads : {0, 1, 4}) {
      TempDir dir;
      // Picked here and not inside Bridge, because the test connects to the port itself, both
      // before and after the stop.
      const uint16_t port = FreePort();
      auto cfg = dir.Write("gateway.toml", fmt::format("[general]\nthread_count = {}\n{}", threads,
                                                       Bridge("", port)));
      GatewayProcess gw({"-c", cfg}, dir.path());
      ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
      // A stop signal only has its orderly meaning once the event loop runs
      // (before that it has its default action): wait until a connection is
      // served, here closed after its forward port refused.
      int probe = Connect(port);
      ASSERT_GE(probe, 0);
      // A successful connect proves little, since the kernel completes it for a listening socket
      // before the gateway accepts. The close by the peer shows that the event loop has handled
      // the connection.
      ASSERT_TRUE(WaitClosedByPeer(probe));
      Close(probe);
      gw.Signal(signal);
      EXPECT_EQ(gw.Stop(), 0) << "signal " << signal << " threads " << threads << "\n"
                              << gw.Stderr();
      // The test process still holds the port with a socket that does not listen, so no other
      // process can have taken it over in the meantime and answer this connect.
      EXPECT_LT(Connect(port, 100ms), 0) << "the lane must be closed after the stop";
    }
  }
}

// The gateway raises its soft open-file limit to the hard limit at start, so
// a soft limit of 1,024 does not cap it at some 500 sessions.
TEST(Process, RaisesTheOpenFileLimit) {
  TempDir dir;
  // The line counted at the end is logged at debug level, so it needs this logging set-up.
  dir.Write("logging.toml", kDebugLogging);
  const uint16_t port = FreePort();
  auto cfg = dir.Write("gateway.toml", Bridge("", port));
  // The gateway is started through prlimit, which sets a soft limit of 64 and a hard limit of 4096
  // and then executes it in the same process, so gw.pid() is the gateway's own.
  GatewayProcess gw({"-c", cfg}, dir.path(), {"prlimit", "--nofile=64:4096"});
  ASSERT_TRUE(gw.WaitReady()) << gw.Stdout() << gw.Stderr();
  rlimit limit{};
  // With a null new limit the call only reads. The lane is open by now, so the start-up step that
  // raises the limit is over.
  ASSERT_EQ(prlimit(gw.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 4096u);
  // The line break in the pattern pins the end of the number, so that 40960 would not match.
  EXPECT_EQ(Count(gw.Stdout(), "gateway|debug|Open-file limit raised from 64 to 4096\n"), 1)
      << gw.Stdout();
}

}  // namespace
}  // namespace e2e
