// Constructors of the modules that are not built yet: the factory knows every
// type and algorithm, and asking for one of these yields no module.
#include "rate_modules.h"

namespace zrc {

zelt_rate_module_t *zelt_create_rm_vlink_delay(const char *, uint16_t, rtt_estimator_t *,
                                               zelt_rate_stats_t *, void *,
                                               const zelt_rate_params_t *, const ox_timeval_t *) {
  return nullptr;
}

zelt_rate_module_t *zelt_create_rm_io_generic(const char *, uint16_t, rtt_estimator_t *, void *,
                                              const zelt_rate_params_t *, const ox_timeval_t *) {
  return nullptr;
}

}  // namespace zrc
