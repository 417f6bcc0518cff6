#include "chunker.h"

#include <cstdlib>
#include <cstring>

#include "dgram.h"
#include "dpkt.h"
#include "log_prefix.h"
#include "oxplatform/oxassert.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxlog.h"
#include "stream.h"
#include "usr_ops.h"

namespace zsk {
namespace {

cnk_t *of(zsk_usr_ops_t *ops) {
  return static_cast<cnk_t *>(ops->object);
}

class Locked {
 public:
  explicit Locked(cnk_t *c) : c_(c) {
    if (ox_mutex_acquire(&c_->mutex) != 0) OX_ABORT("%schunk mutex", c_->log_prefix);
  }
  ~Locked() { ox_mutex_release(&c_->mutex); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  cnk_t *c_;
};

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

uint64_t blocks_per_chunk(uint64_t block_size, uint64_t chunk_size) {
  if (block_size == 0 || block_size >= chunk_size) return 1;
  return ceil_div(chunk_size, block_size);
}

// The block count of a chunk of len bytes. A chunk is never numbered beyond
// its p blocks, so a longer one would never complete.
uint64_t block_count(uint64_t len, uint64_t block_size, uint64_t per_chunk) {
  if (len == 0 || block_size == 0) return 1;
  const uint64_t n = ceil_div(len, block_size);
  return n < per_chunk ? n : per_chunk;
}

uint64_t chunk_of(const chunker_t *d, uint64_t block) {
  return block / d->per_chunk;
}
uint64_t index_of(const chunker_t *d, uint64_t block) {
  return block % d->per_chunk;
}
uint64_t first_of(const chunker_t *d, uint64_t chunk) {
  return chunk * d->per_chunk;
}

/* Trackers. */

uint64_t tracker_blocks(const tracker_t *t) {
  return t->blocks;
}

bool tracker_is_done(const tracker_t *t) {
  return t->ring.head >= t->blocks;
}

bool tracker_block_is_marked(const tracker_t *t, uint64_t index) {
  const ox_bitring_t *r = &t->ring;
  if (index >= t->blocks) return false;
  if (index < r->head) return true;
  if (index >= r->tail) return false;
  return ((r->bits[index / 64] >> (index % 64)) & 1) != 0;
}

// 0 when index is newly marked, 1 when it was, -1 beyond the chunk.
int tracker_mark(tracker_t *t, uint64_t index) {
  if (index >= tracker_blocks(t)) return -1;
  return ox_bitring_set(&t->ring, index);
}

// A tracker for chunk (copied) of len usable bytes; null without memory.
tracker_t *tracker_create(const cnk_chunk_t *chunk, uint64_t block_size, uint64_t len,
                          uint64_t per_chunk) {
  const uint64_t n = block_count(len, block_size, per_chunk);
  if (n > UINT32_MAX) return nullptr;
  const size_t words = OX_BITMAP_WORDS(static_cast<size_t>(n));
  auto *t = static_cast<tracker_t *>(calloc(1, sizeof(tracker_t) + words * sizeof(ox_bitmap_t)));
  if (t == nullptr) return nullptr;
  t->chunk = *chunk;
  t->block_size = block_size;
  t->data = len > 0 ? static_cast<uint8_t *>(chunk->buf->data) : nullptr;
  t->len = len;
  t->blocks = n;
  ox_bitring_init(&t->ring, t->bits(), static_cast<uint32_t>(n));
  return t;
}

// The bytes of block index of the chunk: false when the chunk has no such
// block; an empty slice for a chunk without bytes.
bool tracker_read(const tracker_t *t, uint64_t index, uint8_t **data, uint64_t *len) {
  if (index >= tracker_blocks(t)) return false;
  *data = nullptr;
  *len = 0;
  if (t->len == 0) return true;
  const uint64_t off = index * t->block_size;
  if (off >= t->len) return true;
  const uint64_t rest = t->len - off;
  *data = t->data + off;
  *len = rest < t->block_size ? rest : t->block_size;
  return true;
}

// Cuts the chunk to len bytes (never more than it has): its block count
// becomes that length's, and the provider's record says len. The ring keeps
// its size: marks past the new count no longer matter.
void tracker_truncate(tracker_t *t, uint64_t len) {
  if (len > t->len) len = t->len;
  t->blocks = block_count(len, t->block_size, t->blocks);
  t->len = len;
  if (t->chunk.buf != nullptr) t->chunk.buf->len = len;
}

/* Chains. */

tracker_t *find(chunker_t *d, uint64_t chunk) {
  for (tracker_t *t = d->buckets[chunk % CNK_BUCKETS]; t != nullptr; t = t->next) {
    if (t->chunk.chunk_no == chunk) return t;
  }
  return nullptr;
}

void link(chunker_t *d, tracker_t *t) {
  tracker_t *&head = d->buckets[t->chunk.chunk_no % CNK_BUCKETS];
  t->prev = nullptr;
  t->next = head;
  if (head != nullptr) head->prev = t;
  head = t;
  d->held++;
}

void unlink(chunker_t *d, tracker_t *t) {
  if (t->prev != nullptr) {
    t->prev->next = t->next;
  } else {
    d->buckets[t->chunk.chunk_no % CNK_BUCKETS] = t->next;
  }
  if (t->next != nullptr) t->next->prev = t->prev;
  t->next = t->prev = nullptr;
  d->held--;
}

// Unlinks t, gives its chunk back and frees it: put_chunk's result.
int give_back(chunker_t *d, tracker_t *t) {
  unlink(d, t);
  const int rc = d->provider->put_chunk(d->provider, &t->chunk);
  free(t);
  return rc;
}

// Gives back a chunk the transport is done with before it was complete: its
// length 0 tells the provider that nothing of it counts.
void give_back_empty(chunker_t *d, tracker_t *t) {
  tracker_truncate(t, 0);
  give_back(d, t);
}

// Gives back every chunk still held, empty, in no particular order.
void give_back_all_empty(chunker_t *d) {
  for (uint32_t i = 0; i < CNK_BUCKETS && d->held > 0; ++i) {
    while (d->buckets[i] != nullptr) give_back_empty(d, d->buckets[i]);
  }
}

// The usable length of a chunk the provider handed out: a buffer without
// bytes counts as none.
uint64_t chunk_len(const cnk_chunk_t *ch) {
  if (ch->buf == nullptr || ch->buf->data == nullptr) return 0;
  return ch->buf->len;
}

// Obtains chunk k from the provider and holds it: 0, OX_EEND (sending: the
// chunk is the last; held too), ZSK_USR_AGAIN (also for the provider's 16),
// ZSK_USR_NOMEM, OX_EINTERNAL1 (a transmit chunk longer than the chunk size),
// or the provider's failure.
int fetch(cnk_t *c, chunker_t *d, uint64_t k, bool sending, tracker_t **out) {
  cnk_chunk_t ch{};
  ch.chunk_no = k;
  const int rc = d->provider->get_chunk(d->provider, &ch);
  const bool last = sending && rc == OX_EEND;
  if (rc != 0 && !last) return rc == ZSK_USR_WINDOW ? ZSK_USR_AGAIN : rc;
  ch.chunk_no = k;
  uint64_t len = chunk_len(&ch);
  if (len > d->chunk_size) {
    if (sending) {
      // Blocks are numbered p to a chunk: the bytes past the chunk size could
      // never be sent, and dropping them would corrupt the stream.
      OX_LOG(1, "%schunk %lu holds %lu bytes, more than the chunk size %lu", c->log_prefix,
             static_cast<unsigned long>(k), static_cast<unsigned long>(len),
             static_cast<unsigned long>(d->chunk_size));
      ch.buf->len = 0;
      d->provider->put_chunk(d->provider, &ch);
      return OX_EINTERNAL1;
    }
    // A larger receive buffer is only filled up to the chunk size, and the
    // provider gets it back saying so.
    len = d->chunk_size;
    ch.buf->len = len;
  }
  tracker_t *t = tracker_create(&ch, d->block_size, len, d->per_chunk);
  if (t == nullptr) {
    OX_LOG(1, "%schunk %lu: no memory", c->log_prefix, static_cast<unsigned long>(k));
    if (ch.buf != nullptr) ch.buf->len = 0;
    d->provider->put_chunk(d->provider, &ch);
    return ZSK_USR_NOMEM;
  }
  link(d, t);
  *out = t;
  return last ? OX_EEND : 0;
}

void chunker_init(chunker_t *d, uint32_t block_size, uint64_t window_bytes) {
  cnk_provider_t *p = d->provider;
  memset(d, 0, sizeof *d);
  d->provider = p;
  d->block_size = block_size;
  const uint64_t s = p != nullptr ? p->chunk_size : 0;
  d->chunk_size = s > block_size ? s : block_size;
  d->per_chunk = blocks_per_chunk(d->block_size, d->chunk_size);
  d->last_block = UINT64_MAX;
  const uint64_t w = window_bytes / (block_size != 0 ? block_size : 1);
  d->window_blocks = w != 0 ? w : 1;
  d->ready = 1;
}

// Gives back every chunk still held, with length 0, in chunk order from the
// one holding pos, then anything else left; then clears the direction,
// provider included.
void chunker_fini(chunker_t *d) {
  if (d->provider != nullptr && d->ready != 0) {
    for (uint64_t k = chunk_of(d, d->pos); k < d->chunks_fetched && d->held > 0; ++k) {
      if (tracker_t *t = find(d, k)) give_back_empty(d, t);
    }
    give_back_all_empty(d);
  }
  memset(d, 0, sizeof *d);
}

const char *how_name(int how) {
  return how == 0 ? "RD" : how == 1 ? "WR" : "RDWR";
}

bool is_final(const cmn_dg_t *dg) {
  return cmn_dg_len(dg) > 0 && data_is_final(dg->start[0]);
}

}  // namespace

int cnk_init(cnk_t *c, zsk_usr_ops_t *ops, cnk_provider_t *tx, cnk_provider_t *rx,
             const char *log_prefix) {
  memset(c, 0, sizeof *c);
  c->log_prefix = pfx(log_prefix);
  c->tx.provider = tx;
  c->rx.provider = rx;
  const int rc = ox_mutex_init(&c->mutex);
  if (rc != 0) return rc;
  ops->periodic = nullptr;
  ops->tx_update = cnk_tx_update;
  ops->tx_read = cnk_tx_read;
  ops->rx_have = cnk_rx_have;
  ops->rx_claim = cnk_rx_claim;
  ops->rx_write = cnk_rx_write;
  ops->rx_batch = cnk_rx_batch;
  ops->shutdown = cnk_shutdown;
  ops->stop = cnk_stop;
  ops->timeout = nullptr;
  ops->fini = cnk_fini;
  ops->setopt = cnk_setopt;
  ops->rx_window_end = cnk_rx_window_end;
  ops->object = c;
  // A provider's data appears without a call into the socket: nothing wakes
  // a resting sender, which asks again at every batch instead.
  ops->flags |= ZSK_USR_POLLED;
  return 0;
}

int cnk_init_opt(cnk_t *c, zsk_usr_ops_t *ops, const uint8_t value[16], const char *log_prefix) {
  cnk_provider_t *p[2];
  static_assert(sizeof p == 16, "the option holds two provider pointers");
  memcpy(p, value, sizeof p);
  return cnk_init(c, ops, p[0], p[1], log_prefix);
}

void cnk_setopt(zsk_usr_ops_t *ops, int type, const uint32_t *value, zeltsk_socket_t *sock) {
  (void)sock;
  cnk_t *c = of(ops);
  if (value == nullptr) return;
  Locked lock(c);
  chunker_t *d = nullptr;
  if (type == ZSK_USR_OPT_OUT_BLOCK && (c->flags & CNK_TX_DONE) == 0) d = &c->tx;
  if (type == ZSK_USR_OPT_IN_BLOCK && (c->flags & CNK_RX_DONE) == 0) d = &c->rx;
  if (d == nullptr) return;
  // A direction that starts again gives back what it held first.
  cnk_provider_t *p = d->provider;
  chunker_fini(d);
  d->provider = p;
  chunker_init(d, *value, ZSK_WIN_CEILING);
}

int cnk_tx_read(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block) {
  cnk_t *c = of(ops);
  Locked lock(c);
  chunker_t *d = &c->tx;
  if (d->ready == 0) return ZSK_USR_AGAIN;
  // After a write shutdown the stream ends just past the data obtained.
  if ((c->shut & CNK_SHUT_WR) != 0 && block == d->limit) return OX_EEND;
  // Without a provider nothing is sent: block 0 is the empty last block.
  if (d->provider == nullptr) return block == 0 ? OX_EEND : OX_ENOXFER;
  // An acknowledged chunk went back to its provider, and nothing lies past
  // the last block: a request for either (the peer names the blocks) finds
  // nothing to send.
  if (block < d->pos || block > d->last_block) return OX_ENOXFER;
  const uint64_t k = chunk_of(d, block);
  tracker_t *t = find(d, k);
  if (t == nullptr) {
    // The sender takes new blocks in order, so a chunk not held is the next
    // one; any other was given back or lies beyond what was ever sent.
    if (k != d->chunks_fetched) return OX_ENOXFER;
    if (d->provider->chunk_size == 0)
      d->provider->chunk_size = static_cast<uint32_t>(d->chunk_size);
    const int rc = fetch(c, d, k, true, &t);
    if (rc != 0 && rc != OX_EEND) return rc;
    const uint64_t last = first_of(d, k) + tracker_blocks(t) - 1;
    if (rc == OX_EEND && last < d->last_block) d->last_block = last;
    d->chunks_fetched = k + 1;
    d->limit = first_of(d, k) + tracker_blocks(t);
    if (block > d->last_block) return OX_ENOXFER;
  }
  uint8_t *data = nullptr;
  uint64_t len = 0;
  if (!tracker_read(t, index_of(d, block), &data, &len)) {
    OX_LOG(1, "%schunk %lu holds %lu of %lu blocks: block %lu cannot be sent", c->log_prefix,
           static_cast<unsigned long>(k), static_cast<unsigned long>(tracker_blocks(t)),
           static_cast<unsigned long>(d->per_chunk), static_cast<unsigned long>(block));
    return OX_EINTERNAL1;
  }
  if (cmn_dg_append(dg, data, static_cast<size_t>(len)) != 0) return OX_EBUFFER;
  return block == d->last_block ? OX_EEND : 0;
}

void cnk_tx_update(zsk_usr_ops_t *ops, const uint64_t range[2]) {
  cnk_t *c = of(ops);
  Locked lock(c);
  chunker_t *d = &c->tx;
  uint64_t a = range[0];
  if (d->ready == 0 || d->provider == nullptr || a == 0 || a == UINT64_MAX || a <= d->pos) return;
  // The peer cannot acknowledge more than the blocks obtained and the empty
  // last block right behind them; a larger claim must not walk chunks that
  // were never fetched.
  if (a > d->limit + 1) a = d->limit + 1;
  if (a <= d->pos) return;
  const uint64_t ka = chunk_of(d, a);
  for (uint64_t k = chunk_of(d, d->pos); k < ka; ++k) {
    if (tracker_t *t = find(d, k)) give_back(d, t);
  }
  tracker_t *t = find(d, ka);
  if (t != nullptr && index_of(d, a) >= tracker_blocks(t)) give_back(d, t);
  d->pos = a;
}

int cnk_rx_have(zsk_usr_ops_t *ops, uint64_t block) {
  cnk_t *c = of(ops);
  Locked lock(c);
  chunker_t *d = &c->rx;
  if (block < d->pos) return 1;
  if (d->ready == 0) return 0;
  const tracker_t *t = find(d, chunk_of(d, block));
  return t != nullptr && tracker_block_is_marked(t, index_of(d, block)) ? 1 : 0;
}

uint64_t cnk_rx_window_end(zsk_usr_ops_t *ops) {
  cnk_t *c = of(ops);
  Locked lock(c);
  const chunker_t *d = &c->rx;
  // The bound of cnk_rx_claim: the receiver enters no missing block the claim
  // would refuse, so a far block number from the peer costs nothing.
  if (d->ready == 0) return 0;
  return d->pos + d->window_blocks;
}

int cnk_rx_claim(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block) {
  cnk_t *c = of(ops);
  Locked lock(c);
  chunker_t *d = &c->rx;
  if (d->ready == 0) return ZSK_USR_AGAIN;
  // Below pos, and past a known last block, there is nothing to store.
  if ((c->shut & CNK_SHUT_RD) != 0 || block < d->pos || block > d->last_block) return ZSK_USR_HAVE;
  if (d->provider == nullptr) {
    // Without a provider only an empty stream can be taken: its one empty
    // block 0.
    if (block == 0) {
      dg->copy_dst = nullptr;
      dg->copy_room = 0;
      return 0;
    }
    OX_LOG(1, "%sdata block %lu arrived without a receive provider", c->log_prefix,
           static_cast<unsigned long>(block));
    return OX_EINTERNAL1;
  }
  // The block number is the peer's: how far the receiver fetches ahead is
  // bounded like the byte stream's unread data.
  if (block - d->pos >= d->window_blocks) return ZSK_USR_WINDOW;
  const uint64_t k = chunk_of(d, block);
  while (d->chunks_fetched <= k) {
    tracker_t *t;
    const int rc = fetch(c, d, d->chunks_fetched, false, &t);
    if (rc != 0) return rc;
    d->chunks_fetched++;
  }
  const uint64_t index = index_of(d, block);
  const tracker_t *t = find(d, k);
  uint8_t *data = nullptr;
  uint64_t len = 0;
  if (t == nullptr || !tracker_read(t, index, &data, &len)) {
    // The chunk is gone or too short although the stream goes on: the
    // provider handed out less than the chunk size.
    OX_LOG(1, "%sreceive chunk %lu has no room for block %lu", c->log_prefix,
           static_cast<unsigned long>(k), static_cast<unsigned long>(block));
    return OX_EINTERNAL1;
  }
  if (tracker_block_is_marked(t, index)) return ZSK_USR_HAVE;
  const uint64_t payload = dg->payload != nullptr && dg->payload <= dg->data_end
                               ? static_cast<uint64_t>(dg->data_end - dg->payload)
                               : 0;
  // A payload larger than its place (a peer's oversized block, or a chunk
  // shorter than the chunk size) would be cut without a trace.
  if (payload > len) {
    OX_LOG(1, "%sblock %lu of %lu bytes does not fit its %lu bytes in chunk %lu", c->log_prefix,
           static_cast<unsigned long>(block), static_cast<unsigned long>(payload),
           static_cast<unsigned long>(len), static_cast<unsigned long>(k));
    return OX_EINTERNAL1;
  }
  // Every block but the stream's last fills its place. A shorter one shows a
  // peer that does not cut its data into chunks of this end's size (a byte
  // stream cuts its blocks at the writes): stored, it would leave a hole of
  // bytes nobody sent in the chunk.
  if (payload < len && !is_final(dg)) {
    OX_LOG(1,
           "%sblock %lu of %lu bytes leaves %lu bytes of its place in chunk %lu empty: the "
           "peer does not send chunks of %lu bytes",
           c->log_prefix, static_cast<unsigned long>(block), static_cast<unsigned long>(payload),
           static_cast<unsigned long>(len - payload), static_cast<unsigned long>(k),
           static_cast<unsigned long>(d->chunk_size));
    return OX_EINTERNAL1;
  }
  dg->copy_dst = data;
  dg->copy_room = static_cast<uint32_t>(len);
  return 0;
}

void cnk_rx_write(zsk_usr_ops_t *ops, cmn_dg_t *dg, uint64_t block, zsk_rx_report_t *out) {
  cnk_t *c = of(ops);
  Locked lock(c);
  chunker_t *d = &c->rx;
  out->progress = 0;
  out->delivered = 0;
  if (d->ready != 0 && (c->shut & CNK_SHUT_RD) == 0 && block >= d->pos) {
    const uint64_t before = d->pos;
    if (d->provider == nullptr) {
      if (block == 0 && is_final(dg)) {
        d->last_block = 0;
        d->pos = 1;
      }
    } else if (tracker_t *t = find(d, chunk_of(d, block));
               t != nullptr && tracker_mark(t, index_of(d, block)) >= 0) {
      // Only a claimed block gets here: its chunk is held and it lies within
      // the chunk's blocks.
      const uint64_t index = index_of(d, block);
      if (is_final(dg) && block < d->last_block) d->last_block = block;
      if (block == d->last_block) {
        uint8_t *data = nullptr;
        uint64_t len = 0;
        tracker_read(t, index, &data, &len);
        const uint64_t room = dg->copy_room < len ? dg->copy_room : len;
        tracker_truncate(t, index * d->block_size + room);
      }
      bool failed = false;
      if (block == d->pos) {
        // Advance in order, giving back every chunk that is now complete.
        while (t != nullptr) {
          const uint64_t k = t->chunk.chunk_no;
          const uint64_t head = t->ring.head < tracker_blocks(t) ? t->ring.head : tracker_blocks(t);
          d->pos = first_of(d, k) + head;
          if (!tracker_is_done(t)) break;
          const int rc = give_back(d, t);
          if (rc != 0) {
            // The provider's trouble is its own: the stream goes on, so that
            // blocks already here are not stranded behind this chunk.
            OX_LOG(2, "%sput_chunk of chunk %lu failed (%d)", c->log_prefix,
                   static_cast<unsigned long>(k), rc);
            failed = true;
          }
          out->progress = 1;
          t = find(d, k + 1);
        }
      }
      if (before <= d->last_block && d->pos > d->last_block) {
        // Every block of the stream has arrived. Chunks still held lie past
        // its end (the peer sent blocks beyond its last one): they go back
        // empty first, so that nothing follows the end.
        give_back_all_empty(d);
        if (!failed) d->provider->put_chunk(d->provider, nullptr);
      }
    }
  }
  out->delivered_head = d->pos;
  out->bytes_read = 0;
  out->bytes_received = 0;
}

void cnk_rx_batch(zsk_usr_ops_t *ops) {
  (void)ops;
}

void cnk_shutdown(zsk_usr_ops_t *ops, int how) {
  cnk_t *c = of(ops);
  Locked lock(c);
  if (how < 0 || how > 2) return;
  const uint32_t shut = c->shut | static_cast<uint32_t>(how + 1);
  if (shut != c->shut) OX_LOG(4, "%sshutdown %s", c->log_prefix, how_name(how));
  c->shut = shut;
}

void cnk_stop(zsk_usr_ops_t *ops, int how) {
  cnk_t *c = of(ops);
  Locked lock(c);
  if ((how == 1 || how == 2) && (c->flags & CNK_TX_DONE) == 0) {
    chunker_fini(&c->tx);
    c->flags |= CNK_TX_DONE;
  }
  if ((how == 0 || how == 2) && (c->flags & CNK_RX_DONE) == 0) {
    chunker_fini(&c->rx);
    c->flags |= CNK_RX_DONE;
  }
}

void cnk_fini(zsk_usr_ops_t *ops) {
  cnk_stop(ops, 2);
  ox_mutex_destroy(&of(ops)->mutex);
}

}  // namespace zsk
