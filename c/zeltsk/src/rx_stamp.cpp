#include "rx_stamp.h"

#include <algorithm>
#include <cstring>

namespace zsk {

uint64_t rx_stamp_of(const msghdr *h) {
  if (h->msg_control == nullptr || h->msg_controllen < sizeof(cmsghdr)) return 0;
  const auto *end = static_cast<const char *>(h->msg_control) + h->msg_controllen;
  for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(h), c)) {
    // A message cut short (its length, or the control data, ends before
    // the stamp does) holds none.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
        c->cmsg_len < CMSG_LEN(sizeof(timespec)) ||
        reinterpret_cast<const char *>(CMSG_DATA(c)) + sizeof(timespec) > end)
      continue;
    timespec t;
    memcpy(&t, CMSG_DATA(c), sizeof t);
    // A time before the epoch or out of range is no stamp the system writes.
    if (t.tv_sec <= 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
  }
  return 0;
}

uint64_t rx_stamp_wait_us(uint64_t stamp_ns, uint64_t clock_ns, uint64_t bound_us) {
  if (stamp_ns == 0 || stamp_ns >= clock_ns) return 0;
  return std::min((clock_ns - stamp_ns) / 1000, bound_us);
}

uint64_t rx_stamp_clock_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

int rx_stamp_enable(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

}  // namespace zsk
