/* Argument checks and the abort path for programmer errors. */
#ifndef OXPLATFORM_OXASSERT_H
#define OXPLATFORM_OXASSERT_H

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

/* g_ox_asserts_active switches the base library's argument checks: while it is
 * non-zero (the default) a failed check answers EINVAL; while it is 0 the failure is
 * only counted in g_ox_asserts_skipped and the call goes on. */
extern int g_ox_asserts_active;
/* g_ox_asserts_skipped counts the failed checks that were let through. */
extern int g_ox_asserts_skipped;

/* Judges one argument check: 0 when ok is non-zero; otherwise EINVAL while checks
 * are active, or 0 after counting the failure while they are not. */
int ox_assert_arg(int ok);

/* Returns EINVAL from the enclosing function when cond fails and checks are active. */
// clang-format off
#define OX_ASSERT_ARG(cond)                       \
  do {                                            \
    if (ox_assert_arg((cond) ? 1 : 0) != 0) {     \
      return EINVAL;                              \
    }                                             \
  } while (0)
// clang-format on

/* Logs "<file>:<line>: <message>" at level 0 (and on standard error when no log
 * sink is installed), flushes the log and aborts the process. */
void ox_abort_at(const char *file, int line, const char *fmt, ...)
    __attribute__((noreturn, format(printf, 3, 4)));

/* Aborts for a broken invariant or a misused lock, naming the source line. */
#define OX_ABORT(...) ox_abort_at(__FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
