#include "oxplatform/oxbtrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxplatform/oxhash_table.h"
#include "oxplatform/oxlog.h"

namespace oxp {
namespace {

constexpr int kMaxFrames = 66;
constexpr int kMaxFramesTo = 65;
constexpr size_t kHashLineMax = 1024;
constexpr size_t kFrameLineMax = 1024;

std::atomic<int> _ox_btrace_initialized{0};
// Set by the first fault; a fault while it is set aborts at once.
std::atomic<int> in_fault{0};

const char *SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGQUIT: return "SIGQUIT";
    case SIGABRT: return "SIGABRT";
    default: return "UNKNOWN SIGNAL";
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

// "Backtrace hash:<hash> 0x... 0x... " into a 1,024-byte text.
void FormatHashLine(char *line, void *const *frames, int n) {
  size_t len = 0;
  line[0] = '\0';
  if (!Append(line, kHashLineMax, &len, "Backtrace hash:%#x ", FramesHash(frames, n))) return;
  for (int i = 0; i < n; ++i) {
    if (!Append(line, kHashLineMax, &len, "0x%.*lx ", 16,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i])))) {
      return;
    }
  }
}

// "%2d:0x<address> <module> <symbol>+<offset>" for frame i.
void FormatFrameLine(char *line, int i, void *frame) {
  size_t len = 0;
  line[0] = '\0';
  auto addr = reinterpret_cast<uintptr_t>(frame);
  Append(line, kFrameLineMax, &len, "%2d:0x%.*lx", i, 16, static_cast<unsigned long>(addr));
  Dl_info info;
  if (dladdr(frame, &info) != 0) {
    Append(line, kFrameLineMax, &len, " %s", info.dli_fname ? info.dli_fname : "");
    if (info.dli_sname != nullptr) {
      Append(line, kFrameLineMax, &len, " %s", info.dli_sname);
      Append(line, kFrameLineMax, &len, "+%d",
             static_cast<int>(static_cast<uint32_t>(addr - reinterpret_cast<uintptr_t>(info.dli_saddr))));
    }
  }
}

int CaptureFrames(void **frames, int max) {
  int n = backtrace(frames, max);
  return n < 0 ? 0 : n;
}

// Logs the hash line and one line per frame at level 1.
void LogFrames(void *const *frames, int n) {
  char line[kHashLineMax];
  FormatHashLine(line, frames, n);
  ox_log_msg(1, __FILE__, __LINE__, "%s", line);
  for (int i = 0; i < n; ++i) {
    FormatFrameLine(line, i, frames[i]);
    ox_log_msg(1, __FILE__, __LINE__, "%s", line);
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

void ox_btrace_cleanup(void) { _ox_btrace_initialized.store(0); }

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
  if (buf == nullptr) return 22;
  uint64_t local = 0;
  uint64_t *pos = off != nullptr ? off : &local;
  if (*pos >= cap) return 22;
  buf[*pos] = '\0';
  size_t len = static_cast<size_t>(*pos);
  void *frames[kMaxFramesTo];
  int n = CaptureFrames(frames, kMaxFramesTo);
  char line[kHashLineMax];
  if (n == 0) {
    Append(buf, cap, &len, "Backtrace unavailable.\n");
  } else {
    FormatHashLine(line, frames, n);
    bool room = Append(buf, cap, &len, "%s\n", line);
    for (int i = 0; room && i < n; ++i) {
      FormatFrameLine(line, i, frames[i]);
      room = Append(buf, cap, &len, "%s\n", line);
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
  ox_log_msg(1, __FILE__, __LINE__, "Process received signal %s(%d)", SignalName(sig), sig);
  void *frames[kMaxFrames];
  int n = CaptureFrames(frames, kMaxFrames);
  if (n == 0) {
    ox_log_msg(1, __FILE__, __LINE__, "Backtrace unavailable.");
  } else {
    LogFrames(frames, n);
  }
  ox_log_flush();
  std::abort();
}

}  // extern "C"
