#include "tx_buf.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mem_budget.h"

namespace zsk {
namespace {

// The idle buffers of the process, a stack with the one freed last on top
// (its bytes the likeliest to be still cached).
struct idle_t {
  std::mutex mutex;
  tx_buf_t *slot[TX_BUF_IDLE_SLOTS];
  unsigned n = 0;
  // bytes is the footprint of the idle buffers.
  uint64_t bytes = 0;
  // low is the lowest height since the last trim: the buffers below it have
  // stayed idle all the while.
  unsigned low = 0;
  std::atomic<bool> any{false};
};

// Never destroyed: the library's threads may free buffers until the very
// end of the process.
idle_t &idle() {
  static idle_t *const i = new idle_t;
  return *i;
}

// Takes an idle buffer with room for len and at most a quarter more, or null.
tx_buf_t *take_idle(int32_t len) {
  if (len < TX_BUF_KEEP_LEAST) return nullptr;
  idle_t &i = idle();
  const std::lock_guard<std::mutex> hold(i.mutex);
  for (unsigned k = i.n; k-- > 0;) {
    tx_buf_t *b = i.slot[k];
    if (b->cap < len || b->cap - len > len / 4) continue;
    std::copy(i.slot + k + 1, i.slot + i.n, i.slot + k);
    --i.n;
    i.bytes -= b->footprint();
    i.low = std::min(i.low, k);
    i.any.store(i.n > 0, std::memory_order_relaxed);
    return b;
  }
  return nullptr;
}

// Keeps b idle when there is room: true when kept.
bool keep_idle(tx_buf_t *b) {
  if (b->cap < TX_BUF_KEEP_LEAST) return false;
  idle_t &i = idle();
  const std::lock_guard<std::mutex> hold(i.mutex);
  if (i.n == TX_BUF_IDLE_SLOTS || i.bytes + b->footprint() > TX_BUF_IDLE_MOST) return false;
  i.slot[i.n++] = b;
  i.bytes += b->footprint();
  i.any.store(true, std::memory_order_relaxed);
  return true;
}

// The last holder of a charged transmit buffer frees it.
void release_tx_buf(cmn_dg_lend_t *lend) {
  auto *b = reinterpret_cast<tx_buf_t *>(lend);
  zsk_mem_release(b->footprint());
  tx_buf_free(b);
}

}  // namespace

tx_buf_t *tx_buf_alloc(const void *src, int32_t len, uint64_t first, uint32_t block_size) {
  if (len < 0) return nullptr;
  tx_buf_t *b = take_idle(len);
  if (b == nullptr) {
    void *mem = malloc(sizeof(tx_buf_t) + static_cast<size_t>(len));
    if (mem == nullptr) return nullptr;
    b = new (mem) tx_buf_t{};
    b->cap = len;
  }
  b->lend.refs.store(1, std::memory_order_relaxed);
  b->lend.release = release_tx_buf;
  b->first = first;
  b->last = len > 0 && block_size > 0 ? first + static_cast<uint64_t>(len - 1) / block_size : first;
  b->len = len;
  if (len > 0) memcpy(b->data(), src, static_cast<size_t>(len));
  return b;
}

void tx_buf_free(tx_buf_t *b) {
  if (b == nullptr || keep_idle(b)) return;
  b->~tx_buf_t();
  free(b);
}

uint64_t tx_buf_trim() {
  idle_t &i = idle();
  tx_buf_t *drop[TX_BUF_IDLE_SLOTS];
  unsigned k = 0;
  {
    const std::lock_guard<std::mutex> hold(i.mutex);
    k = i.low;
    std::copy(i.slot, i.slot + k, drop);
    std::copy(i.slot + k, i.slot + i.n, i.slot);
    i.n -= k;
    for (unsigned j = 0; j < k; ++j) i.bytes -= drop[j]->footprint();
    i.low = i.n;
    i.any.store(i.n > 0, std::memory_order_relaxed);
  }
  uint64_t freed = 0;
  for (unsigned j = 0; j < k; ++j) {
    freed += drop[j]->footprint();
    drop[j]->~tx_buf_t();
    free(drop[j]);
  }
  return freed;
}

bool tx_buf_idle() {
  return idle().any.load(std::memory_order_relaxed);
}

}  // namespace zsk
