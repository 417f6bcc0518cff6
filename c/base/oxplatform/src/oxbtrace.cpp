#include "oxplatform/oxbtrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxhash_table.h"
#include "oxplatform/oxlog.h"

namespace oxp {
namespace {

constexpr int kMaxFrames = 66;
constexpr int kMaxFramesTo = 65;
// The size of every back-trace text, its terminating zero included.
constexpr size_t kLineMax = 1024;

std::atomic<int> _ox_btrace_initialized{0};
// Set by the first fault; a fault while it is set aborts at once.
std::atomic<int> in_fault{0};

const char *SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGBUS:
      return "SIGBUS";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "UNKNOWN SIGNAL";
  }
}

uint32_t FramesHash(void *const *frames, int n) {
  return static_cast<uint32_t>(ox_fnv_hash(frames, static_cast<uint64_t>(n) * sizeof(void *)));
}

// Appends with snprintf into a fixed buffer; a piece that does not fit ends the
// text. Returns false once the buffer is full.
bool Append(char *buf, size_t cap, size_t *len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool Append(char *buf, size_t cap, size_t *len, const char *fmt, ...) {
  if (*len + 1 >= cap) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, cap - *len, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= cap - *len) {
    buf[*len] = '\0';
    return false;
  }
  *len += static_cast<size_t>(n);
  return true;
}

// One conversion of a back-trace text (at most 63 characters), built as a
// signal handler may: no allocation, no locale, no lock.
class Piece {
 public:
  const char *data() const { return text_; }
  size_t size() const { return len_; }

  Piece &Str(const char *s) {
    while (*s != '\0' && len_ < sizeof text_) text_[len_++] = *s++;
    return *this;
  }
  // v in decimal, right-aligned with blanks in `width` characters ("%*d").
  Piece &Dec(long v, int width = 0) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long u =
        negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (negative) digits[n++] = '-';
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = ' ';
    return Reversed(digits, n);
  }
  // v in lowercase hexadecimal with at least `digits` digits ("%.*lx").
  Piece &Hex(uint64_t v, int digits = 1) {
    char out[16];
    int n = 0;
    do {
      out[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n < digits && n < static_cast<int>(sizeof out)) out[n++] = '0';
    return Reversed(out, n);
  }

 private:
  Piece &Reversed(const char *s, int n) {
    while (n > 0 && len_ < sizeof text_) text_[len_++] = s[--n];
    return *this;
  }

  char text_[63];
  size_t len_ = 0;
};

// A back-trace text of at most kLineMax - 1 characters, built as a signal
// handler may. It grows by whole conversions: one that does not fit ends the
// text, as with printf into the same 1,024 bytes.
class Line {
 public:
  const char *text() const { return text_; }
  size_t size() const { return len_; }

  Line &Add(const Piece &piece) { return Add(piece.data(), piece.size(), "", 0); }
  // `prefix` and then `s`, as one conversion.
  Line &Add(const char *prefix, const char *s) {
    return Add(prefix, std::strlen(prefix), s, std::strlen(s));
  }
  // Ends the text with a newline, which always fits.
  void EndLine() {
    text_[len_++] = '\n';
    text_[len_] = '\0';
  }

 private:
  Line &Add(const char *a, size_t an, const char *b, size_t bn) {
    if (full_ || len_ + an + bn >= kLineMax) {
      full_ = true;
      return *this;
    }
    std::memcpy(text_ + len_, a, an);
    std::memcpy(text_ + len_ + an, b, bn);
    len_ += an + bn;
    text_[len_] = '\0';
    return *this;
  }

  // One byte more than the text's limit, for the newline of EndLine.
  char text_[kLineMax + 1] = {};
  size_t len_ = 0;
  bool full_ = false;
};

// "Backtrace hash:%#x " and then "0x%.*lx " with precision 16 per frame.
void FormatHashLine(Line &line, void *const *frames, int n) {
  const uint32_t hash = FramesHash(frames, n);
  line.Add(Piece().Str("Backtrace hash:").Str(hash != 0 ? "0x" : "").Hex(hash).Str(" "));
  for (int i = 0; i < n; ++i) {
    line.Add(Piece().Str("0x").Hex(reinterpret_cast<uintptr_t>(frames[i]), 16).Str(" "));
  }
}

// "%2d:0x%.*lx" for frame i, then " <module>", " <symbol>" and "+<offset>"
// when the dynamic loader can place the address.
void FormatFrameLine(Line &line, int i, void *frame) {
  const auto addr = reinterpret_cast<uintptr_t>(frame);
  line.Add(Piece().Dec(i, 2).Str(":0x").Hex(addr, 16));
  Dl_info info;
  if (dladdr(frame, &info) != 0) {
    line.Add(" ", info.dli_fname != nullptr ? info.dli_fname : "");
    if (info.dli_sname != nullptr) {
      line.Add(" ", info.dli_sname);
      line.Add(Piece().Str("+").Dec(static_cast<int>(
          static_cast<uint32_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr)))));
    }
  }
}

int CaptureFrames(void **frames, int max) {
  int n = backtrace(frames, max);
  return n < 0 ? 0 : n;
}

// Logs the hash line and one line per frame at level 1.
void LogFrames(void *const *frames, int n) {
  Line hash;
  FormatHashLine(hash, frames, n);
  ox_log_msg(1, __FILE__, __LINE__, "%s", hash.text());
  for (int i = 0; i < n; ++i) {
    Line line;
    FormatFrameLine(line, i, frames[i]);
    ox_log_msg(1, __FILE__, __LINE__, "%s", line.text());
  }
}

// Whether a level-1 line reaches a sink now: one is installed, and the
// threshold admits it. Both are lock-free loads.
bool CrashLinesAdmitted() {
  return ox_log_is_init() != 0 && ox_log_get_level() >= 1;
}

// Writes the line and a newline to standard error with write(2), the one
// output a signal handler may use whatever the interrupted thread holds.
void WriteCrashLine(Line &line) {
  line.EndLine();
  const char *p = line.text();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace
}  // namespace oxp

using namespace oxp;

extern "C" {

int ox_btrace_init(void) {
  int expected = 0;
  if (!_ox_btrace_initialized.compare_exchange_strong(expected, 1)) return 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = _ox_btrace_fault_handler;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT}) {
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  }
  // The first capture loads the unwinder; doing it now keeps that work (and its
  // allocations) out of the fault handler.
  void *frames[kMaxFrames];
  CaptureFrames(frames, kMaxFrames);
  return 0;
}

void ox_btrace_cleanup(void) {
  _ox_btrace_initialized.store(0);
}

int ox_btrace(void **frames, int max, uint32_t *hash) {
  int n = (frames != nullptr && max > 0) ? CaptureFrames(frames, max) : 0;
  if (hash != nullptr) *hash = FramesHash(frames, n);
  return n;
}

int ox_btrace_log(void) {
  void *frames[kMaxFrames];
  int n = CaptureFrames(frames, kMaxFrames);
  if (n == 0) {
    ox_log_msg(1, __FILE__, __LINE__, "Backtrace unavailable.");
    return 0;
  }
  LogFrames(frames, n);
  return n;
}

int ox_btrace_to(char *buf, size_t cap, uint64_t *off) {
  if (buf == nullptr) return EINVAL;
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  if (*pos >= cap) return EINVAL;
  buf[*pos] = '\0';
  size_t len = static_cast<size_t>(*pos);
  void *frames[kMaxFramesTo];
  int n = CaptureFrames(frames, kMaxFramesTo);
  if (n == 0) {
    Append(buf, cap, &len, "Backtrace unavailable.\n");
  } else {
    Line hash;
    FormatHashLine(hash, frames, n);
    bool room = Append(buf, cap, &len, "%s\n", hash.text());
    for (int i = 0; room && i < n; ++i) {
      Line line;
      FormatFrameLine(line, i, frames[i]);
      room = Append(buf, cap, &len, "%s\n", line.text());
    }
  }
  *pos = len;
  return 0;
}

void _ox_btrace_fault_handler(int sig, siginfo_t *, void *) {
  if (in_fault.exchange(1) != 0) {
    // A fault while reporting a fault: stop at once.
    std::abort();
  }
  // The signal may have stopped a thread inside the log sink or the
  // allocator, holding their locks: the report takes neither. Its lines, the
  // texts the log would carry at level 1, go to standard error through
  // write(2), when a sink is installed and admits that level.
  if (CrashLinesAdmitted()) {
    Line line;
    line.Add("Process received signal ", SignalName(sig)).Add(Piece().Str("(").Dec(sig).Str(")"));
    WriteCrashLine(line);
    // The capture machinery was loaded when the handler was installed.
    void *frames[kMaxFrames];
    const int n = CaptureFrames(frames, kMaxFrames);
    if (n == 0) {
      Line none;
      WriteCrashLine(none.Add("Backtrace unavailable.", ""));
    } else {
      Line hash;
      FormatHashLine(hash, frames, n);
      WriteCrashLine(hash);
      for (int i = 0; i < n; ++i) {
        Line frame;
        FormatFrameLine(frame, i, frames[i]);
        WriteCrashLine(frame);
      }
    }
  }
  std::abort();
}

}  // extern "C"
