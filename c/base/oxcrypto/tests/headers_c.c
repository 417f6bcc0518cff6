/* The crypto header compiles as C; this translation unit is built by the C
 * compiler. */
#include "oxcrypto/oxcrypto.h"

#include <stddef.h>

int oxcrypto_headers_c_probe(void);

int oxcrypto_headers_c_probe(void) {
  unsigned char b[4] = {1, 2, 3, 4};
  oxcrypto_secure_zero(b, sizeof b);
  return b[0] + b[3] + (aes_encrypt_gcm(b, b, b, b, 0, NULL) == 22 ? 1 : 0);
}
