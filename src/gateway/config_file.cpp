#include "gateway/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <cpptoml.h>
#include <fmt/format.h>

namespace zelt_io::gateway {

namespace {

// A descriptor closed with its holder.
class File {
 public:
  explicit File(const std::string &path)
      // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole regular file, refusing it once it proves larger than the
// limit (it may have grown since it was measured).
std::string ReadBounded(const File &file, const std::string &path, std::size_t expected) {
  std::string text;
  text.resize(std::min(expected, kMaxConfigFileSize) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > kMaxConfigFileSize) break;
      text.resize(std::min(text.size() * 2, kMaxConfigFileSize + 1));
    }
    const ssize_t n = ::read(file.fd(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::runtime_error(fmt::format("{} could not be read: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxConfigFileSize) {
    throw std::runtime_error(fmt::format("{} is larger than {} bytes", path, kMaxConfigFileSize));
  }
  text.resize(have);
  return text;
}

// Where the nesting scan stands in the text.
enum class Scan { code, comment, basic, literal, multiline_basic, multiline_literal };

}  // namespace

bool CanOpenForReading(const std::string &path) {
  return File(path).fd() >= 0;
}

std::shared_ptr<cpptoml::table> ParseTomlFile(const std::string &path) {
  File file(path);
  // The parser's own text for a file it cannot open.
  if (file.fd() < 0) throw std::runtime_error(path + " could not be opened for parsing");
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(fmt::format("{} is not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
    throw std::runtime_error(fmt::format("{} is larger than {} bytes", path, kMaxConfigFileSize));
  }
  const std::string text = ReadBounded(file, path, static_cast<std::size_t>(st.st_size));
  CheckTomlNesting(text, path);
  std::istringstream in(text);
  return cpptoml::parser(in).parse();
}

void CheckTomlNesting(std::string_view text, const std::string &path) {
  // depth counts the open brackets and braces; dots counts the dots of the
  // key (or number) being read, each a level of tables for a dotted key.
  int depth = 0, dots = 0;
  std::size_t line = 1;
  Scan scan = Scan::code;
  auto check = [&] {
    if (depth + dots > kMaxConfigNesting) {
      throw std::runtime_error(
          fmt::format("{}: line {}: arrays, tables or dotted keys are nested deeper than {} levels",
                      path, line, kMaxConfigNesting));
    }
  };
  // Whether the text at i starts with three `quote` characters.
  auto triple = [&](std::size_t i, char quote) {
    return i + 2 < text.size() && text[i + 1] == quote && text[i + 2] == quote;
  };
  // Ends a multi-line string at i; up to two more quotes belong to its content.
  auto close_multiline = [&](std::size_t &i, char quote) {
    i += 2;
    for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == quote; ++extra) ++i;
    scan = Scan::code;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    switch (scan) {
      case Scan::code:
        switch (c) {
          case '#':
            scan = Scan::comment;
            break;
          case '"':
            if (triple(i, '"')) {
              scan = Scan::multiline_basic;
              i += 2;
            } else {
              scan = Scan::basic;
            }
            break;
          case '\'':
            if (triple(i, '\'')) {
              scan = Scan::multiline_literal;
              i += 2;
            } else {
              scan = Scan::literal;
            }
            break;
          case '[':
          case '{':
            ++depth;
            dots = 0;
            check();
            break;
          case ']':
          case '}':
            if (depth > 0) --depth;
            dots = 0;
            break;
          case '.':
            ++dots;
            check();
            break;
          case '=':
          case ',':
          case '\n':
            dots = 0;
            break;
          default:
            break;
        }
        break;
      case Scan::comment:
        if (c == '\n') {
          scan = Scan::code;
          dots = 0;
        }
        break;
      // A one-line string ends at the end of its line at the latest, valid
      // or not, so that brackets after it are never taken for its content.
      case Scan::basic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        } else if (c == '"' || c == '\n') {
          scan = Scan::code;
          if (c == '\n') dots = 0;
        }
        break;
      case Scan::literal:
        if (c == '\'' || c == '\n') {
          scan = Scan::code;
          if (c == '\n') dots = 0;
        }
        break;
      case Scan::multiline_basic:
        if (c == '\\' && i + 1 < text.size()) {
          if (text[++i] == '\n') ++line;
        } else if (c == '"' && triple(i, '"')) {
          close_multiline(i, '"');
        }
        break;
      case Scan::multiline_literal:
        if (c == '\'' && triple(i, '\'')) close_multiline(i, '\'');
        break;
    }
  }
}

}  // namespace zelt_io::gateway
