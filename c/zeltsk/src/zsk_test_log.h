// Test helper: captures the lower layer's log lines while it lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "oxplatform/oxlog.h"

namespace zsk_test {

struct Line {
  int level;
  std::string text;
};

// The sink gets no user pointer, so captured lines live in statics shared by every instance. Keep
// one capture alive at a time: constructing a second clears the first's lines.
class LogCapture {
 public:
  explicit LogCapture(int threshold = 5) {
    ox_log_cleanup();
    Clear();
    ox_log_init_function(&Sink);
    ox_log_set_level(threshold);
  }
  ~LogCapture() {
    ox_log_cleanup();
    // Sets level 3 whatever the level was before the capture.
    ox_log_set_level(3);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  std::vector<Line> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<Line> out;
    // Swapping under the lock means a line logged meanwhile is either returned here or kept for
    // the next call.
    out.swap(Lines());
    return out;
  }
  // Lines whose text contains needle, at any level (level -1) or the given one.
  int Count(const std::string &needle, int level = -1) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const Line &l : Lines())
      n += l.text.find(needle) != std::string::npos && (level < 0 || l.level == level);
    return n;
  }

 private:
  static std::vector<Line> &Lines() {
    static std::vector<Line> lines;
    return lines;
  }
  static std::mutex &Mutex() {
    static std::mutex m;
    return m;
  }
  static void Sink(int level, const char *, int, const char *fmt, va_list ap) {
    char text[8192];
    // Formats before locking, so that the lock covers only the append; text beyond 8191 characters
    // is cut.
    vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back({level, text});
  }
};

}  // namespace zsk_test
