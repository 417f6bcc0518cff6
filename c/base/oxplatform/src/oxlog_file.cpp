// The log-file sink: lines with a time, process and thread header, duplicate
// suppression, and rotation over numbered files stem.N.ext.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "oxlog_internal.h"
#include "oxplatform/oxbtrace.h"
#include "oxplatform/oxlog.h"

namespace oxp {
namespace {

// Limit for the configured path, checked before the path is copied into a string.
constexpr size_t kPathMax = 8192;
constexpr size_t kLineMax = 4352;
// Limit for the message alone, NUL included. A four-character tag such as "LOG " plus 4089 message
// characters gives 4093, which is kLineCut, and the newline then goes at index 4093, well inside
// kLineMax.
constexpr size_t kMessageMax = 4090;
constexpr size_t kLineCut = 4093;
constexpr size_t kHeaderMax = 256;
constexpr uint64_t kMiB = 1048576;
// Bytes this sink writes between two size checks. A file can thus pass its limit by about 64 KiB
// before FileVmsg calls RotateLocked.
constexpr uint64_t kGrowthCheck = 65535;
constexpr const char *kLogDir = "/opt/oxlen/var/log";

// One lock serialises the whole sink: the last-line memory, the counters and
// the descriptors, so concurrent writers neither interleave lines nor race on
// a rotation.
std::mutex log_filelock;
// Lines at or below this level go to standard error as well as to the file; -1 lies below the
// lowest regular level, 0.
int echo_to_stderr = -1;
int log_to_stderr = 0;
std::string g_log_file_basename;
uint64_t max_logfile_size = 10 * kMiB;
// The highest file number, not the number of files: 9 means numbers 0 to 9. One number is kept
// clear as the gap, so nine files remain once the numbers have wrapped.
int max_logfile_count = 9;
int flog = -1;
int last_flog = -1;
// Counts bytes since the last size check, so most lines need no fstat.
uint64_t _logfile_growth = 0;
std::string last_line;
uint32_t repeat_count = 0;
int mypid = 0;

// Goes on after short writes and interrupted calls until all n bytes are out. On failure, *written
// still holds the bytes that did get through.
bool WriteAll(int fd, const char *p, size_t n, uint64_t *written) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    if (written != nullptr) *written += static_cast<uint64_t>(w);
  }
  return true;
}

void CloseFd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// stem.N.ext (app.log gives app.N.log, app gives app.N).
struct LogName {
  std::string dir;
  std::string file;
  std::string stem;
  std::string ext;
  std::string Numbered(int n) const { return dir + "/" + stem + "." + std::to_string(n) + ext; }
};

// The extension keeps its dot and may have up to six characters after it. "app.log" splits into
// "app" and ".log", while "app.archive" has seven and is taken whole as the stem.
LogName SplitLogName(const std::string &path) {
  LogName ln;
  size_t slash = path.rfind('/');
  ln.dir = slash == std::string::npos ? "." : path.substr(0, slash);
  ln.file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = ln.file.rfind('.');
  if (dot != std::string::npos && ln.file.size() - dot <= 7) {
    ln.stem = ln.file.substr(0, dot);
    ln.ext = ln.file.substr(dot);
  } else {
    ln.stem = ln.file;
  }
  return ln;
}

// The number N of a directory entry named stem.N.ext, or -1.
int EntryNumber(const LogName &ln, const char *entry) {
  size_t len = strlen(entry);
  std::string head = ln.stem + ".";
  // The shortest match adds a dot and one digit to the configured name: "app.0.log" is two longer
  // than "app.log". The configured name itself is therefore not counted as a numbered file.
  if (len < ln.file.size() + 2 || strncmp(entry, head.c_str(), head.size()) != 0) return -1;
  size_t i = head.size();
  size_t digits_end = i;
  while (digits_end < len && entry[digits_end] >= '0' && entry[digits_end] <= '9') ++digits_end;
  // Nine digits at most keep std::stoi below the limit of int.
  if (digits_end == i || digits_end - i > 9) return -1;
  if (std::string(entry + digits_end) != ln.ext) return -1;
  return std::stoi(std::string(entry + i, digits_end - i));
}

// Finds the number where writing stopped, then moves on from there until a file below the size
// limit opens. The caller holds log_filelock. On success flog is the new descriptor; on failure
// flog is left as it was.
int OpenFileLocked() {
  const std::string &path = g_log_file_basename;
  if (path.empty() || path.size() >= kPathMax - 4) return EINVAL;
  LogName ln = SplitLogName(path);
  DIR *d = opendir(ln.dir.c_str());
  if (d == nullptr) {
    int err = errno;
    fprintf(stderr, "Error opening log directory %s\n", ln.dir.c_str());
    return err;
  }
  std::vector<bool> marked(static_cast<size_t>(max_logfile_count) + 1, false);
  int highest = -1;
  while (dirent *e = readdir(d)) {
    int n = EntryNumber(ln, e->d_name);
    // Numbers above the limit, such as files left from a larger count, are ignored and not
    // removed.
    if (n < 0 || n > max_logfile_count) continue;
    marked[static_cast<size_t>(n)] = true;
    if (n > highest) highest = n;
  }
  closedir(d);
  int n = highest;
  bool fresh = false;
  if (highest < 0) {
    n = 0;
    fresh = true;
  } else if (highest == max_logfile_count) {
    // Every number was used at some point: the gap after the current file
    // tells where writing stopped.
    for (int i = 0; i <= max_logfile_count; ++i) {
      if (!marked[static_cast<size_t>(i)]) {
        // With numbers 0 to 9 in use except 4, writing goes on in 3. A gap at 0 or no gap at all
        // leaves n at the highest number.
        if (i > 0) n = i - 1;
        break;
      }
    }
  }
  for (int attempt = 0; attempt <= max_logfile_count + 2; ++attempt) {
    std::string name = ln.Numbered(n);
    // Append mode puts new lines after the existing content when a file is taken up again.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "Cannot open log file (%d): %s\n", errno, name.c_str());
      return EINVAL;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < max_logfile_size) {
      if (fresh) {
        // The configured name always points at the current file.
        unlink(path.c_str());
        link(name.c_str(), path.c_str());
      }
      flog = fd;
      return 0;
    }
    close(fd);
    // Steps to the next number, wrapping after the highest, and clears the one after that as the
    // new gap. With a limit of 3, a full file 2 leads to file 3 and removes file 0. Without this
    // gap a restart could not tell the newest file once all numbers are used.
    n = n >= max_logfile_count ? 0 : n + 1;
    int gap = n >= max_logfile_count ? 0 : n + 1;
    unlink(ln.Numbered(gap).c_str());
    fresh = true;
  }
  return EINVAL;
}

// Does nothing while the current file is below the limit, so it can be called at any time under
// log_filelock. Without an open file it just tries to open one.
int RotateLocked() {
  if (flog < 0) return OpenFileLocked();
  struct stat st;
  if (fstat(flog, &st) != 0) {
    if (errno != 0) return errno;
  } else if (static_cast<uint64_t>(st.st_size) < max_logfile_size) {
    return 0;
  }
  // The file before stays open until the following rotation, so a writer that
  // still holds it is not cut off mid-line.
  CloseFd(&last_flog);
  last_flog = flog;
  // If opening the next file fails, flog stays -1 and FileVmsg writes to no file until a later
  // open succeeds.
  flog = -1;
  return OpenFileLocked();
}

// The configured path with an optional ":<MiB>" size suffix taken off.
void TakeSizeSuffix(std::string *path) {
  size_t colon = path->rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == path->size()) return;
  std::string digits = path->substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return;
  // The suffix goes even when its number is not used: "app.log:0" gives "app.log" with the size
  // limit unchanged. Text after the colon that is not all digits stays part of the name.
  path->erase(colon);
  if (digits.size() > 9) return;
  unsigned long mib = std::stoul(digits);
  if (mib >= 1 && mib <= 536870911) max_logfile_size = mib * kMiB;
}

int FileSinkInit(const char *path);
int FileVmsg(int level, const char *fmt, va_list ap);

}  // namespace

void file_sink_cleanup() {
  std::lock_guard<std::mutex> lock(log_filelock);
  // Pushes the written lines to the disk before the descriptor is given up.
  if (flog >= 0) fsync(flog);
  CloseFd(&flog);
  CloseFd(&last_flog);
  log_to_stderr = 0;
  echo_to_stderr = -1;
  // Without this reset, the first line of a new sink would be swallowed if it equalled the last
  // line of the old one.
  last_line.clear();
  repeat_count = 0;
  _logfile_growth = 0;
}

void file_sink_flush() {
  std::lock_guard<std::mutex> lock(log_filelock);
  if (flog >= 0) fdatasync(flog);
}

int file_sink_init(const char *path) {
  // Exceptions stop here because the callers are C functions. std::bad_alloc comes first, as the
  // broader handler would otherwise turn it into EINVAL.
  try {
    return FileSinkInit(path);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  } catch (const std::exception &) {
    return EINVAL;
  }
}

int file_vmsg(int level, const char *fmt, va_list ap) {
  // Logging never fails its caller, whatever the sink meets.
  try {
    return FileVmsg(level, fmt, ap);
  } catch (const std::exception &) {
    return 0;
  }
}

namespace {

int FileSinkInit(const char *path) {
  if (path == nullptr) return EINVAL;
  if (strlen(path) > kPathMax) return ENAMETOOLONG;
  std::lock_guard<std::mutex> lock(log_filelock);
  // The name "-" opens no file: FileVmsg then writes to standard error without a time header and
  // stops there.
  if (strcmp(path, "-") == 0) {
    log_to_stderr = 1;
    mypid = getpid();
    ox_btrace_init();
    return 0;
  }
  std::string p = path;
  if (p.size() >= kPathMax) return ENAMETOOLONG;
  // Comes before the directory test and the open, so "app.log:1" means app.log with a 1 MiB limit.
  TakeSizeSuffix(&p);
  for (char &c : p) {
    if (c == '\\') c = '/';
  }
  // A bare name goes to kLogDir, which is created if needed. A name with any slash is used as
  // given, and its directory must already exist.
  if (p.find('/') == std::string::npos) {
    std::error_code ec;
    std::filesystem::create_directories(kLogDir, ec);
    if (ec) return ec.value();
    chmod(kLogDir, 0755);
    p = std::string(kLogDir) + "/" + p;
  }
  g_log_file_basename = p;
  int rc = RotateLocked();
  if (rc != 0) return rc;
  mypid = getpid();
  ox_btrace_init();
  return 0;
}

// Formats outside the lock, then compares, echoes, writes and checks for rotation under it. A line
// equal to the one before is only counted, and the count is written ahead of the next different
// line.
int FileVmsg(int level, const char *fmt, va_list ap) {
  char line[kLineMax];
  bool known = level >= 0 && level <= 4;
  int n = snprintf(line, sizeof line, "%s ", known ? g_levelstr[level] : "DBG");
  va_list cp;
  va_copy(cp, ap);
  if (vsnprintf(line + n, kMessageMax, fmt, cp) < 0) line[n] = '\0';
  va_end(cp);

  std::lock_guard<std::mutex> lock(log_filelock);
  if (flog < 0 && log_to_stderr == 0) return 0;
  // The tag is part of the comparison, so equal texts at levels 1 and 3 are different lines, while
  // levels 0 and 1 share "ERR" and count as repeats.
  if (last_line == line) {
    ++repeat_count;
    return 0;
  }
  last_line = line;
  size_t len = strlen(line);
  if (len > kLineCut) len = kLineCut;
  line[len++] = '\n';

  if (log_to_stderr != 0 || level <= echo_to_stderr) {
    if (!WriteAll(2, line, len, nullptr) || log_to_stderr != 0) return 0;
  }
  if (flog < 0) return 0;

  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt;
  localtime_r(&ts.tv_sec, &lt);
  int ms = static_cast<int>(ts.tv_nsec / 1000000);
  char header[kHeaderMax];
  int h;
  // A line logged three times is written once and leaves the count at 2, so the next different
  // line starts with "Last message repeated 2 times". The time in that header belongs to the new
  // line.
  if (repeat_count == 0) {
    h = snprintf(header, sizeof header, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%x-%08lx] ",
                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms,
                 static_cast<unsigned>(mypid), static_cast<unsigned long>(gettid()));
  } else {
    h = snprintf(header, sizeof header,
                 "Last message repeated %u times\n%04d-%02d-%02d %02d:%02d:%02d.%03d [%x-%lx] ",
                 repeat_count, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                 lt.tm_sec, ms, static_cast<unsigned>(mypid), static_cast<unsigned long>(gettid()));
  }
  if (h < 0 || static_cast<size_t>(h) >= sizeof header) return 0;
  uint64_t written = 0;
  if (WriteAll(flog, header, static_cast<size_t>(h), &written)) WriteAll(flog, line, len, &written);
  _logfile_growth += written;
  repeat_count = 0;
  if (_logfile_growth > kGrowthCheck) {
    _logfile_growth = 0;
    RotateLocked();
  }
  return 0;
}

}  // namespace
}  // namespace oxp

extern "C" {

// Any negative value turns the echo off; file_sink_cleanup does the same.
void ox_log_set_echo(int echo) {
  std::lock_guard<std::mutex> lock(oxp::log_filelock);
  oxp::echo_to_stderr = echo < 0 ? -1 : echo;
}

void ox_log_set_logfile_size(int mib) {
  // Sizes outside 1 to 4095 MiB are ignored and the old limit stays.
  if (mib < 1 || mib > 4095) return;
  std::lock_guard<std::mutex> lock(oxp::log_filelock);
  oxp::max_logfile_size = static_cast<uint64_t>(mib) * oxp::kMiB;
}

void ox_log_set_logfile_count(int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(oxp::log_filelock);
  // Caps the highest file number at 250. Zero and negative counts are ignored above.
  oxp::max_logfile_count = count < 250 ? count : 250;
}

int ox_log_rotate(void) {
  try {
    std::lock_guard<std::mutex> lock(oxp::log_filelock);
    return oxp::RotateLocked();
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  } catch (const std::exception &) {
    return EINVAL;
  }
}

}  // extern "C"
