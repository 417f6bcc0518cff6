/* The public headers of the base library compile as C, all together; this
 * translation unit is built by the C compiler. */
#include "oxplatform/oxassert.h"
#include "oxplatform/oxbtrace.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxhash_table.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"
#include "oxplatform/oxstrutil.h"
#include "oxplatform/oxutf8.h"

#include <stdlib.h>

int oxplatform_headers_c_probe(void);

/* Calls through a few declarations so that C sees their real types. */
int oxplatform_headers_c_probe(void) {
  char buf[8];
  uint64_t off = 0;
  ox_hash_table_t *set = ox_hash_set_alloc(4, ox_str_hash, ox_str_cmp, ox_str_dup, free);
  int added = 0;
  ox_hash_set_insert(set, "k", &added);
  ox_hash_table_free(set);
  if (ox_str_multito(buf, sizeof buf, &off, "a", "b") != 0 || off != 2) return -1;
  if (ox_log_get_level() < OX_LOG_OFF || g_ox_asserts_active < 0) return -1;
  if (ox_utf8_is_valid("a", 1) != 1 || ox_str_ahtoll("0x10") != 16) return -1;
  return added + (OX_EBUFFER == 28677 ? 1 : 0);
}
