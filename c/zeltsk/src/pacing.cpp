#include "pacing.h"

namespace zsk {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kBitsUs = 8'000'000;  // bits per byte x microseconds per second

uint32_t clamp32(u128 v) {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// a x b / c in 128 bits, clamped to 32; a zero divisor counts as 1.
uint32_t muldiv32(uint64_t a, uint64_t b, uint64_t c) {
  return clamp32(static_cast<u128>(a) * b / (c != 0 ? c : 1));
}

}  // namespace

uint64_t tx_ipd_const(uint64_t pkt_size) {
  const u128 v = static_cast<u128>(pkt_size) * kBitsUs;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

tx_batch_t tx_batch_calc(uint64_t pkt_size, uint64_t rate, bool disable_batching,
                         uint32_t batch_sz_opt) {
  const uint64_t ipd = tx_ipd_const(pkt_size);
  // Without a packet size there is nothing to pace: one packet at a time.
  if (ipd == 0) return {1, 0};
  if (disable_batching) return {1, muldiv32(1, ipd, rate)};
  if (batch_sz_opt != 0) return {batch_sz_opt, muldiv32(batch_sz_opt, ipd, rate)};
  const uint64_t q = ipd / (rate != 0 ? rate : 1);
  if (q >= TX_BATCH_US) return {1, clamp32(q)};
  // Below TX_BATCH_US per packet the batch holds at least one packet.
  const uint32_t size = muldiv32(rate, TX_BATCH_US, ipd);
  return {size, muldiv32(ipd, size, rate)};
}

bool tx_batch_due(int64_t elapsed_us, uint32_t sleep_left) {
  return elapsed_us < 0 || elapsed_us > sleep_left || sleep_left - elapsed_us < TX_EARLY_US;
}

void tx_pace_step(tx_pace_t *p, int64_t elapsed_us, uint32_t period_us) {
  const uint64_t e = elapsed_us < 0 ? 0 : static_cast<uint64_t>(elapsed_us);
  if (e < p->sleep_left) {
    p->sleep_left = clamp32(static_cast<u128>(p->sleep_left) + period_us - e);
  } else {
    const uint64_t over = e - p->sleep_left;
    if (period_us > over) {
      p->sleep_left = static_cast<uint32_t>(period_us - over);
    } else {
      const u128 debt = static_cast<u128>(p->debt) + over - period_us;
      const u128 cap = static_cast<u128>(TX_DEBT_PERIODS) * period_us;
      p->debt = clamp32(debt < cap ? debt : cap);
      p->sleep_left = 0;
      return;
    }
  }
  // Repay the debt from the sleep just granted.
  if (p->debt > 0 && p->sleep_left >= p->debt) {
    p->sleep_left -= p->debt;
    p->debt = 0;
  } else if (p->sleep_left < p->debt) {
    p->debt -= p->sleep_left;
    p->sleep_left = 0;
  }
}

uint32_t tx_rearm_delay_ms(int64_t elapsed_us, uint32_t sleep_left) {
  if (elapsed_us < 0 || elapsed_us > sleep_left) return 1;
  const uint64_t ms = (uint64_t{sleep_left} + 100 - static_cast<uint64_t>(elapsed_us)) / 1000;
  return ms < 1 ? 1 : static_cast<uint32_t>(ms);
}

rx_poll_t rx_calc_rex_poll_int(uint32_t in_block_size, uint64_t target) {
  const uint64_t c = uint64_t{in_block_size} * kBitsUs;
  const uint64_t t = target != 0 ? target : 1;
  if (c / t > RX_POLL_US) return {clamp32(c / t), 1};
  // The quotient above rounds down, so a block may take a little more than
  // 10 ms here; one entry per round is still requested then.
  const uint32_t budget = muldiv32(t, RX_POLL_US, c);
  return {RX_POLL_US, budget < 1 ? 1 : budget < RX_REX_MAX_ENTRIES ? budget : RX_REX_MAX_ENTRIES};
}

uint32_t rx_rex_budget(uint64_t elapsed_us, uint64_t rate, uint32_t in_block_size) {
  if (in_block_size == 0) return 0;
  return muldiv32(elapsed_us, rate, uint64_t{in_block_size} * kBitsUs);
}

}  // namespace zsk
