#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cpptoml {
class table;
}

namespace zelt_io::gateway {

// The value of `key` in `table` (a dotted path such as "general.thread_count"
// when `qualified`) as an unsigned 16-bit integer; nothing when the key is
// absent or not an integer. An integer outside 0..65535 throws the TOML
// library's own range error (std::underflow_error or std::overflow_error)
// with its text kept and, after it, "(<context> = <value>; <allowed>)", so
// that the operator learns which key holds the value.
std::optional<std::uint16_t> GetUint16(const std::shared_ptr<cpptoml::table> &table,
                                       const std::string &key, const std::string &context,
                                       const std::string &allowed, bool qualified = false);

}  // namespace zelt_io::gateway
