#include "zelt_testing/thread_fail.h"

#include <pthread.h>

#include <cerrno>

#include "fail_budget.h"

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);
}

namespace {

thread_local ztest::FailBudget t_budget;

}  // namespace

extern "C" {

// EAGAIN is what the system answers when it has no room for another thread.
int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
  return t_budget.Refuse() ? EAGAIN : __real_pthread_create(thread, attr, start, arg);
}

}  // extern "C"

namespace ztest {

FailThreads::FailThreads(int after) {
  t_budget.Arm(after);
}

FailThreads::~FailThreads() {
  t_budget.Disarm();
}

int FailThreads::refused() const {
  return t_budget.refused;
}

}  // namespace ztest
