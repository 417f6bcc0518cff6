#pragma once

// Reading the gateway's TOML files (the gateway configuration and the logging
// configuration) without letting a hostile file crash or hang the process.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cpptoml {
class table;
}

namespace zelt_io::gateway {

// The largest configuration file read.
inline constexpr std::size_t kMaxConfigFileSize = 16 << 20;
// The deepest nesting of arrays, tables and dotted keys accepted. The TOML
// parser recurses once per level and overflows its stack some thousands deep.
inline constexpr int kMaxConfigNesting = 64;

// Whether `path` can be opened for reading. Never blocks, also not on a FIFO.
bool CanOpenForReading(const std::string &path);

// Reads and parses the TOML file at `path`. Refused before the parser sees
// the text, each with a std::runtime_error naming the path: a file that cannot
// be opened ("<path> could not be opened for parsing"), one that is not a
// regular file (a FIFO or a device would block or never end), one larger than
// kMaxConfigFileSize, and one nested deeper than kMaxConfigNesting. The
// parser's own errors pass through unchanged.
std::shared_ptr<cpptoml::table> ParseTomlFile(const std::string &path);

// Throws std::runtime_error "<path>: line <n>: ..." when `text` nests arrays,
// tables (inline or in headers) and dotted keys deeper than
// kMaxConfigNesting. Brackets and dots inside strings and comments do not
// count; where the text is not valid TOML the count errs on the high side.
void CheckTomlNesting(std::string_view text, const std::string &path);

}  // namespace zelt_io::gateway
