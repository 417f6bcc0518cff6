// Test support: an in-memory datagram wire that stands in for the system calls
// of transport managers. Sockets keep their real UDP descriptors (bound and
// connected by the kernel, which gives every endpoint a real address), but
// datagrams move through this wire on a clock the test sets: a script decides
// per datagram whether it is dropped, duplicated or delayed (and so
// reordered), and a path MTU drops what is too large. A datagram read is
// stamped with the tick it arrived, as the system stamps arrivals. The
// managers' readiness sets are kept here too: a wait reports the members a
// datagram is due for.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "dgram_io.h"
#include "tx_wire.h"

namespace zelt_testing {

// One datagram on the wire.
struct WirePacket {
  sockaddr_storage from;
  sockaddr_storage to;
  std::vector<uint8_t> bytes;
  // at is the tick at which it arrives.
  uint64_t at;
  // kind is the first byte (0 for an empty datagram).
  uint8_t kind() const { return bytes.empty() ? 0 : bytes[0]; }
};

// What happens to one datagram: copies 0 drops it, 2 duplicates it; delay is
// added to the wire's base delay.
struct Verdict {
  int copies = 1;
  uint64_t delay = 0;
};

class Wire {
 public:
  using Script = std::function<Verdict(const WirePacket &)>;

  // now is the wire's clock; the test advances it.
  uint64_t now = 0;
  // delay is the one-way delay of every datagram in ticks.
  uint64_t delay = 5;
  // mtu is the largest IP packet that passes (payload plus 28 or 48 bytes of
  // headers); 0: no limit.
  size_t mtu = 0;
  // script decides per datagram; empty: every datagram passes once.
  Script script;
  // edit, when set, changes each datagram after it was recorded and before
  // the script sees it: what a path or a peer of another kind would have
  // made of what the endpoint sent.
  std::function<void(WirePacket *)> edit;
  // sent records every datagram handed to the wire, before the script, while
  // record is set (bulk transfers turn it off).
  std::vector<WirePacket> sent;
  bool record = true;

  // coalesce makes the wire hand a descriptor that asked for it (the I/O
  // table's gro) runs of datagrams of one sender and one size (the last may
  // be shorter) as one message, as the system does; false refuses the
  // asking, as a system without receive offload does.
  bool coalesce = true;
  // runs counts the coalesced messages handed out; short_runs those whose
  // last datagram was shorter than the others.
  size_t runs = 0;
  size_t short_runs = 0;

  // stamp makes the wire stamp every message on a descriptor that asked for
  // it (the I/O table's stamp) with the time its datagram arrived, as the
  // system does, on the wire's clock; false refuses the asking, as a system
  // that stamps nothing does.
  bool stamp = true;

  // flood, while set, stands for other senders flooding the address it
  // names: every read of a descriptor bound there comes back full, the
  // datagrams due followed by empty ones of theirs (each from a port of
  // 127.0.0.2), as when a flood keeps its queue from ever being found empty.
  // flooded counts them.
  std::optional<sockaddr_storage> flood;
  size_t flooded = 0;

  zsk::zsk_dgram_io_t io() {
    return zsk::zsk_dgram_io_t{&Watch, &Wait,   &Recv, &Send, this, zsk::TX_WIRE_MAX_SEGMENTS,
                               &Gro,   nullptr, &Stamp};
  }

  // Calls of the I/O table, counted for tests that check what the managers
  // look at: watch calls, and receive calls per descriptor.
  size_t watch_calls = 0;
  std::map<int, size_t> recv_calls;

  static bool SameAddr(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
      const auto &x = reinterpret_cast<const sockaddr_in &>(a);
      const auto &y = reinterpret_cast<const sockaddr_in &>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
      const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
      const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
      return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    return false;
  }

  // Datagrams still on the wire.
  size_t InFlight() const { return queue_.size(); }

  // Puts a datagram that no endpoint sent on the wire (a forged one, say):
  // it arrives after the base delay, from p.from to p.to.
  void Inject(WirePacket p) {
    p.at = now + delay;
    Enqueue(p);
  }

 private:
  std::list<WirePacket> queue_;

  // Inserts p after every packet that arrives no later: found from the back,
  // where a new packet usually goes.
  void Enqueue(const WirePacket &p) {
    auto pos = queue_.end();
    while (pos != queue_.begin() && std::prev(pos)->at > p.at) --pos;
    queue_.insert(pos, p);
  }

  static sockaddr_storage Name(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return a;
  }
  static bool Peer(int fd, sockaddr_storage *a) {
    *a = sockaddr_storage{};
    socklen_t n = sizeof *a;
    return getpeername(fd, reinterpret_cast<sockaddr *>(a), &n) == 0;
  }

  // The addresses of one descriptor, looked up once per call.
  struct Ends {
    sockaddr_storage name;
    sockaddr_storage peer;
    bool connected;
    explicit Ends(int fd) : name(Name(fd)), connected(Peer(fd, &peer)) {}
  };

  // True when p may be read now on the descriptor with ends e. The queue is
  // ordered by arrival, so nothing after a packet still on its way is due.
  bool Readable(const Ends &e, const WirePacket &p) const {
    if (p.at > now || !SameAddr(e.name, p.to)) return false;
    return !e.connected || SameAddr(e.peer, p.from);
  }

  // The members of every readiness set, by (set, descriptor).
  std::map<std::pair<int, int>, void *> members_;
  // The descriptors that asked for coalesced runs, and for arrival stamps.
  std::set<int> gro_;
  std::set<int> stamped_;

  static int Gro(void *ctx, int fd) {
    auto *w = static_cast<Wire *>(ctx);
    if (!w->coalesce) {
      errno = ENOPROTOOPT;
      return -1;
    }
    w->gro_.insert(fd);
    return 0;
  }

  static int Stamp(void *ctx, int fd) {
    auto *w = static_cast<Wire *>(ctx);
    if (!w->stamp) {
      errno = ENOPROTOOPT;
      return -1;
    }
    w->stamped_.insert(fd);
    return 0;
  }

  // Writes h's control data as the system does: the segment size of a
  // coalesced message (seg 0: none) and, when stamped, the arrival stamp of
  // tick at. Control data without room for them is cut (MSG_CTRUNC).
  static void PutControl(msghdr &h, size_t seg, bool stamped, uint64_t at) {
    const size_t need =
        (seg != 0 ? CMSG_SPACE(sizeof(int)) : 0) + (stamped ? CMSG_SPACE(sizeof(timespec)) : 0);
    if (need == 0 || h.msg_control == nullptr || h.msg_controllen < need) {
      if (need != 0) h.msg_flags |= MSG_CTRUNC;
      h.msg_controllen = 0;
      return;
    }
    memset(h.msg_control, 0, need);
    h.msg_controllen = need;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    if (seg != 0) {
      c->cmsg_level = IPPROTO_UDP;  // SOL_UDP
      c->cmsg_type = 104;           // UDP_GRO
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int size = static_cast<int>(seg);
      memcpy(CMSG_DATA(c), &size, sizeof size);
      c = CMSG_NXTHDR(&h, c);
    }
    if (stamped) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_TIMESTAMPNS;
      c->cmsg_len = CMSG_LEN(sizeof(timespec));
      const timespec t{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000 * 1'000'000)};
      memcpy(CMSG_DATA(c), &t, sizeof t);
    }
  }

  static int Watch(void *ctx, int set, int op, int fd, void *key) {
    auto *w = static_cast<Wire *>(ctx);
    ++w->watch_calls;
    if (op == EPOLL_CTL_ADD) {
      w->members_[{set, fd}] = key;
    } else if (w->members_.erase({set, fd}) == 0) {
      errno = ENOENT;
      return -1;
    }
    return 0;
  }

  // True when the descriptor with ends e is flooded.
  bool Flooded(const Ends &e) const { return flood && SameAddr(e.name, *flood); }

  // Level-triggered, as the manager asks of the system: a member with a
  // datagram due (or flooded) is reported at every wait until the datagram
  // is read.
  static int Wait(void *ctx, int set, void **keys, unsigned max, int) {
    auto *w = static_cast<Wire *>(ctx);
    if (!w->flood && (w->queue_.empty() || w->queue_.front().at > w->now)) return 0;
    unsigned ready = 0;
    for (auto it = w->members_.lower_bound({set, INT32_MIN});
         it != w->members_.end() && it->first.first == set && ready < max; ++it) {
      const Ends e(it->first.second);
      if (w->Flooded(e)) {
        keys[ready++] = it->second;
        continue;
      }
      for (const WirePacket &p : w->queue_) {
        if (p.at > w->now) break;
        if (w->Readable(e, p)) {
          keys[ready++] = it->second;
          break;
        }
      }
    }
    return static_cast<int>(ready);
  }

  static int Recv(void *ctx, int fd, mmsghdr *msgs, unsigned n, uint64_t *clock_ns) {
    auto *w = static_cast<Wire *>(ctx);
    ++w->recv_calls[fd];
    unsigned got = 0;
    const Ends e(fd);
    const bool runs = w->gro_.count(fd) != 0;
    const bool stamped = w->stamped_.count(fd) != 0;
    *clock_ns = w->now * 1'000'000;
    for (auto it = w->queue_.begin(); it != w->queue_.end() && got < n;) {
      if (it->at > w->now) break;
      if (!w->Readable(e, *it)) {
        ++it;
        continue;
      }
      // The run: the datagrams due for this descriptor from the same sender
      // that follow, while they have the first one's size (the last of a run
      // may be shorter).
      std::vector<std::list<WirePacket>::iterator> run{it};
      std::vector<uint8_t> all = it->bytes;
      const size_t seg = it->bytes.size();
      for (auto nx = std::next(it); runs && seg != 0 && nx != w->queue_.end() && nx->at <= w->now &&
                                    run.size() < zsk::TX_WIRE_MAX_SEGMENTS;
           ++nx) {
        if (!w->Readable(e, *nx)) continue;
        if (!SameAddr(nx->from, it->from) || nx->bytes.size() > seg || nx->bytes.empty() ||
            all.size() + nx->bytes.size() > 65535)
          break;
        run.push_back(nx);
        all.insert(all.end(), nx->bytes.begin(), nx->bytes.end());
        if (nx->bytes.size() < seg) break;
      }
      msghdr &h = msgs[got].msg_hdr;
      // Scattered over the pieces like the system does.
      size_t len = 0;
      for (size_t k = 0; k < h.msg_iovlen && len < all.size(); ++k) {
        const size_t part = std::min(h.msg_iov[k].iov_len, all.size() - len);
        memcpy(h.msg_iov[k].iov_base, all.data() + len, part);
        len += part;
      }
      h.msg_flags = all.size() > len ? MSG_TRUNC : 0;
      // A run shares the stamp of its first datagram, as the system's does.
      PutControl(h, run.size() > 1 ? seg : 0, stamped, it->at);
      if (run.size() > 1) {
        ++w->runs;
        if (run.back()->bytes.size() < seg) ++w->short_runs;
      }
      if (h.msg_name != nullptr) {
        memcpy(h.msg_name, &it->from, std::min<size_t>(h.msg_namelen, sizeof it->from));
        h.msg_namelen = it->from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      }
      msgs[got].msg_len = static_cast<unsigned>(len);
      ++got;
      auto after = std::next(run.back());
      for (auto r : run) w->queue_.erase(r);
      it = after;
    }
    for (; w->Flooded(e) && got < n; ++got, ++w->flooded) {
      msghdr &h = msgs[got].msg_hdr;
      h.msg_flags = 0;
      PutControl(h, 0, stamped, w->now);
      if (h.msg_name != nullptr) {
        auto *from = static_cast<sockaddr_in *>(h.msg_name);
        *from = sockaddr_in{};
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = htonl(0x7F000002);
        from->sin_port = htons(static_cast<uint16_t>(1024 + w->flooded % 60000));
        h.msg_namelen = sizeof(sockaddr_in);
      }
      msgs[got].msg_len = 0;
    }
    if (got == 0) {
      errno = EAGAIN;
      return -1;
    }
    return static_cast<int>(got);
  }

  static int Send(void *ctx, int fd, mmsghdr *msgs, unsigned n) {
    auto *w = static_cast<Wire *>(ctx);
    for (unsigned i = 0; i < n; ++i) {
      const msghdr &h = msgs[i].msg_hdr;
      WirePacket p;
      p.from = Name(fd);
      if (h.msg_name != nullptr) {
        p.to = sockaddr_storage{};
        memcpy(&p.to, h.msg_name, std::min<size_t>(h.msg_namelen, sizeof p.to));
      } else if (!Peer(fd, &p.to)) {
        errno = EDESTADDRREQ;
        return i == 0 ? -1 : static_cast<int>(i);
      }
      // The pieces are gathered, and a message with a segment size is cut
      // into datagrams of that size (the last may be shorter), as the
      // system does.
      std::vector<uint8_t> all;
      for (size_t k = 0; k < h.msg_iovlen; ++k) {
        const auto *b = static_cast<const uint8_t *>(h.msg_iov[k].iov_base);
        all.insert(all.end(), b, b + h.msg_iov[k].iov_len);
      }
      msgs[i].msg_len = static_cast<unsigned>(all.size());
      const size_t seg = zsk::tx_wire_segment_size(&h);
      for (size_t at = 0; at < all.size() || at == 0; at += seg != 0 ? seg : all.size()) {
        const size_t len = seg != 0 ? std::min(seg, all.size() - at) : all.size();
        p.bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + len));
        p.at = w->now + w->delay;
        if (w->record) w->sent.push_back(p);
        if (w->edit) w->edit(&p);
        const size_t overhead = p.to.ss_family == AF_INET6 ? 48 : 28;
        if (w->mtu != 0 && p.bytes.size() + overhead > w->mtu) continue;
        const Verdict v = w->script ? w->script(p) : Verdict{};
        p.at += v.delay;
        for (int c = 0; c < v.copies; ++c) w->Enqueue(p);
        if (all.empty()) break;
      }
    }
    return static_cast<int>(n);
  }
};

}  // namespace zelt_testing
