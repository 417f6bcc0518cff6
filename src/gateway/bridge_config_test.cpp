/*
 * Checks the loader of bridge settings against tables of TOML texts, and its port, file-name and
 * side-name helpers against tables of their own. Helper functions build the expected settings from
 * defaults, so that a case spells out just what differs from an empty side table. In the loader
 * test each text is parsed and loaded, and then either the whole result or the exact error text
 * and type is compared. A log capture replaces spdlog's default logger during that loop, and it is
 * emptied once per case, so that a warning is charged to the case that caused it.
 */
#include "gateway/bridge_config.h"

#include <cpptoml.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <netdb.h>
#include <netinet/in.h>

#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace zelt_io::gateway {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stand
// in the namespace of AbutmentConfig; inside the unnamed namespace below it would not be found. A
// field added to the struct takes part in operator== at once, but shows in a failure message only
// once it is added here.
void PrintTo(const AbutmentConfig &a, std::ostream *os) {
  *os << fmt::format(
      "{{hosts={} ports={} protocol={} tls={} key={} chain={} verify={} host_verify={} "
      "ciphers={}}}",
      fmt::join(a.hosts, ","), fmt::join(a.ports, ","), a.protocol, a.tls_enabled, a.cert_key,
      a.cert_chain, a.verify, a.host_verify_enabled, a.cipher_list);
}

// The name and session settings come first, then both sides through the overload above, so a
// mismatch in a nested field can be read from one line.
void PrintTo(const BridgeConfig &b, std::ostream *os) {
  *os << b.name << " " << b.session_config << " local=";
  PrintTo(b.local, os);
  *os << " forward=";
  PrintTo(b.forward, os);
}

namespace {

// The loader's default list too: the case with cipher_list = 1 expects this text both in its
// warning and in the loaded side.
constexpr char kCiphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256";

// The default arguments are what an empty side table loads as, so Side() is the expected value for
// a bare [local] or [forward]. The TLS fields keep the defaults of the struct: off, with empty
// file names and an empty cipher list.
AbutmentConfig Side(std::vector<std::string> hosts = {"localhost"},
                    std::vector<std::uint16_t> ports = {12345}, std::string protocol = "tcp") {
  AbutmentConfig side;
  side.hosts = std::move(hosts);
  side.ports = std::move(ports);
  side.protocol = std::move(protocol);
  return side;
}

// Takes the side by value and returns the changed copy, so calls can nest as Tls(Side(), ...). The
// chain comes before the key here, the reverse of the order in AbutmentConfig; both are strings,
// so swapping them compiles. File names are given as expected after loading, with the prefix
// already in front.
AbutmentConfig Tls(AbutmentConfig side, std::string chain, std::string key, std::string verify = "",
                   bool host_verify = false, std::string ciphers = kCiphers) {
  side.tls_enabled = true;
  side.cert_chain = std::move(chain);
  side.cert_key = std::move(key);
  side.verify = std::move(verify);
  side.host_verify_enabled = host_verify;
  side.cipher_list = std::move(ciphers);
  return side;
}

// The sizes come last because few cases set them, while BridgeConfig holds them second; the braces
// below fill the members in declaration order, so a member added or moved there must be matched
// here.
BridgeConfig MakeBridge(std::string name = "Bridge-1", AbutmentConfig local = Side(),
                        AbutmentConfig forward = Side(), s2s::SessionConfig sizes = {}) {
  return {std::move(name), sizes, std::move(local), std::move(forward)};
}

// Both ends are included: Ports(100, 150) holds 51 ports. The first port must not be above the
// last, or the count goes negative and turns into a huge vector size.
std::vector<std::uint16_t> Ports(std::uint16_t first, std::uint16_t last) {
  // Parentheses pick the constructor that takes a count; braces would make a list of one port. The
  // subtraction is done in int, so it does not wrap at 16 bits.
  std::vector<std::uint16_t> ports(last - first + 1);
  std::iota(ports.begin(), ports.end(), first);
  return ports;
}

// The parser reads through a reference to the stream, so the stream is a named local that lives
// until parse() returns. Malformed TOML throws from here, outside the try block of the test, and
// so fails the test instead of passing for a load error.
std::shared_ptr<cpptoml::table> Parse(const std::string &toml) {
  std::istringstream in(toml);
  return cpptoml::parser(in).parse();
}

// A failure: the exact text and whether it is ours or the TOML library's.
struct Failure {
  std::string what;
  // A reference because type_info cannot be copied; typeid objects live until the program ends, so
  // it stays valid. Cases that expect the TOML library's range errors name their type, the others
  // take the default.
  const std::type_info &type = typeid(ValidationException);
};

// Collects what is logged on the default logger while it lives.
class DefaultLogCapture {
 public:
  // Keeps the old default logger, then puts one in its place that writes to text_. The pattern
  // gives "level|message", which is why the expected warnings begin with "warning|". A new spdlog
  // logger starts at info level, so debug lines are not collected.
  DefaultLogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(text_);
    sink->set_pattern("%l|%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // Runs before the members are destroyed, so the default logger no longer writes to text_ by the
  // time that stream goes away.
  ~DefaultLogCapture() { spdlog::set_default_logger(previous_); }
  // The lines logged since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Without this the next call would return the earlier lines again, and each case would be
    // charged with the warnings of those before it.
    text_.str("");
    return lines;
  }

 private:
  // Shared ownership keeps the replaced logger alive until it is put back.
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

TEST(LoadBridgeConfig, Table) {
  // 5 * 1048576 = 5242880 bytes, the number that the expected warning texts show.
  constexpr std::uint64_t kDefaultBuffer = 5ULL << 20;
  constexpr std::uint64_t kDefaultTransfer = 1ULL << 20;
  // Stands last in every text it is joined to: in TOML a key after a [table] header belongs to
  // that table, so bridge-level keys have to come first.
  constexpr char kEmptySides[] = "[local]\n[forward]\n";
  // Builds the warning for a string that does not parse as a size. The given text is repeated as
  // written, and the default is shown in bytes.
  auto not_a_size = [](const char *key, const char *given, std::uint64_t default_bytes) {
    return fmt::format(
        "warning|Bridge-1[{}]: {} is not a size such as \"5MB\" (a number and B, KB, MB, GB or "
        "TB); the default ({} B) applies",
        key, given, default_bytes);
  };
  // The first two fields are required. A case that sets default_name also has to write out the
  // warnings before it, as {} when there are none, because the braces fill the fields in order.
  struct Case {
    std::string toml;
    std::variant<BridgeConfig, Failure> expected;
    // Warnings for values that are not used as they stand.
    std::vector<std::string> warnings = {};
    std::string default_name = "Bridge-1";
    std::string prefix = "/etc/gw/";
  };
  // Units are powers of 1024 and fractions are cut to whole bytes: "1.5MB" is 1.5 * 1048576 =
  // 1572864, and "1.9 B" is 1, while "0.5 B" falls below 1 and is refused. The upper limit is
  // 2147483647, so "2 GB" = 2147483648 is one byte too many. Text after a unit and a space is
  // ignored, as in "5.5 MB of it". Some cases hold two faults or a fault and a warning, and
  // thereby fix the order of the checks.
  const Case cases[] = {
      // Defaults, names and bridge-level keys.
      {kEmptySides, MakeBridge()},
      {std::string("name = \"west\"\n") + kEmptySides, MakeBridge("west")},
      {std::string("name = 5\n") + kEmptySides,
       MakeBridge("Bridge-2"),
       {"warning|Bridge-2[name]: is not a string; the default (Bridge-2) applies"},
       "Bridge-2"},
      {std::string("colour = \"red\"\n") + kEmptySides,
       Failure{"Bridge-3[colour]: is not a valid bridge-level config key"},
       {},
       "Bridge-3"},
      {std::string("name = \"west\"\ncolour = \"red\"\n") + kEmptySides,
       Failure{"west[colour]: is not a valid bridge-level config key"},
       {},
       "Bridge-3"},
      {"[forward]\n", Failure{"Bridge-1[local]: has to be defined as a table"}},
      {"forward = 5\n[local]\n", Failure{"Bridge-1[forward]: has to be defined as a table"}},

      // Sizes: values that do not parse keep the default, with a warning.
      {std::string("session_buffer_size = \"64KB\"\n") + kEmptySides,
       MakeBridge("Bridge-1", Side(), Side(), {65536, kDefaultTransfer})},
      {std::string("session_buffer_size = \"64 KB\"\nmax_transfer_size = \"1.5MB\"\n") +
           kEmptySides,
       MakeBridge("Bridge-1", Side(), Side(), {65536, 1572864})},
      {std::string("max_transfer_size = \"5.5 MB of it\"\n") + kEmptySides,
       MakeBridge("Bridge-1", Side(), Side(), {kDefaultBuffer, 5767168})},
      {std::string("session_buffer_size = \"2147483647 B\"\nmax_transfer_size = \"1.9 B\"\n") +
           kEmptySides,
       MakeBridge("Bridge-1", Side(), Side(), {2147483647, 1})},
      {std::string("session_buffer_size = \"64kb\"\nmax_transfer_size = \"64\"\n") + kEmptySides,
       MakeBridge(),
       {not_a_size("session_buffer_size", "64kb", kDefaultBuffer),
        not_a_size("max_transfer_size", "64", kDefaultTransfer)}},
      {std::string("session_buffer_size = 65536\nmax_transfer_size = \"MB\"\n") + kEmptySides,
       MakeBridge(),
       {"warning|Bridge-1[session_buffer_size]: is not a string such as \"5MB\"; the default "
        "(5242880 B) applies",
        not_a_size("max_transfer_size", "MB", kDefaultTransfer)}},
      {std::string("max_transfer_size = \"0 MB\"\n") + kEmptySides,
       Failure{"Bridge-1[max_transfer_size]: 0 MB is less than 1 B"}},
      {std::string("max_transfer_size = \"0.5 B\"\n") + kEmptySides,
       Failure{"Bridge-1[max_transfer_size]: 0.5 B is less than 1 B"}},
      {std::string("max_transfer_size = \"-1 MB\"\n") + kEmptySides,
       Failure{"Bridge-1[max_transfer_size]: -1 MB is negative"}},
      {std::string("session_buffer_size = \"2 GB\"\n") + kEmptySides,
       Failure{"Bridge-1[session_buffer_size]: 2 GB is bigger than the max size (2147483647 B)"}},
      {std::string("session_buffer_size = \"2147483648 B\"\n") + kEmptySides,
       Failure{"Bridge-1[session_buffer_size]: 2147483648 B is bigger than the max size "
               "(2147483647 B)"}},
      {std::string("session_buffer_size = \"20000000 TB\"\n") + kEmptySides,
       Failure{"Bridge-1[session_buffer_size]: 20000000 TB is bigger than the max size "
               "(2147483647 B)"}},
      // A refused size wins over a missing side: sizes are read first.
      {"max_transfer_size = \"0 B\"\n",
       Failure{"Bridge-1[max_transfer_size]: 0 B is less than 1 B"}},

      // Side keys and hosts.
      {"[local]\n[forward]\nhostname = \"a\"\n",
       Failure{"Bridge-1[1.hostname]: is not a valid config key"}},
      {"[local]\n[forward]\nhost = [\"a.example\", \"b.example\"]\n",
       MakeBridge("Bridge-1", Side(), Side({"a.example", "b.example"}))},
      {"[local]\nhost = \"0.0.0.0\"\n[forward]\nhost = [\"a.example\"]\n",
       MakeBridge("Bridge-1", Side({"0.0.0.0"}), Side({"a.example"}))},
      {"[local]\n[forward]\nhost = []\n",
       Failure{"Bridge-1[1.host]: is empty: at least one forward host is needed"}},
      {"[local]\nhost = [\"a\", \"b\"]\n[forward]\n",
       Failure{"Bridge-1[0.host]: is not defined as a string"}},
      {"[local]\n[forward]\nhost = [5, 6]\n",
       Failure{"Bridge-1[1.host]: is not defined as a string or array of strings"}},
      {"[local]\n[forward]\nhost = [[\"a\"]]\n",
       Failure{"Bridge-1[1.host]: is not defined as a string or array of strings"}},
      {"[local]\n[forward]\nhost = 5\n",
       Failure{"Bridge-1[1.host]: is not defined as a string or array of strings"}},
      {"[local]\nhost_verify_enabled = false\n[forward]\n",
       Failure{"Bridge-1[0.host_verify_enabled]: is only allowed in a forward config"}},

      // Ports.
      {"[local]\nport = 808\n[forward]\nport = \"808\"\n",
       MakeBridge("Bridge-1", Side({"localhost"}, {808}), Side({"localhost"}, {808}))},
      {"[local]\nport = \"100-150\"\n[forward]\nport = \"200-250\"\n",
       MakeBridge("Bridge-1", Side({"localhost"}, Ports(100, 150)),
                  Side({"localhost"}, Ports(200, 250)))},
      {"[local]\nport = 0\n[forward]\nport = 65535\n",
       MakeBridge("Bridge-1", Side({"localhost"}, {0}), Side({"localhost"}, {65535}))},
      {"[local]\nport = \"500-502\"\n[forward]\nport = 600\n",
       Failure{"Bridge-1[port]: Number of ports forwarded (1) does not match the number of local "
               "ports (3)"}},
      {"[local]\nport = \"100-151\"\n[forward]\n",
       Failure{"Bridge-1[0.port]: port range size (51) is bigger than the max size (50)"}},
      {"[local]\n[forward]\nport = \"110-100\"\n",
       Failure{"Bridge-1[1.port]: port range end (100) cannot be lower than port range start "
               "(110)"}},
      {"[local]\nport = \"80-x\"\n[forward]\n",
       Failure{"Bridge-2[0.port]: 80-x is not a valid port or port range definition"},
       {},
       "Bridge-2"},
      {"[local]\nport = \"80 \"\n[forward]\n",
       Failure{"Bridge-1[0.port]: 80  is not a valid port or port range definition"}},
      {"[local]\nport = 80.5\n[forward]\n",
       Failure{"Bridge-1[0.port]: is not defined as an integer (i.e port = 12345) or string (i.e. "
               "port = \"http\")"}},
      {"[local]\nport = \"70000\"\n[forward]\n",
       Failure{"Bridge-1[0.port]: 70000 is not a valid port or port range definition"}},
      {"[local]\n[forward]\nport = \"65534-65537\"\n",
       Failure{"Bridge-1[1.port]: 65534-65537 is not a valid port or port range definition"}},
      {"[local]\nport = \"123456789012345678901234567890\"\n[forward]\n",
       Failure{"Bridge-1[0.port]: 123456789012345678901234567890 is not a valid port or port range "
               "definition"}},
      // An integer out of range: the TOML library's error, and the key.
      {"[local]\nport = -1\n[forward]\n",
       Failure{"T cannot store negative value in get (Bridge-1[0.port] = -1; a port is 0 to 65535)",
               typeid(std::underflow_error)}},
      {"[local]\n[forward]\nport = 70000\n",
       Failure{"T cannot represent the value requested in get (Bridge-1[1.port] = 70000; a port is "
               "0 to 65535)",
               typeid(std::overflow_error)}},

      // Protocols.
      {"[local]\nprotocol = \"zelt\"\n[forward]\n",
       MakeBridge("Bridge-1", Side({"localhost"}, {12345}, "zelt"))},
      {"[local]\nprotocol = \"TCP\"\n[forward]\n",
       Failure{"Bridge-1[0.protocol]: is not defined as a string (i.e proto = \"tcp\")"}},
      {"[local]\n[forward]\nprotocol = \"udp\"\n",
       Failure{"Bridge-1[1.protocol]: is not defined as a string (i.e proto = \"tcp\")"}},
      {"[local]\n[forward]\nprotocol = 6\n",
       Failure{"Bridge-1[1.protocol]: is not defined as a string (i.e proto = \"tcp\")"}},

      // TLS.
      {"[local]\ntls_enabled = true\ncert_key = \"k.pem\"\n[forward]\n",
       Failure{"Bridge-1[0.cert_chain]: has to be defined"}},
      {"[local]\n[forward]\ntls_enabled = true\n",
       Failure{"Bridge-1[1.cert_chain]: has to be defined"}},
      {"[local]\n[forward]\ntls_enabled = true\ncert_chain = 5\n",
       Failure{"Bridge-1[1.cert_key]: has to be defined"}},
      // The two security switches must be booleans; other TLS keys of
      // another type are taken as absent, with a warning.
      {"[local]\ntls_enabled = \"true\"\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\n[forward]\n",
       Failure{"Bridge-1[0.tls_enabled]: is not defined as a boolean (i.e. tls_enabled = true)"}},
      {"[local]\n[forward]\ntls_enabled = 1\n",
       Failure{"Bridge-1[1.tls_enabled]: is not defined as a boolean (i.e. tls_enabled = true)"}},
      {"[local]\n[forward]\ntls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\n"
       "host_verify_enabled = \"true\"\n",
       Failure{"Bridge-1[1.host_verify_enabled]: is not defined as a boolean (i.e. "
               "host_verify_enabled = true)"}},
      {"[local]\ntls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\nverify = []\n"
       "cipher_list = 1\n[forward]\n",
       MakeBridge("Bridge-1", Tls(Side(), "/etc/gw/c.pem", "/etc/gw/k.pem", "/etc/gw/")),
       {"warning|Bridge-1[0.verify]: is not a string; it counts as empty",
        "warning|Bridge-1[0.cipher_list]: is not a string; the default "
        "(ECDHE-ECDSA-AES128-GCM-SHA256) applies"}},
      {"[local]\ntls_enabled = true\ncert_chain = \"chain.pem\"\ncert_key = \"/opt/key.pem\"\n"
       "[forward]\n",
       MakeBridge("Bridge-1", Tls(Side(), "/etc/gw/chain.pem", "/opt/key.pem"))},
      {"[local]\n[forward]\ntls_enabled = true\ncert_chain = \"C:/certs/chain.pem\"\n"
       "cert_key = \"c:/certs/key.pem\"\nverify = \"ca.pem\"\nhost_verify_enabled = true\n"
       "cipher_list = \"TLS_AES_256_GCM_SHA384\"\n",
       MakeBridge("Bridge-1", Side(),
                  Tls(Side(), "C:/certs/chain.pem", "/etc/gw/c:/certs/key.pem", "/etc/gw/ca.pem",
                      true, "TLS_AES_256_GCM_SHA384"))},
      {"[local]\n[forward]\ntls_enabled = true\ncert_chain = 5\ncert_key = \"k.pem\"\n",
       MakeBridge("Bridge-1", Side(), Tls(Side(), "/etc/gw/", "/etc/gw/k.pem")),
       {"warning|Bridge-1[1.cert_chain]: is not a string; it counts as empty"}},
      {"[local]\n[forward]\nprotocol = \"zelt\"\ntls_enabled = true\ncert_chain = \"c.pem\"\n"
       "cert_key = \"k.pem\"\n",
       Failure{"Bridge-1[1.tls_enabled]: TLS over ZELT is not supported"}},
      {"[local]\ntls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\n"
       "[forward]\ntls_enabled = true\ncert_chain = \"c.pem\"\ncert_key = \"k.pem\"\n",
       Failure{"Bridge-1[1.tls_enabled]: TLS on both sides of a bridge is not supported"}},
  };

  // Made before the first load and kept for the whole loop; Take() marks the border between cases.
  DefaultLogCapture log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.toml);
    const auto table = Parse(c.toml);
    if (const auto *expected = std::get_if<BridgeConfig>(&c.expected)) {
      // Compares all fields at once. A case that should load but throws is not caught here, so it
      // ends the whole test, and the trace shows its TOML text.
      EXPECT_EQ(LoadBridgeConfig(table, c.default_name, c.prefix), *expected);
      // Order and number of the warnings count, not just their presence; an empty list demands
      // that nothing was logged.
      EXPECT_EQ(log.Take(), c.warnings);
      continue;
    }
    const auto &failure = std::get<Failure>(c.expected);
    try {
      LoadBridgeConfig(table, c.default_name, c.prefix);
      // Reached only when the load did not throw. It records the failure and goes on, so the log
      // is still emptied for the next case.
      ADD_FAILURE() << "loaded, expected: " << failure.what;
    } catch (const std::exception &e) {
      // The expected side is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(e.what(), failure.what);
      // typeid on a reference to a polymorphic object gives the type actually thrown, so a base or
      // derived class does not match. This tells ValidationException from std::underflow_error and
      // std::overflow_error, which all derive from std::runtime_error.
      EXPECT_EQ(typeid(e), failure.type);
    }
    // Failing loads are held to their warnings as well. With cert_chain = 5 and no cert_key the
    // load must fail without a warning, so missing keys are reported before wrong types are warned
    // about.
    EXPECT_EQ(log.Take(), c.warnings);
  }
}

TEST(ParsePortRange, Table) {
  // An empty error means that the text must parse into ports; otherwise ports is not looked at.
  struct Case {
    std::string text;
    std::vector<std::uint16_t> ports;
    std::string error;
  };
  const auto invalid = [](const std::string &text) {
    return text + " is not a valid port or port range definition";
  };
  // The size in the message is end minus start: "100-150" has size 50 and passes with 51 ports,
  // "100-151" has size 51 and fails. A hyphen between letters makes a service name to look up, as
  // in "nosuch-service", but a trailing or doubled one makes the text invalid, and so does a
  // single letter. Texts of 100,000 characters must end in the ordinary error too.
  const Case cases[] = {
      {"80", {80}, ""},
      {"0", {0}, ""},
      {"00443", {443}, ""},
      {"65535", {65535}, ""},
      {"200-200", {200}, ""},
      {"100-150", Ports(100, 150), ""},
      {"65485-65535", Ports(65485, 65535), ""},
      {"100-151", {}, "port range size (51) is bigger than the max size (50)"},
      {"110-100", {}, "port range end (100) cannot be lower than port range start (110)"},
      {"nosuch-service", {}, "service name (nosuch-service) could not be resolved into a port"},
      {"65536", {}, invalid("65536")},
      {"65534-65537", {}, invalid("65534-65537")},
      {"1-99999999999999999999999", {}, invalid("1-99999999999999999999999")},
      {std::string(100'000, '7'), {}, invalid(std::string(100'000, '7'))},
      {std::string(100'000, 'a'), {}, invalid(std::string(100'000, 'a'))},
      {"", {}, invalid("")},
      {"a", {}, invalid("a")},
      {"80 ", {}, invalid("80 ")},
      {" 80", {}, invalid(" 80")},
      {"+80", {}, invalid("+80")},
      {"-80", {}, invalid("-80")},
      {"80-", {}, invalid("80-")},
      {"80-x", {}, invalid("80-x")},
      {"80,81", {}, invalid("80,81")},
      {"http-", {}, invalid("http-")},
      {"ht--tp", {}, invalid("ht--tp")},
      {"http80", {}, invalid("http80")},
  };
  for (const auto &c : cases) {
    // Cuts the trace to 40 characters because two of the texts are 100,000 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.error.empty()) {
      EXPECT_EQ(ParsePortRange(c.text), c.ports);
      continue;
    }
    try {
      ParsePortRange(c.text);
      ADD_FAILURE() << "parsed, expected: " << c.error;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ParsePortRange, ServiceNamesComeFromTheServiceDatabase) {
  // "ftp-data" has a hyphen, so it also proves that a name is not taken for a port range.
  for (const char *name : {"http", "ftp-data"}) {
    SCOPED_TRACE(name);
    const servent *entry = getservbyname(name, "tcp");
    // Skipping returns from the test, so a system without "http" does not check "ftp-data" either.
    if (entry == nullptr) GTEST_SKIP() << "no service database entry for " << name;
    // The database gives the port in network byte order, so ntohs is needed before comparing.
    EXPECT_EQ(ParsePortRange(name), std::vector<std::uint16_t>{ntohs(entry->s_port)});
  }
}

TEST(GetPrefixedFilename, Table) {
  struct Case {
    const char *prefix;
    const char *name;
    const char *expected;
  };
  // Only an upper-case drive letter counts as absolute: "c:/certs/chain.pem" gets the prefix. An
  // empty name yields the bare prefix, which is why a wrongly typed verify key loads as "/etc/gw/"
  // in the table above.
  const Case cases[] = {
      {"/etc/gw/", "chain.pem", "/etc/gw/chain.pem"},
      {"/etc/gw/", "certs/chain.pem", "/etc/gw/certs/chain.pem"},
      {"/etc/gw/", "/opt/chain.pem", "/opt/chain.pem"},
      {"/etc/gw/", "C:/certs/chain.pem", "C:/certs/chain.pem"},
      {"/etc/gw/", "c:/certs/chain.pem", "/etc/gw/c:/certs/chain.pem"},
      {"/etc/gw/", "\\certs\\chain.pem", "/etc/gw/\\certs\\chain.pem"},
      {"/etc/gw/", "", "/etc/gw/"},
      {"", "chain.pem", "chain.pem"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(GetPrefixedFilename(c.prefix, c.name), c.expected) << c.prefix << " " << c.name;
  }
}

TEST(Abutment, Text) {
  std::ostringstream out;
  out << Abutment::local << " " << Abutment::forward;
  EXPECT_EQ(out.str(), "local forward");
  try {
    // The enum has int as its fixed underlying type, so 2 is a valid value to hold even though no
    // enumerator names it.
    out << static_cast<Abutment>(2);
    ADD_FAILURE() << "wrote an unknown side";
  } catch (const std::logic_error &e) {
    // Both sides are C strings, so EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(e.what(), "Unsupported Abutment type");
  }
}

}  // namespace
}  // namespace zelt_io::gateway
