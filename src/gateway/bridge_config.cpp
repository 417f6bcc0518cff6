/*
 * Turns one bridge's TOML table into a BridgeConfig, or throws when the table cannot be used.
 * LoadBridgeConfig settles the name first, because later messages carry it, then checks the keys,
 * reads the sizes and loads the local side before the forward side. Each side is validated before
 * its values are read, so a default for host, port, protocol or a switch stands for an absent key,
 * not a mistyped one. ValidationException ends the load, while Warn reports a value that is
 * replaced and lets it go on. Checks that compare the two sides come last.
 */
#include "gateway/bridge_config.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cpptoml.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/size_units.h"
#include "gateway/toml_range.h"

namespace zelt_io::gateway {

namespace {

constexpr char kDefaultHost[] = "localhost";
constexpr char kDefaultPort[] = "12345";
constexpr char kDefaultProtocol[] = "tcp";
constexpr char kDefaultCipherList[] = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr int kMaxPortRangeSize = 50;
// std::regex matches recursively, one stack frame per character, so a text of
// some ten thousand characters would overflow the stack. No valid port text comes
// anywhere near this length.
constexpr std::size_t kMaxPortTextLength = 255;

// The transport carries at most this many bytes per call, and a larger session
// buffer would be a memory hazard, so sizes above it are refused.
constexpr std::uint64_t kMaxSizeBytes = std::numeric_limits<std::int32_t>::max();

// A key whose value is not used as it stands: logged at warn on the default
// logger, in the form of a ValidationException's text.
void Warn(const std::string &bridge, const std::string &key, const std::string &message) {
  spdlog::warn("{}[{}]: {}", bridge, key, message);
}
void Warn(const std::string &bridge, Abutment side, const std::string &key,
          const std::string &message) {
  // The side is cast to int, so the text shows the enumerator's number, not the word that
  // operator<< would write.
  spdlog::warn("{}[{}.{}]: {}", bridge, static_cast<int>(side), key, message);
}

// The string value of `key`, or `fallback` with a warning when the key holds
// another type; `fallback` when it is absent.
std::string StringOr(const TomlTable &table, const std::string &key, const std::string &fallback,
                     const std::function<void(const std::string &)> &warn) {
  if (!table->contains(key)) return fallback;
  if (auto value = table->get_as<std::string>(key)) return *value;
  // An empty fallback has its own wording, as naming it as the default would print empty brackets.
  warn(fallback.empty() ? "is not a string; it counts as empty"
                        : fmt::format("is not a string; the default ({}) applies", fallback));
  return fallback;
}

template <std::size_t N>
bool IsValidKey(const std::array<std::string_view, N> &keys, const std::string &key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Reads a size key into `bytes` when it is a string that parses; a text that does
// not parse keeps the default. Sizes that parse but give no usable byte count are
// refused.
void LoadSize(const TomlTable &table, const std::string &key, const std::string &bridge_name,
              std::uint64_t &bytes) {
  if (!table->contains(key)) return;
  // A value of another type gives no string, so text becomes empty and fails to parse. Both kinds
  // of bad value thus reach the branch below, where given picks the message.
  const auto given = table->get_as<std::string>(key);
  const std::string text = given.value_or("");
  const auto size = ParseSize(text);
  if (!size) {
    Warn(bridge_name, key,
         given ? fmt::format("{} is not a size such as \"5MB\" (a number and B, KB, MB, GB or "
                             "TB); the default ({} B) applies",
                             *given, bytes)
               : fmt::format("is not a string such as \"5MB\"; the default ({} B) applies", bytes));
    return;
  }
  // This must come before the cast to an unsigned integer, which is undefined for a double of -1
  // or less.
  if (*size < 0) throw ValidationException(bridge_name, key, fmt::format("{} is negative", text));
  // The untruncated double is compared with the limit plus one, so 2147483647.5 B still passes and
  // is cut to 2147483647, while "2 GB" is 2147483648 and is refused.
  if (*size >= static_cast<double>(kMaxSizeBytes + 1)) {
    throw ValidationException(
        bridge_name, key,
        fmt::format("{} is bigger than the max size ({} B)", text, kMaxSizeBytes));
  }
  const auto value = static_cast<std::uint64_t>(*size);
  // The cast drops the fraction, so "0.5 B" ends here just as "0 MB" does, while "1.5 B" counts as
  // 1.
  if (value == 0) {
    throw ValidationException(bridge_name, key, fmt::format("{} is less than 1 B", text));
  }
  bytes = value;
}

// Converts a decimal port number of a port text, refusing what does not fit.
std::uint16_t ToPort(const std::string &number, const std::string &text) {
  unsigned long value = 0;
  try {
    value = std::stoul(number);
  } catch (const std::out_of_range &) {
    // A number too long for unsigned long takes the largest value, so it fails the range check
    // below with the same message as 70000 would.
    value = std::numeric_limits<unsigned long>::max();
  }
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    throw std::runtime_error(fmt::format("{} is not a valid port or port range definition", text));
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t ResolveServicePort(const std::string &service) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io_context;
  ip::tcp::resolver resolver(io_context);
  boost::system::error_code ec;
  // The look-up blocks the caller, and the io_context never has to run. Passing ec keeps a failure
  // from throwing here, so that it can be reported with the service name.
  const auto results =
      resolver.resolve(std::string_view{}, service, ip::tcp::resolver::flags{}, ec);
  if (ec || results.empty()) {
    throw std::runtime_error(
        fmt::format("service name ({}) could not be resolved into a port", service));
  }
  return results.begin()->endpoint().port();
}

}  // namespace

std::ostream &operator<<(std::ostream &os, Abutment side) {
  switch (side) {
    case Abutment::local:
      return os << "local";
    case Abutment::forward:
      return os << "forward";
  }
  // Reached only by a value that is no enumerator, since both cases return.
  throw std::logic_error("Unsupported Abutment type");
}

ValidationException::ValidationException(std::string_view bridge, std::string_view key,
                                         std::string_view message)
    : std::runtime_error(fmt::format("{}[{}]: {}", bridge, key, message)) {}

ValidationException::ValidationException(std::string_view bridge, Abutment side,
                                         std::string_view key, std::string_view message)
    : std::runtime_error(
          fmt::format("{}[{}.{}]: {}", bridge, static_cast<int>(side), key, message)) {}

BridgeConfig LoadBridgeConfig(const TomlTable &table, const std::string &default_name,
                              const std::string &config_path_prefix) {
  BridgeConfig config;
  // The warning goes out under default_name, because the configured name is the very value that
  // could not be read.
  config.name = StringOr(table, "name", default_name,
                         [&](const std::string &text) { Warn(default_name, "name", text); });
  // An unknown key stops the load, so a misspelt session_buffer_size is reported rather than
  // leaving the default in force unnoticed.
  ValidateBridgeTOML(table, config.name);

  // LoadSize uses the field as both default and target: what it holds on entry stays when the key
  // is absent or does not parse.
  LoadSize(table, "session_buffer_size", config.name, config.session_config.session_buffer_size);
  LoadSize(table, "max_transfer_size", config.name, config.session_config.max_transfer_size);

  auto load_side = [&](const std::string &key, Abutment side, AbutmentConfig &side_config) {
    // The result is null both when the key is absent and when it holds something other than a
    // table, so one message covers the two.
    const auto side_table = table->get_table(key);
    if (!side_table) throw ValidationException(config.name, key, "has to be defined as a table");
    LoadAbutmentConfig(side_config, side_table, side, config.name, config_path_prefix);
  };
  load_side("local", Abutment::local, config.local);
  load_side("forward", Abutment::forward, config.forward);

  // The counts must agree: local "8000-8002" with forward "9000-9001" is 3 against 2 and is
  // refused. A side without a port key counts as one port.
  if (config.forward.ports.size() != config.local.ports.size()) {
    throw ValidationException(
        config.name, "port",
        fmt::format("Number of ports forwarded ({}) does not match the number of local ports ({})",
                    config.forward.ports.size(), config.local.ports.size()));
  }
  // A session secures at most one side: refuse a bridge that asks for both
  // rather than silently leaving the forward side in the clear.
  if (config.local.protocol == "tcp" && config.forward.protocol == "tcp" &&
      config.local.tls_enabled && config.forward.tls_enabled) {
    throw ValidationException(config.name, Abutment::forward, "tls_enabled",
                              "TLS on both sides of a bridge is not supported");
  }
  return config;
}

void ValidateBridgeTOML(const TomlTable &table, const std::string &bridge_name) {
  for (const auto &[key, value] : *table) {
    if (!IsValidKey(VALID_KEYS.bridge, key)) {
      throw ValidationException(bridge_name, key, "is not a valid bridge-level config key");
    }
  }
}

void LoadAbutmentConfig(AbutmentConfig &config, const TomlTable &table, Abutment side,
                        const std::string &bridge_name, const std::string &config_path_prefix) {
  ValidateAbutmentTOML(table, side, bridge_name);

  // A single string becomes a list of one. The array form can only come from a forward side, as
  // validation has refused it for a local one.
  if (auto host = table->get_as<std::string>("host")) {
    config.hosts = {*host};
  } else if (auto hosts = table->get_array_of<std::string>("host")) {
    config.hosts = *hosts;
  } else {
    config.hosts = {kDefaultHost};
  }

  config.protocol = table->get_as<std::string>("protocol").value_or(kDefaultProtocol);

  // An integer port is turned into text, so that 80 and "80" take the same path through
  // ParsePortRange.
  std::string port_text = kDefaultPort;
  if (auto text = table->get_as<std::string>("port")) {
    port_text = *text;
  } else if (auto number = table->get_as<std::int64_t>("port")) {
    port_text = std::to_string(*number);
  }
  try {
    config.ports = ParsePortRange(port_text);
  } catch (const std::exception &e) {
    // ParsePortRange knows neither bridge nor side, so its error text is wrapped here with both.
    throw ValidationException(bridge_name, side, "port", e.what());
  }

  config.tls_enabled = table->get_as<bool>("tls_enabled").value_or(false);
  // With TLS off, the certificate, verification and cipher keys are not read, and their fields
  // stay as the caller passed them even when the table sets them.
  if (!config.tls_enabled) return;
  if (config.protocol == "zelt") {
    throw ValidationException(bridge_name, side, "tls_enabled", "TLS over ZELT is not supported");
  }

  // Binds side and key into the one-argument callback StringOr expects. The key is copied, because
  // it is a parameter of this lambda and is gone once the callback is returned.
  auto warn = [&](const char *key) {
    return
        [&bridge_name, side, key](const std::string &text) { Warn(bridge_name, side, key, text); };
  };
  for (const auto &[key, file] :
       {std::pair{TLS_CERT_CHAIN_TAG, &config.cert_chain},
        std::pair{TLS_CERT_KEY_TAG, &config.cert_key}, std::pair{TLS_VERIFY_TAG, &config.verify}}) {
    // The pairs hold pointers into config, so the assignment fills the field itself; an absent key
    // leaves its field untouched.
    if (table->contains(key)) {
      *file = GetPrefixedFilename(config_path_prefix, StringOr(table, key, "", warn(key)));
    }
  }
  config.host_verify_enabled = table->get_as<bool>(TLS_HOST_VERIFY_ENABLED_TAG).value_or(false);
  config.cipher_list = StringOr(table, "cipher_list", kDefaultCipherList, warn("cipher_list"));
}

void ValidateAbutmentTOML(const TomlTable &table, Abutment side, const std::string &bridge_name) {
  for (const auto &[key, value] : *table) {
    if (!IsValidKey(VALID_KEYS.abutment, key)) {
      throw ValidationException(bridge_name, side, key, "is not a valid config key");
    }
  }

  if (table->contains("host") && !table->get_as<std::string>("host")) {
    if (side == Abutment::local) {
      throw ValidationException(bridge_name, side, "host", "is not defined as a string");
    }
    // No result comes back unless the value is an array whose elements are all strings, so an
    // array of numbers is refused as well.
    const auto hosts = table->get_array_of<std::string>("host");
    if (!hosts) {
      throw ValidationException(bridge_name, side, "host",
                                "is not defined as a string or array of strings");
    }
    // A bridge without a forward host would start and then fail every
    // session it accepts.
    if (hosts->empty()) {
      throw ValidationException(bridge_name, side, "host",
                                "is empty: at least one forward host is needed");
    }
  }

  // The key's presence is enough to refuse it on a local side, even when its value is false.
  if (side == Abutment::local && table->contains(TLS_HOST_VERIFY_ENABLED_TAG)) {
    throw ValidationException(bridge_name, side, TLS_HOST_VERIFY_ENABLED_TAG,
                              "is only allowed in a forward config");
  }

  // A wrongly typed security switch must not quietly leave the side without
  // protection, as taking it for absent would.
  for (const char *key : {"tls_enabled", TLS_HOST_VERIFY_ENABLED_TAG}) {
    // For example, tls_enabled = "true" is a string and is refused here, where value_or(false)
    // would later have read it as off.
    if (table->contains(key) && !table->get_as<bool>(key)) {
      throw ValidationException(bridge_name, side, key,
                                fmt::format("is not defined as a boolean (i.e. {} = true)", key));
    }
  }

  // An integer outside 0..65535 fails with the TOML library's own range
  // error, its text followed by the bridge, side and key.
  if (table->contains("port") &&
      !GetUint16(table, "port", fmt::format("{}[{}.port]", bridge_name, static_cast<int>(side)),
                 "a port is 0 to 65535") &&
      !table->get_as<std::string>("port")) {
    // For a string only the type is settled here; ParsePortRange judges its content when the side
    // is loaded.
    throw ValidationException(
        bridge_name, side, "port",
        R"(is not defined as an integer (i.e port = 12345) or string (i.e. port = "http"))");
  }

  if (table->contains("protocol")) {
    const auto protocol = table->get_as<std::string>("protocol");
    // The comparison is exact, so "TCP" is refused, as is a value that is not a string.
    if (!protocol || (*protocol != "tcp" && *protocol != "zelt")) {
      throw ValidationException(bridge_name, side, "protocol",
                                R"(is not defined as a string (i.e proto = "tcp"))");
    }
  }

  if (table->get_as<bool>("tls_enabled").value_or(false)) {
    // Only the chain and the key are required once TLS is on; the verify file stays optional.
    for (const char *key : {TLS_CERT_CHAIN_TAG, TLS_CERT_KEY_TAG}) {
      if (!table->contains(key)) {
        throw ValidationException(bridge_name, side, key, "has to be defined");
      }
    }
  }
}

std::vector<std::uint16_t> ParsePortRange(const std::string &text) {
  // Group 1 is a service name of two or more letters with at most one inner hyphen, such as
  // "http-alt". Groups 2 and 3 are the start and end of a number or range, the end being unmatched
  // for "80". The static expression is built once, on first use.
  static const std::regex kPortRe(R"(([a-zA-Z]+-?[a-zA-Z]+)|(\d+)(?:-(\d+))?)");
  std::smatch match;
  // The length is tested first, so that the short circuit keeps a long text away from the
  // recursive match.
  if (text.size() > kMaxPortTextLength || !std::regex_match(text, match, kPortRe)) {
    throw std::runtime_error(fmt::format("{} is not a valid port or port range definition", text));
  }
  if (match[1].matched) return {ResolveServicePort(match[1].str())};

  const std::uint16_t start = ToPort(match[2].str(), text);
  if (!match[3].matched) return {start};
  const std::uint16_t end = ToPort(match[3].str(), text);
  // Equal ends are allowed: "80-80" gives one port. Past this check end - start cannot be
  // negative, which the reserve below relies on.
  if (end < start) {
    throw std::runtime_error(
        fmt::format("port range end ({}) cannot be lower than port range start ({})", end, start));
  }
  if (end - start > kMaxPortRangeSize) {
    throw std::runtime_error(fmt::format("port range size ({}) is bigger than the max size ({})",
                                         end - start, kMaxPortRangeSize));
  }
  std::vector<std::uint16_t> ports;
  // Both ends belong to the range, hence the one added: "8000-8002" lists three ports.
  ports.reserve(end - start + 1);
  // The counter is an int because a 16-bit one would wrap from 65535 to 0, and a range ending at
  // 65535 would never finish.
  for (int port = start; port <= end; ++port) ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

std::string GetPrefixedFilename(const std::string &prefix, const std::string &filename) {
  if (filename.starts_with('/') || filename.starts_with("C:")) return filename;
  // No separator is inserted, so the prefix must end with its own: "conf/" and "a.pem" give
  // "conf/a.pem", but "conf" gives "confa.pem".
  return prefix + filename;
}

}  // namespace zelt_io::gateway
