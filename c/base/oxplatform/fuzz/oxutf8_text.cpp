// Texts of any bytes through validation, repair, conversion and shortening:
// validation and the well-formed prefix agree, a repaired text is valid and
// fits its buffer, valid text survives UTF-16 and back, and a shortened text
// is valid and no wider than asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxplatform/oxutf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t width = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *s = text.c_str();
  const size_t len = std::strlen(s);

  const int valid = ox_utf8_is_valid(s, len);
  if ((valid == 1) != (ox_utf8_well_formed_length(s, len) == len)) abort();

  // An exact-size heap buffer, so any write past it is caught.
  std::vector<char> out(width + 1);
  size_t n = out.size();
  const int rc = ox_utf8_replace_invalid_sequence(out.data(), s, &n, nullptr, 0);
  if (n >= out.size() || out[n] != '\0' || !ox_utf8_is_valid(out.data(), n)) abort();
  if (rc == 0 && (!valid || std::strcmp(out.data(), s) != 0)) abort();

  size_t need = 0;
  if (ox_utf8_to_utf16(s, 0, nullptr, &need) == 34) {
    if (!valid) abort();
    std::vector<uint16_t> units(need / 2);
    size_t room = need;
    if (ox_utf8_to_utf16(s, 0, units.data(), &room) != 0) abort();
    size_t back_need = 0;
    if (ox_utf16_to_utf8(units.data(), 0, nullptr, &back_need) != 34) abort();
    std::vector<char> back(back_need);
    if (ox_utf16_to_utf8(units.data(), 0, back.data(), &back_need) != 0) abort();
    if (std::strcmp(back.data(), s) != 0) abort();
  } else if (valid) {
    abort();
  }

  for (int mode = -1; mode <= 1; ++mode) {
    char *shorter = ox_utf8_compress_string_with_ellipsis(s, nullptr, width, mode);
    if (shorter == nullptr) continue;
    if (!ox_utf8_is_valid(shorter, std::strlen(shorter))) abort();
    if (ox_utf8_charlength(shorter) > width) abort();
    std::free(shorter);
  }
  return 0;
}
