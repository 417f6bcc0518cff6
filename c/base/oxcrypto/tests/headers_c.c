/* The crypto headers compile as C, together; this translation unit is built by the C
 * compiler. */
#include "oxcrypto/oxcrypto.h"
#include "oxcrypto/oxcrypto_file.h"

#include <stddef.h>

int oxcrypto_headers_c_probe(void);

int oxcrypto_headers_c_probe(void) {
  unsigned char b[4] = {1, 2, 3, 4};
  oxcrypto_secure_zero(b, sizeof b);
  if (oxcrypto_method_for_hash(0) != &oxcrypto_hash_methods[1] || ox_ear_byok_is_enabled(NULL))
    return -1;
  return b[0] + b[3] + (aes_encrypt_gcm(b, b, b, b, 0, NULL) == 22 ? 1 : 0);
}
