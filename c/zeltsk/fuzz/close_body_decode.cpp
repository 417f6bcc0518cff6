// The close body decoder: the input is a received close or close-ack.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "close_body.h"
#include "oxplatform/oxlog.h"

using namespace zsk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ox_log_set_level(-1);
  // An exact-size copy, so that any read past the body is caught.
  std::vector<uint8_t> body(data, data + size);
  uint8_t kind = 0;
  uint32_t seq = 0;
  zsk_close_stats_t st{};
  if (close_body_decode(body.data(), body.size(), &kind, &seq, &st) != 0) {
    if (size >= CLOSE_BODY_LEN && (data[0] == 0x46 || data[0] == 0x47)) abort();
    return 0;
  }
  close_stats_log("1:", "PEER", &st);
  // Every field is read: writing them back gives the same body, apart from
  // the two bytes that are always written as zero.
  uint8_t out[CLOSE_BODY_LEN];
  if (close_body_encode(kind, data[1], seq, &st, out, sizeof out) != CLOSE_BODY_LEN) abort();
  if (out[2] != 0 || out[3] != 0) abort();
  if (memcmp(out, data, 2) != 0 || memcmp(out + 4, data + 4, CLOSE_BODY_LEN - 4) != 0) abort();
  return 0;
}
