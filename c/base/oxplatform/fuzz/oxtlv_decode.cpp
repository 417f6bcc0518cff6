// Feeds arbitrary bytes to every TLV reader. Each pass must stay inside the
// input, make progress on every accepted entry, and end; entries that read
// back are written again and must decode to the same type and value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxplatform/oxtlv.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void component_pass(std::vector<uint8_t> &buf) {
  ox_tlv_t t;
  ox_tlv_init(&t, buf.data(), buf.size());
  uint16_t type, len;
  uint8_t field[3];
  for (;;) {
    const uint64_t before = t.offset;
    if (ox_tlv_read_hdr(&t, &type, &len) != 0) break;
    check(t.entry_end <= buf.size());
    // Field sizes taken from the type make the reader ask for more, fewer or
    // exactly as many bytes as the entry holds.
    for (int i = 0; i < 4; ++i) {
      int rc = ox_tlv_extract(&t, field, (type + i) % 4);
      check(t.offset <= t.entry_end);
      if (rc) break;
    }
    if (ox_tlv_read_end(&t) != 0) break;
    check(t.offset > before);
  }
  check(t.offset <= buf.size());
}

void readp_pass(std::vector<uint8_t> &buf) {
  ox_tlv_t t;
  ox_tlv_init(&t, buf.data(), buf.size());
  std::vector<uint8_t> out(buf.size() * 2 + 8);
  ox_tlv_t w;
  ox_tlv_init(&w, out.data(), out.size());
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> entries;
  for (;;) {
    uint16_t ptype = 0, plen = 0, type = 0, len = 0;
    const uint8_t *pv = nullptr, *v = nullptr;
    const uint64_t before = t.offset;
    int peek = ox_tlv_peek2(&t, &ptype, &plen, &pv);
    if (ox_tlv_readp(&t, &type, &len, &v) != 0) break;
    check(peek == 0 && ptype == type && plen == len && pv == v);
    check(v >= buf.data() && v + len <= buf.data() + buf.size());
    check(t.offset > before && t.offset <= buf.size());
    entries.emplace_back(type, std::vector<uint8_t>(v, v + len));
    check(ox_tlv_write(&w, type, "fuzz", len, v) == 0);
  }
  ox_tlv_t r;
  ox_tlv_init(&r, out.data(), w.offset);
  for (const auto &[type, value] : entries) {
    std::vector<uint8_t> got(value.size());
    uint16_t t2, l2;
    check(ox_tlv_peek(&r, &t2, &l2) == 0 && t2 == type && l2 == value.size());
    check(ox_tlv_read(&r, got.data(), got.size()) == 0 && got == value);
  }
  check(r.offset == w.offset);
}

void skip_pass(std::vector<uint8_t> &buf) {
  ox_tlv_t t;
  ox_tlv_init(&t, buf.data(), buf.size());
  uint64_t before = 0;
  while (ox_tlv_skip(&t) == 0) {
    check(t.offset > before && t.offset <= buf.size());
    before = t.offset;
  }
  uint8_t dst[4];
  ox_tlv_init(&t, buf.data(), buf.size());
  while (ox_tlv_read(&t, dst, buf.empty() ? 0 : buf[0] % 5) == 0) {
  }
  check(t.offset <= buf.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly sized heap copy lets the sanitizer see any read past the end.
  std::vector<uint8_t> buf(data, data + size);
  component_pass(buf);
  readp_pass(buf);
  skip_pass(buf);
  return 0;
}
