#include "oxplatform/oxbtrace.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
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

// Where an address lies: the file name of its module and, when one is known,
// the symbol it lies in and that symbol's address.
struct Place {
  bool found = false;
  const char *module = nullptr;
  const char *symbol = nullptr;
  uintptr_t symbol_addr = 0;
};

// Asks the dynamic loader, which takes its lock: never from the fault
// handler.
Place PlaceByLoader(uintptr_t addr) {
  Place place;
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(addr), &info) == 0) return place;
  place.found = true;
  place.module = info.dli_fname;
  place.symbol = info.dli_sname;
  place.symbol_addr = reinterpret_cast<uintptr_t>(info.dli_saddr);
  return place;
}

// A module as the fault handler sees it: read from the loader when the
// handler is installed, so that the handler itself asks the loader nothing.
// A thread that faults while another holds the loader's lock (inside dlopen,
// say) would otherwise wait for ever in the report.
struct Module {
  // start and end bound the module's loaded segments.
  uintptr_t start;
  uintptr_t end;
  // bias is what the module's addresses are moved by.
  uintptr_t bias;
  // name is the module's file name, held by the loader (or by exe_name).
  const char *name;
  // syms, nsyms and strtab are its dynamic symbol table, the one the loader
  // itself searches; null when it has none.
  const ElfW(Sym) * syms;
  uint32_t nsyms;
  const char *strtab;
};

constexpr int kMaxModules = 128;
Module modules[kMaxModules];
// module_count is published after the table is filled.
std::atomic<int> module_count{0};
// exe_name is the file name of the program itself, which the loader does not
// name.
char exe_name[512];

// An address of the dynamic section: most loaders move them in place by the
// module's bias, some (the kernel's vDSO) do not.
uintptr_t DynAddress(uintptr_t value, uintptr_t bias) {
  return value < bias ? value + bias : value;
}

// The number of symbols behind a GNU hash table: past the highest bucket's
// chain, or the table's first hashed index when no bucket holds one.
uint32_t GnuHashSymbols(const uint32_t *table) {
  const uint32_t nbuckets = table[0], first = table[1], bloom_words = table[2];
  const auto *buckets = reinterpret_cast<const uint32_t *>(
      reinterpret_cast<const ElfW(Addr) *>(table + 4) + bloom_words);
  const uint32_t *chain = buckets + nbuckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < nbuckets; ++i) last = std::max(last, buckets[i]);
  if (last < first) return first;
  while ((chain[last - first] & 1) == 0) ++last;
  return last + 1;
}

int AddModule(dl_phdr_info *info, size_t, void *) {
  const int n = module_count.load(std::memory_order_relaxed);
  if (n >= kMaxModules) return 1;
  Module m{};
  m.bias = info->dlpi_addr;
  m.start = UINTPTR_MAX;
  const ElfW(Dyn) *dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      m.start = std::min<uintptr_t>(m.start, m.bias + ph.p_vaddr);
      m.end = std::max<uintptr_t>(m.end, m.bias + ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn) *>(m.bias + ph.p_vaddr);
    }
  }
  if (m.start >= m.end) return 0;
  m.name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
           : n == 0                                                 ? exe_name
                                                                    : "";
  for (const ElfW(Dyn) *d = dynamic; d != nullptr && d->d_tag != DT_NULL; ++d) {
    const uintptr_t at = DynAddress(d->d_un.d_ptr, m.bias);
    if (d->d_tag == DT_SYMTAB) m.syms = reinterpret_cast<const ElfW(Sym) *>(at);
    if (d->d_tag == DT_STRTAB) m.strtab = reinterpret_cast<const char *>(at);
    if (d->d_tag == DT_HASH) m.nsyms = reinterpret_cast<const uint32_t *>(at)[1];
    if (d->d_tag == DT_GNU_HASH && m.nsyms == 0)
      m.nsyms = GnuHashSymbols(reinterpret_cast<const uint32_t *>(at));
  }
  if (m.syms == nullptr || m.strtab == nullptr) m.nsyms = 0;
  modules[n] = m;
  module_count.store(n + 1, std::memory_order_relaxed);
  return 0;
}

// Reads the loaded modules into the table, at installation.
void LoadModuleTable() {
  module_count.store(0, std::memory_order_relaxed);
  const ssize_t n = readlink("/proc/self/exe", exe_name, sizeof exe_name - 1);
  exe_name[n > 0 ? n : 0] = '\0';
  dl_iterate_phdr(AddModule, nullptr);
  std::atomic_thread_fence(std::memory_order_release);
}

// Places an address from the table, as the loader would: the module whose
// segments hold it, and the defined symbol of the highest address at or
// below it that covers it. Reads memory only; safe in a signal handler.
Place PlaceByTable(uintptr_t addr) {
  Place place;
  std::atomic_thread_fence(std::memory_order_acquire);
  const int n = module_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n && !place.found; ++i) {
    const Module &m = modules[i];
    if (addr < m.start || addr >= m.end) continue;
    place.found = true;
    place.module = m.name;
    const ElfW(Sym) *best = nullptr;
    for (uint32_t k = 0; k < m.nsyms; ++k) {
      const ElfW(Sym) &sym = m.syms[k];
      if (ELF64_ST_TYPE(sym.st_info) == STT_TLS || sym.st_shndx == SHN_UNDEF ||
          sym.st_shndx == SHN_ABS)
        continue;
      const uintptr_t at = m.bias + sym.st_value;
      const bool covers =
          addr >= at && (addr < at + sym.st_size || (sym.st_size == 0 && addr == at));
      if (covers && (best == nullptr || best->st_value < sym.st_value)) best = &sym;
    }
    if (best != nullptr) {
      place.symbol = m.strtab + best->st_name;
      place.symbol_addr = m.bias + best->st_value;
    }
  }
  return place;
}

// "%2d:0x%.*lx" for frame i, then " <module>", " <symbol>" and "+<offset>"
// when `place` knows them.
void FormatFrameLine(Line &line, int i, void *frame, Place (*locate)(uintptr_t)) {
  const auto addr = reinterpret_cast<uintptr_t>(frame);
  line.Add(Piece().Dec(i, 2).Str(":0x").Hex(addr, 16));
  const Place place = locate(addr);
  if (!place.found) return;
  line.Add(" ", place.module != nullptr ? place.module : "");
  if (place.symbol != nullptr) {
    line.Add(" ", place.symbol);
    line.Add(
        Piece().Str("+").Dec(static_cast<int>(static_cast<uint32_t>(addr - place.symbol_addr))));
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
    FormatFrameLine(line, i, frames[i], PlaceByLoader);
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
  // The modules are read before the handler can run, and the first capture
  // loads the unwinder: the fault handler then asks the loader nothing,
  // allocates nothing and takes no lock.
  LoadModuleTable();
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT}) {
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  }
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
      FormatFrameLine(line, i, frames[i], PlaceByLoader);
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
  // The signal may have stopped a thread inside the log sink, the allocator
  // or the dynamic loader, holding their locks: the report takes none of
  // them, and places its frames from the table read at installation. Its lines, the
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
        FormatFrameLine(frame, i, frames[i], PlaceByTable);
        WriteCrashLine(frame);
      }
    }
  }
  std::abort();
}

}  // extern "C"
