/*
 * Reads a 16-bit setting through cpptoml's range-checked getters and, when the integer does not
 * fit, throws the same exception type again with the key's context added.
 */
#include "gateway/toml_range.h"

#include <stdexcept>

#include <cpptoml.h>
#include <fmt/format.h>

namespace zelt_io::gateway {

namespace {

template <typename Error>
[[noreturn]] void ThrowWithContext(const Error &e, const std::string &context, std::int64_t value,
                                   const std::string &allowed) {
  throw Error(fmt::format("{} ({} = {}; {})", e.what(), context, value, allowed));
}

}  // namespace

std::optional<std::uint16_t> GetUint16(const std::shared_ptr<cpptoml::table> &table,
                                       const std::string &key, const std::string &context,
                                       const std::string &allowed, bool qualified) {
  auto read = [&]<typename T>() {
    return qualified ? table->get_qualified_as<T>(key) : table->get_as<T>(key);
  };
  try {
    const auto value = read.template operator()<std::uint16_t>();
    if (!value) return std::nullopt;
    return *value;
  } catch (const std::underflow_error &e) {
    // The narrow read throws only for an integer that is present, so this 64-bit read has a value
    // to dereference: 70000 overflows uint16_t but is read whole here for the message.
    ThrowWithContext(e, context, *read.template operator()<std::int64_t>(), allowed);
  } catch (const std::overflow_error &e) {
    ThrowWithContext(e, context, *read.template operator()<std::int64_t>(), allowed);
  }
}

}  // namespace zelt_io::gateway
