/* The session error header compiles as C, on its own and with the base
 * library's headers; this translation unit is built by the C compiler. */
#include "oxrptr/zelt_errno.h"
#include "oxplatform/oxassert.h"
#include "oxplatform/oxbtrace.h"
#include "oxplatform/oxerrno.h"
#include "oxplatform/oxhash_table.h"
#include "oxplatform/oxlog.h"
#include "oxplatform/oxstring.h"

int oxrptr_headers_c_probe(void);

int oxrptr_headers_c_probe(void) {
  zelt_error_t r = {0};
  r.log_prefix = "c:";
  zelt_error(&r, 30, "from C %d", 1);
  return r.code;
}
