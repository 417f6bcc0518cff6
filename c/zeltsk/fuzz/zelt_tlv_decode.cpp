// Decodes fuzzed bytes as an option set, then runs every typed reader over
// every tag, the dump of every entry and a raw and base64url re-encoding.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "zeltsk/zelt_tlv.h"

namespace {

void Ignore(void *, uint16_t, unsigned, uint16_t, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelt_tlv_t *s = nullptr;
  // Empty input goes in as null with size 0; bytes that don't decode end the run here.
  if (zelt_tlv_create(&s, "F:", size ? data : nullptr, size) != 0) return 0;
  for (unsigned tag = 0; tag <= 192; ++tag) {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    char text[40];
    uint8_t bin[64];
    // Set afresh for each tag, because the binary reader takes it by pointer and may change it.
    size_t n = sizeof bin;
    sockaddr_storage ss;
    // Results are ignored: a tag may well be absent, and what counts is that no reader crashes or
    // overruns its buffer.
    switch (zelt_tag_type(tag)) {
      case ZELT_TLV_T_U8:
        zelt_tlv_read_8_(s, tag, &u8);
        break;
      case ZELT_TLV_T_U16:
        zelt_tlv_read_16_(s, tag, &u16);
        break;
      case ZELT_TLV_T_U32:
        zelt_tlv_read_32_(s, tag, &u32);
        break;
      case ZELT_TLV_T_U64:
        zelt_tlv_read_64_(s, tag, &u64);
        break;
      case ZELT_TLV_T_STR:
        zelt_tlv_read_str_(s, tag, text, sizeof text);
        zelt_tlv_str_(s, tag);
        break;
      case ZELT_TLV_T_BIN:
        zelt_tlv_read_(s, tag, bin, &n);
        break;
      case ZELT_TLV_T_ADDR4:
      case ZELT_TLV_T_ADDR6:
        zelt_tlv_read_sockaddr_(s, tag, &ss);
        break;
      default:
        zelt_tlv_find_tag(s, tag, nullptr);
        break;
    }
  }
  // Starts null and is handed back on each call, so the search resumes after the last match; the
  // loop ends only if every call moves on.
  zelt_tlv_entry_t *it = nullptr;
  while (zelt_tlv_find_tag(s, 2, &it)) {
  }
  zelt_tlv_scan(s, Ignore, nullptr);
  for (int enc : {ZELT_TLV_ENC_RAW, ZELT_TLV_ENC_BASE64URL}) {
    // Sized to exactly what the library asks for, so under AddressSanitizer an encoder that writes
    // past its own estimate is caught.
    std::vector<uint8_t> out(zelt_tlv_encode_rqsz(s, enc));
    size_t n = out.size();
    zelt_tlv_encode(s, enc, out.data(), &n);
  }
  zelt_tlv_dispose(&s);
  return 0;
}
