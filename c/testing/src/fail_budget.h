// The countdown shared by the failure injections: per thread, armed with a
// number of calls to let through, after which every call fails until it is
// disarmed.
#pragma once

namespace ztest {

struct FailBudget {
  // allowed is the number of calls still let through; -1 when not armed.
  int allowed = -1;
  // refused counts the calls failed since it was armed.
  int refused = 0;

  void Arm(int after) {
    allowed = after < 0 ? 0 : after;
    refused = 0;
  }
  void Disarm() { allowed = -1; }
  // Whether this call fails.
  bool Refuse() {
    if (allowed < 0) return false;
    if (allowed > 0) {
      --allowed;
      return false;
    }
    ++refused;
    return true;
  }
};

}  // namespace ztest
