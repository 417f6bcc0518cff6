// One transfer over the scripted wire through a bottleneck: a link of a given
// rate, one-way delay and random loss with a drop-tail queue of one
// bandwidth-delay product, in simulated time on one thread. Prints the sender's
// and the receiver's rates every second and the goodput at the end. Run by
// hand; it is not a test.
//
//   zsk_wirepath [rate_mbps=100] [rtt_ms=100] [loss_pct=1] [megabytes=100] [target_mbps]
//
// target_mbps sets the transport's target rate on both ends (the default,
// 5 Gbit/s, when left out), to show how the rate control behaves when it is
// told the path's rate.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <sys/ioctl.h>

#include "mgr.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "sock.h"
#include "zelt_testing/addr.h"
#include "zelt_testing/wire.h"

using namespace zsk;
using zelt_testing::Verdict;
using zelt_testing::WirePacket;

namespace {

// A bottleneck in each direction: packets queue behind each other at the
// link's rate; one that would wait longer than the queue holds is dropped.
struct Link {
  double rate_bps;
  double queue_us;
  double loss;
  std::mt19937 rng{7};
  double next_free_us[2] = {0, 0};

  Verdict Pass(int dir, const WirePacket &p, uint64_t now_ms) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return Verdict{0, 0};
    const double now_us = static_cast<double>(now_ms) * 1000.0;
    const double start = std::max(now_us, next_free_us[dir]);
    if (start - now_us > queue_us) return Verdict{0, 0};
    const double bits = (static_cast<double>(p.bytes.size()) + 28.0) * 8.0;
    next_free_us[dir] = start + bits / rate_bps * 1e6;
    return Verdict{1, static_cast<uint64_t>(std::ceil((next_free_us[dir] - now_us) / 1000.0))};
  }
};

zeltsk_mgr_t *Manager(zelt_testing::Wire *w, uint64_t now) {
  zeltsk_mgr_t *m = zeltsk_mgr_create();
  m->io = w->io();
  mgr_set_now(m, now);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  const double rate_mbps = argc > 1 ? atof(argv[1]) : 100;
  const double rtt_ms = argc > 2 ? atof(argv[2]) : 100;
  const double loss_pct = argc > 3 ? atof(argv[3]) : 1;
  const size_t megabytes = argc > 4 ? static_cast<size_t>(atol(argv[4])) : 100;
  const uint64_t target = argc > 5 ? static_cast<uint64_t>(atof(argv[5]) * 1e6) : 0;
  ox_log_set_level(2);

  zelt_testing::Wire wire;
  wire.record = false;
  wire.delay = static_cast<uint64_t>(rtt_ms / 2);
  const uint64_t t0 = mgr_clock() + 1000;
  wire.now = t0;
  zeltsk_mgr_t *cli = Manager(&wire, t0);
  zeltsk_mgr_t *srv = Manager(&wire, t0);
  auto step = [&] {
    ++wire.now;
    zsk_mgr_tx_step(cli, wire.now);
    zsk_mgr_tx_step(srv, wire.now);
    zsk_mgr_rx_step(cli, wire.now);
    zsk_mgr_rx_step(srv, wire.now);
  };

  zeltsk_socket_t *l = zeltsk_create(srv);
  zeltsk_socket_t *c = zeltsk_create(cli);
  for (zeltsk_socket_t *s : {l, c}) {
    if (target != 0) zeltsk_setopt(s, ZELTSK_LEVEL, 7, &target, sizeof target);
  }
  sockaddr_storage a = ztest::V4("127.0.0.1", 0);
  zeltsk_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in));
  zeltsk_listen(l);
  zeltsk_getname_sas(l, &a);
  int nb = 1;
  zeltsk_ioctl(c, FIONBIO, &nb);
  zeltsk_connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_in));
  while (l->accept_q.count == 0 && wire.now - t0 < 20000) step();
  zeltsk_socket_t *k = zeltsk_accept(l, nullptr, nullptr);
  if (k == nullptr) {
    fprintf(stderr, "no connection\n");
    return 1;
  }
  sockaddr_storage client{};
  zeltsk_getname_sas(c, &client);

  // The path's properties apply from here on, as on a real long path.
  Link link{rate_mbps * 1e6, rtt_ms * 1000.0, loss_pct / 100.0};
  wire.script = [&](const WirePacket &p) {
    return link.Pass(zelt_testing::Wire::SameAddr(p.from, client) ? 0 : 1, p, wire.now);
  };

  const size_t total = megabytes << 20;
  std::vector<uint8_t> chunk(1 << 20, 0x5A), buf(1 << 20);
  size_t sent = 0, got = 0, got_at_second = 0;
  bool shut = false, eof = false;
  const uint64_t start = wire.now;
  uint64_t first_byte = 0, next_report = start + 1000;
  while (!eof && wire.now - start < 600000) {
    while (sent < total) {
      const int n = static_cast<int>(std::min(chunk.size(), total - sent));
      const int64_t r = zeltsk_write(c, chunk.data(), n);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    if (sent == total && !shut) shut = zeltsk_shutdown(c, 1) == 0;
    for (;;) {
      const int64_t r = zeltsk_read(k, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        if (got == 0) first_byte = wire.now;
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) eof = true;
      break;
    }
    if (wire.now >= next_report) {
      SockLock lc(c);
      SockLock lk(k);
      printf(
          "t=%5.1fs goodput %6.2f Mbit/s  sender rate %7.2f Mbit/s  granted %7.2f Mbit/s  "
          "rex %" PRIu64 "/%" PRIu64 " pkts\n",
          static_cast<double>(wire.now - start) / 1000.0,
          static_cast<double>(got - got_at_second) * 8 / 1e6, static_cast<double>(c->tx.rate) / 1e6,
          static_cast<double>(k->rx.current_rate) / 1e6, c->tx_stats.blk_rex, c->tx_stats.blk_tot);
      got_at_second = got;
      next_report += 1000;
    }
    step();
  }
  const double secs = static_cast<double>(wire.now - first_byte) / 1000.0;
  printf(
      "%.0f Mbit/s, %.0f ms RTT, %.2f %% loss: %zu bytes in %.2f s (first byte to end of "
      "stream): goodput %.2f Mbit/s\n",
      rate_mbps, rtt_ms, loss_pct, got, secs, static_cast<double>(got) * 8 / secs / 1e6);
  wire.script = nullptr;
  zeltsk_close(c);
  zeltsk_close(k);
  zeltsk_close(l);
  for (int i = 0; i < 10000; ++i) step();
  zeltsk_mgr_dispose(&cli);
  zeltsk_mgr_dispose(&srv);
  return got == total ? 0 : 1;
}
