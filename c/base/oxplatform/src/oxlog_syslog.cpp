// The system-log sink, with a UDP fallback for hosts without /dev/log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "oxlog_internal.h"
#include "oxplatform/oxerrno.h"

namespace oxp {
namespace {

// Priority by log level. Level 1 gives 3, and combined with the facility 0x90 that makes 0x93, or
// 147. The facility's low three bits are zero, so the two parts do not overlap.
constexpr int g_logpri[6] = {2, 3, 4, 6, 7, 7};
constexpr int kFacilityLocal2 = 0x90;
constexpr size_t kSyslogText = 4096;
constexpr uint16_t kSyslogPort = 514;

// The UDP fallback's socket is shared by every logging thread.
std::mutex syslog_mutex;
int udp_fd = -1;
// Set when /dev/log does not exist and kept until syslog_sink_cleanup, so the fallback stays
// chosen for the life of the sink.
bool use_udp = false;
bool opened = false;

void CloseUdpLocked() {
  if (udp_fd >= 0) close(udp_fd);
  udp_fd = -1;
}

// The caller holds syslog_mutex, and udp_fd must already be closed, since it is overwritten here.
// Connecting a datagram socket sends nothing; it fixes the destination so that send needs no
// address.
bool OpenUdpLocked() {
  udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp_fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSyslogPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(udp_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    CloseUdpLocked();
    return false;
  }
  return true;
}

}  // namespace

void syslog_sink_init(const char *ident) {
  std::lock_guard<std::mutex> lock(syslog_mutex);
  struct stat st;
  if (stat("/dev/log", &st) != 0 && errno == ENOENT) use_udp = true;
  if (!use_udp) {
    // The C library may keep the ident pointer instead of a copy, so the caller's string must stay
    // valid while the system log is in use.
    openlog(ident, LOG_PID, LOG_LOCAL2);
    opened = true;
  } else {
    // Drops a socket from an earlier call before opening another. A failed open is not reported,
    // because syslog_vmsg tries again at the next line.
    CloseUdpLocked();
    OpenUdpLocked();
  }
}

void syslog_sink_cleanup() {
  std::lock_guard<std::mutex> lock(syslog_mutex);
  if (opened) closelog();
  opened = false;
  CloseUdpLocked();
  use_udp = false;
}

// Formats before taking the lock. Text beyond 4095 characters is cut, and a format failure returns
// OX_ELOG.
int syslog_vmsg(int level, const char *fmt, va_list ap) {
  bool known = level >= 0 && level <= 5;
  int pri = (known ? g_logpri[level] : 5) | kFacilityLocal2;
  char text[kSyslogText];
  // Level 5 has a priority of its own but shares the "DBG" tag with level 4.
  int n = snprintf(text, sizeof text, "%s ", known && level <= 4 ? g_levelstr[level] : "DBG");
  va_list cp;
  va_copy(cp, ap);
  int m = vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, cp);
  va_end(cp);
  if (n < 0 || m < 0) return OX_ELOG;
  std::lock_guard<std::mutex> lock(syslog_mutex);
  if (!use_udp) {
    // The finished text is passed as an argument, so a '%' in it is not read as a conversion.
    syslog(pri, "%s", text);
    return 0;
  }
  if (udp_fd < 0 && !OpenUdpLocked()) return 0;
  char dgram[kSyslogText];
  int len = snprintf(dgram, sizeof dgram, "<%3d>%s", pri, text);
  if (len < 0) return OX_ELOG;
  // snprintf returns the length it wanted, not the length it wrote. A text of 4095 characters with
  // "<147>" in front wants 4100, and 4095 bytes are sent.
  size_t size =
      static_cast<size_t>(len) < sizeof dgram ? static_cast<size_t>(len) : sizeof dgram - 1;
  if (send(udp_fd, dgram, size, MSG_NOSIGNAL) < 0) {
    fprintf(stderr, "Error writing to syslog UDP port, errno=%d\n", errno);
    // The next line opens a new socket.
    CloseUdpLocked();
  }
  return 0;
}

}  // namespace oxp
