// Helpers shared by the option-store units.
#pragma once

#include <sys/socket.h>

#include <cstdarg>

#include "log_prefix.h"
#include "opts.h"

namespace zsk {

inline const char *pfx(const zeltsk_opts_t *o) {
  return pfx(o != nullptr ? o->prefix : nullptr);
}

// Records a refusal in err (null: logged only) with the session code of
// EINVAL; the record's system error number becomes EINVAL when it was 0.
void opts_fail(zelt_error_t *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zsk

namespace zsk {

// Writes the parts shared by proposal and offer, in order: the version texts,
// the operating system and the UUID (tags 46, 64, 45, 2).
void opts_write_head(zeltsk_opts_t *o, zelt_tlv_t *set);
// Writes the security tags 33, 36, 37 and 38 from the store's parameters.
void opts_write_sec(zeltsk_opts_t *o, zelt_tlv_t *set);
// Writes the rate, cap and virtual-link tags and tag 31; with_targets writes
// tags 17 and 97 even when option 7 is not set.
void opts_write_rates(zeltsk_opts_t *o, zelt_tlv_t *set, bool with_targets);

}  // namespace zsk
