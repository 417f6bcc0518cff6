// Chunk mode under peer-chosen block numbers, payload lengths and final
// flags, acknowledgements, shutdowns and stops, with providers whose chunks
// are exactly as long as they say (so a slice outside a chunk is caught) and
// sometimes shorter or longer than the chunk size. Every chunk obtained goes
// back exactly once, the receiving side's in order and before its one end
// call.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "chunker.h"
#include "dgram.h"
#include "dpkt.h"
#include "oxplatform/oxlog.h"
#include "pkt.h"
#include "sock.h"
#include "usr_ops.h"

using namespace zsk;

namespace {

struct In {
  const uint8_t *p;
  size_t n;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n > 0 ? *p : 0);
      if (n > 0) ++p, --n;
    }
    return v;
  }
};

struct Provider : cnk_provider_t {
  In *in;
  bool sending;
  std::map<uint64_t, std::vector<uint8_t>> mem;
  std::map<uint64_t, cnk_buf_t> bufs;
  std::map<uint64_t, int> out;  // chunks handed out and not given back
  int64_t last_put = -1;
  bool ended = false;

  static int Get(cnk_provider_t *cp, cnk_chunk_t *ch) {
    auto *p = static_cast<Provider *>(cp);
    const uint64_t k = ch->chunk_no;
    if (p->out.count(k) != 0) abort();  // obtained twice while held
    const uint64_t pick = p->in->take(1);
    if (pick < 8) return static_cast<int>(pick % 3 == 0 ? CNK_EAGAIN : pick % 3 == 1 ? EBUSY : 5);
    // Mostly the chunk size; sometimes shorter, longer, empty or absent.
    uint64_t len = p->chunk_size;
    if (pick < 40) len = p->in->take(2) % (2 * uint64_t{p->chunk_size} + 2);
    if (pick < 48) {
      ch->buf = nullptr;
    } else {
      p->mem[k].assign(len, static_cast<uint8_t>(k));
      p->bufs[k] = {p->mem[k].data(), len};
      ch->buf = &p->bufs[k];
    }
    p->out[k] = 1;
    return p->sending && pick >= 240 ? CNK_EEND : 0;
  }
  static int Put(cnk_provider_t *cp, const cnk_chunk_t *ch) {
    auto *p = static_cast<Provider *>(cp);
    if (p->ended) abort();  // nothing after the end
    if (ch == nullptr) {
      if (p->sending) abort();
      p->ended = true;
      return 0;
    }
    if (p->out.erase(ch->chunk_no) != 1) abort();  // given back twice
    if (ch->buf != nullptr && ch->buf->len > p->mem[ch->chunk_no].size()) abort();
    if (!p->sending && ch->buf != nullptr && ch->buf->len > 0) {
      if (static_cast<int64_t>(ch->chunk_no) <= p->last_put) abort();  // out of order
      p->last_put = static_cast<int64_t>(ch->chunk_no);
    }
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ox_log_set_level(-1);
  In in{data, size};
  const uint32_t B = static_cast<uint32_t>(512 + in.take(2) % 1537);
  const uint32_t S = static_cast<uint32_t>(in.take(2) % 8192);
  Provider tx{}, rx{};
  for (Provider *p : {&tx, &rx}) {
    p->in = &in;
    p->chunk_size = S;
    p->get_chunk = &Provider::Get;
    p->put_chunk = &Provider::Put;
  }
  tx.sending = true;
  auto sock = std::make_unique<zeltsk_socket_t>();
  auto c = std::make_unique<cnk_t>();
  zsk_usr_ops_t ops{};
  if (cnk_init(c.get(), &ops, &tx, &rx, "1:") != 0) return 0;
  ops.setopt(&ops, ZSK_USR_OPT_OUT_BLOCK, &B, sock.get());
  ops.setopt(&ops, ZSK_USR_OPT_IN_BLOCK, &B, sock.get());
  uint64_t head = 0, acked = 0;
  while (in.n > 0) {
    const uint64_t op = in.take(1);
    // Mostly near the receiver's or sender's position, sometimes far beyond
    // any window (nearer blocks would only make the providers hand out
    // memory up to the window's bound).
    const uint64_t near = in.take(2) % 4096;
    const uint64_t block = op & 0x80 ? in.take(8) | uint64_t{1} << 40 : near;
    switch (op % 6) {
      case 0: {  // a data packet, as the receiver handles it
        const size_t len = static_cast<size_t>(in.take(2) % (B + 64));
        const bool final = in.take(1) & 1;
        const uint64_t b = op & 0x80 ? block : head + near;
        cmn_dg_t *dg = cmn_dg_alloc(sock.get(), PROTOCOL_DATA, static_cast<uint32_t>(len + 64));
        const data_hdr_t h{static_cast<uint8_t>(final ? PROTOCOL_DATA_FINAL : PROTOCOL_DATA), 0,
                           static_cast<uint32_t>(b), 0};
        data_hdr_write(dg, &h);
        std::vector<uint8_t> payload(len, 0xA5);
        cmn_dg_append(dg, payload.data(), len);
        dg->copy_dst = nullptr;
        dg->copy_room = 0;
        if (ops.rx_claim(&ops, dg, b) == 0) {
          uint32_t n = 0;
          if (dg->copy_dst != nullptr && len > 0) {
            n = static_cast<uint32_t>(len < dg->copy_room ? len : dg->copy_room);
            memcpy(dg->copy_dst, payload.data(), n);
          }
          dg->copy_room = n;
          zsk_rx_report_t rep{};
          ops.rx_write(&ops, dg, b, &rep);
          if (rep.delivered != 0 || rep.delivered_head < head) abort();
          head = rep.delivered_head;
        }
        cmn_dg_free(dg);
        break;
      }
      case 1:
        ops.rx_have(&ops, op & 0x80 ? block : head + near);
        break;
      case 2: {  // the sender's read, into a datagram that may be too small
        cmn_dg_t *dg = cmn_dg_alloc(sock.get(), PROTOCOL_DATA, static_cast<uint32_t>(in.take(2)));
        ops.tx_read(&ops, dg, op & 0x80 ? block : acked + near);
        cmn_dg_free(dg);
        break;
      }
      case 3: {
        const uint64_t a = op & 0x80 ? block : acked + near;
        const uint64_t range[2] = {a, a};
        ops.tx_update(&ops, range);
        if (a > acked && a < UINT64_MAX) acked = a;
        break;
      }
      case 4:
        ops.shutdown(&ops, static_cast<int>(near % 4));
        break;
      case 5:
        if (near % 16 == 0) ops.stop(&ops, static_cast<int>(near % 3));
        break;
    }
  }
  ops.fini(&ops);
  if (!tx.out.empty() || !rx.out.empty()) abort();  // a chunk never came back
  return 0;
}
