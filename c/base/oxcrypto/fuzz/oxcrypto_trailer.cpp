// Encrypted-file records of any bytes: the trailer walk, the external-key
// header, key-slot changes and buffer-mode decryption stay inside their
// buffers, always end, and deliver no more than the true size. The first
// byte picks the form; the external-key service hands back a fixed key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxcrypto/oxcrypto_file.h"

namespace {

// base64 of sixteen 0x11 bytes.
constexpr char kKeyText[] = "EREREREREREREREREREREQ==";

int Unwrap(void *, const char *, char *key, uint64_t key_size, char *rewrapped,
           uint64_t rewrapped_size) {
  std::memcpy(key, kKeyText, key_size < sizeof kKeyText ? key_size : sizeof kKeyText);
  key[key_size - 1] = '\0';
  rewrapped[0] = 'r';
  rewrapped[1] = '\0';
  (void)rewrapped_size;
  return 0;
}

// Drains buffer mode, feeding input in pieces; the output is exactly 200
// bytes so a write past it is caught.
void Drain(oxcrypto_state_t *s, const uint8_t *in, size_t n) {
  std::vector<uint8_t> out(200);
  uint64_t total = 0;
  size_t at = 0;
  for (int i = 0; i < 4096; ++i) {
    const size_t piece = n - at < 333 ? n - at : 333;
    uint64_t got = 0;
    if (oxcrypto_buf_decrypt_some(s, in + at, piece, out.data(), out.size(), &got) != 0) return;
    if (got > out.size()) abort();
    total += got;
    at += piece;
    if (got == 0 && piece == 0) break;
  }
  if (total > s->true_size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::vector<uint8_t> buf(data + 1, data + size);
  const uint64_t len = buf.size();

  uint64_t trailer = 0, true_size = 0;
  if (oxcrypto_get_blob_size(buf.data(), len, &trailer, &true_size) == 0 && trailer > len) abort();

  oxcrypto_state_t *s = oxcrypto_file_decrypt_init();
  if (s == nullptr) return 0;
  if (mode == 0) {
    // The held tail alone, or streamed over by the same bytes from the start.
    if (oxcrypto_buf_decrypt_open("", nullptr, buf.data(), len, s) == 0)
      Drain(s, buf.data(), data[size - 1] & 1 ? len : 0);
  } else if (mode == 1) {
    ox_ear_byok_t byok{};
    byok.enabled = 1;
    byok.unwrap = Unwrap;
    if (oxcrypto_buf_decrypt_open(nullptr, &byok, buf.data(), len, s) == 0) {
      if (byok.blob_len >= sizeof byok.blob) abort();
      // Whatever follows the header record is the ciphertext.
      const uint64_t head =
          122 + byok.blob_len + (std::memcmp(buf.data(), "EarMagic", 8) == 0 ? 24 : 0);
      if (head <= len) Drain(s, buf.data() + head, len - head);
    }
  } else {
    std::vector<uint8_t> copy(buf);
    copy.resize(len + 40);
    uint64_t n = len;
    oxcrypto_file_change_protection("", "new", data[size - 1] & 1, copy.data(), copy.size(), &n);
    if (n > copy.size()) abort();
  }
  oxcrypto_file_decrypt_close(&s);
  return 0;
}
