// Test support: captures the lower layer's log lines while it lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "oxplatform/oxlog.h"

namespace ztest {

struct LogLine {
  int level;
  std::string text;
};

// Installs a capturing sink at the given threshold and removes it again on
// destruction. Lines may come from any thread.
class LogLines {
 public:
  explicit LogLines(int threshold = 5) {
    ox_log_cleanup();
    Clear();
    ox_log_init_function(&Sink);
    ox_log_set_level(threshold);
  }
  ~LogLines() {
    ox_log_cleanup();
    ox_log_set_level(3);
  }
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  // The lines captured so far; the capture starts empty again.
  std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<LogLine> out;
    out.swap(Lines());
    return out;
  }
  // Number of captured lines (kept) whose text contains needle, at any level
  // (level -1) or at the given one.
  int Count(const std::string &needle, int level = -1) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const LogLine &l : Lines())
      n += l.text.find(needle) != std::string::npos && (level < 0 || l.level == level);
    return n;
  }

 private:
  static std::vector<LogLine> &Lines() {
    static std::vector<LogLine> lines;
    return lines;
  }
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static void Sink(int level, const char *, int, const char *fmt, va_list ap) {
    char text[8192];
    vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back({level, text});
  }
};

}  // namespace ztest
