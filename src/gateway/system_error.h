#pragma once

#include <string>

#include <boost/system/system_error.hpp>

namespace zelt_io::gateway {

// A system error named after the step that failed. Its text is exactly
// "<step>: <message>", without the category and source location that
// boost::system::system_error appends, followed by " (<context>)" when a
// context is given: what the step worked on (a file and the key that names
// it, a bridge's listening address), so that the operator knows what to fix.
class StepError : public boost::system::system_error {
 public:
  StepError(const boost::system::error_code &ec, const std::string &step,
            const std::string &context = {})
      : boost::system::system_error(ec, step),
        text_(step + ": " + ec.message() + (context.empty() ? "" : " (" + context + ")")) {}
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Throws StepError when `ec` reports a failure.
inline void ThrowOnError(const boost::system::error_code &ec, const char *step,
                         const std::string &context = {}) {
  if (ec) throw StepError(ec, step, context);
}

}  // namespace zelt_io::gateway
