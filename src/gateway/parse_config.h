#pragma once

#include <memory>
#include <string>

namespace cpptoml {
class table;
}

namespace zelt_io::gateway {

// The gateway configuration file read when -c is not given.
inline constexpr const char *kDefaultConfigFile = "/usr/local/etc/zelt.io/gateway.toml";

// Reads the command line, prints the version or help when asked (and returns
// null), loads the gateway configuration with `config_path_prefix` inserted,
// sets up logging from `general.logging_config` and logs the start-up lines.
// Throws on a command-line error or an unreadable configuration file.
std::shared_ptr<cpptoml::table> ParseConfig(int argc, char **argv);

// The directory part of `path`, up to and including its last slash or
// backslash; "" when it has neither.
std::string ConfigPathPrefix(const std::string &path);

}  // namespace zelt_io::gateway
