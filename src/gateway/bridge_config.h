#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "s2s/session_config.h"

namespace cpptoml {
class table;
}

namespace zelt_io::gateway {

// A side of a bridge. Messages name a side by its integer value.
enum class Abutment : int {
  local = 0,    // the listening side, which accepts connections
  forward = 1,  // the side the bridge connects out to
};

// Writes "local" or "forward"; throws std::logic_error "Unsupported Abutment type"
// for any other value.
std::ostream &operator<<(std::ostream &os, Abutment side);

// The settings of one side of a bridge.
struct AbutmentConfig {
  // hosts are the host names or address texts as written in the file.
  std::vector<std::string> hosts;
  // ports are the side's ports in order; lane i pairs the i-th ports of both sides.
  std::vector<std::uint16_t> ports;
  // protocol is "tcp" or "zelt".
  std::string protocol;
  // tls_enabled is true when the side speaks TLS.
  bool tls_enabled = false;
  // cert_key is the PEM private-key file, already prefixed with the config folder.
  std::string cert_key;
  // cert_chain is the PEM certificate-chain file, already prefixed.
  std::string cert_chain;
  // verify is an extra CA file for peer verification, already prefixed; empty when not given.
  std::string verify;
  // host_verify_enabled turns on the host-name check of the peer certificate (forward only).
  bool host_verify_enabled = false;
  // cipher_list is the TLS cipher list; empty without TLS.
  std::string cipher_list;

  bool operator==(const AbutmentConfig &) const = default;
};

// The configuration of one bridge, as loaded from one [[bridge]] table.
struct BridgeConfig {
  // name is the bridge's name, which starts every line the bridge logs.
  std::string name;
  // session_config holds the settings every session of the bridge copies.
  s2s::SessionConfig session_config;
  // local is the listening side.
  AbutmentConfig local;
  // forward is the side the bridge connects out to.
  AbutmentConfig forward;

  bool operator==(const BridgeConfig &) const = default;
};

// A configuration error: "bridge[key]: message" or "bridge[side.key]: message",
// the side written as its integer.
class ValidationException : public std::runtime_error {
 public:
  ValidationException(std::string_view bridge, std::string_view key, std::string_view message);
  ValidationException(std::string_view bridge, Abutment side, std::string_view key,
                      std::string_view message);
};

// The keys accepted in a bridge table and in a side table, compared exactly.
struct ValidKeys {
  std::array<std::string_view, 5> bridge;
  std::array<std::string_view, 9> abutment;
};

inline constexpr ValidKeys VALID_KEYS{
    {"name", "session_buffer_size", "max_transfer_size", "local", "forward"},
    {"host", "port", "protocol", "tls_enabled", "cert_chain", "cert_key", "verify",
     "host_verify_enabled", "cipher_list"},
};

inline constexpr char TLS_CERT_CHAIN_TAG[] = "cert_chain";
inline constexpr char TLS_CERT_KEY_TAG[] = "cert_key";
inline constexpr char TLS_VERIFY_TAG[] = "verify";
inline constexpr char TLS_HOST_VERIFY_ENABLED_TAG[] = "host_verify_enabled";

using TomlTable = std::shared_ptr<cpptoml::table>;

// Loads and checks one bridge table. `default_name` is used when the table has no
// string `name`; `config_path_prefix` is put in front of relative certificate file
// names. Throws ValidationException, or cpptoml's std::underflow_error or
// std::overflow_error for an integer port outside 0..65535 (the TOML
// library's text, then the bridge, side and key in parentheses).
BridgeConfig LoadBridgeConfig(const TomlTable &table, const std::string &default_name,
                              const std::string &config_path_prefix);

// Throws ValidationException for the first key of the bridge table that is not a
// bridge-level key.
void ValidateBridgeTOML(const TomlTable &table, const std::string &bridge_name);

// Checks the side table and fills `config` from it. Throws as ValidateAbutmentTOML
// does, and ValidationException for a bad port text or TLS on a "zelt" side.
void LoadAbutmentConfig(AbutmentConfig &config, const TomlTable &table, Abutment side,
                        const std::string &bridge_name, const std::string &config_path_prefix);

// Checks the keys and the types of a side table, and that a forward host
// array is not empty. Throws ValidationException, or cpptoml's range error
// for an integer port outside 0..65535.
void ValidateAbutmentTOML(const TomlTable &table, Abutment side, const std::string &bridge_name);

// Turns a port text into ports: a service name ("http"), a number ("80") or a range
// of at most 51 ports ("100-150"). Throws std::runtime_error naming the fault.
std::vector<std::uint16_t> ParsePortRange(const std::string &text);

// Returns `filename` unchanged when it is absolute ("/..." or "C:..."), else
// `prefix` followed by it; the prefix is empty or ends with the folder separator.
std::string GetPrefixedFilename(const std::string &prefix, const std::string &filename);

}  // namespace zelt_io::gateway
