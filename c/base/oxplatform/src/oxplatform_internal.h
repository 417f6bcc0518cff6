// Internals of the platform unit that tests reach directly.
#ifndef OXPLATFORM_SRC_OXPLATFORM_INTERNAL_H
#define OXPLATFORM_SRC_OXPLATFORM_INTERNAL_H

#include "oxplatform/oxplatform.h"

namespace oxp {

// Splits a locale name into language, territory and code set; the result of
// ox_platform_getlocale for that name.
int split_locale(const char *name, ox_platform_locale_t *loc);

// How many starts of the platform layer are not yet matched by a stop.
int platform_init_count();

// The stored user-name normalisation level.
int normalize_level();

}  // namespace oxp

#endif
