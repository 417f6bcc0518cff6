// Decodes peer-supplied base64url text (the text form of option sets) into
// buffers of every interesting size, and checks that whatever decodes also
// encodes back to the same characters.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how short of the needed capacity the buffer is.
  size_t short_by = data[0] % 4;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t n = size - 1;
  size_t need = 3 * (n / 4 + (n % 4 >= 2 ? 1 : 0));
  size_t cap = need > short_by ? need - short_by : 0;
  // An exact-size heap buffer, so any write past cap is caught.
  std::vector<uint8_t> out(cap);
  size_t len = SIZE_MAX;
  int rc = ox_str_base64url_to_buf(text, n, cap ? out.data() : nullptr, cap, &len);
  if (rc == 0) {
    if (len > cap) abort();
    // A single trailing character carries no byte and is dropped, and the
    // spare bits of the last character are not checked: compare only the
    // characters that whole bytes determine.
    size_t chars = n % 4 == 1 ? n - 1 : n;
    if (chars == 0) return 0;
    std::vector<char> again(ox_str_base64url_rqlen(len));
    if (ox_str_buf_to_base64url(out.data(), len, again.data(), again.size()) != 0) abort();
    if (strlen(again.data()) != chars) abort();
    if (memcmp(again.data(), text, chars - 1) != 0) abort();
  } else if (rc != EINVAL && rc != OX_EBUFFER) {
    abort();
  }
  return 0;
}
