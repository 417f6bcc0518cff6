#pragma once

#include <string>

#include <boost/system/system_error.hpp>

namespace zelt_io::gateway {

// A system error named after the step that failed. Its text is exactly
// "<step>: <message>", without the category and source location that
// boost::system::system_error appends.
class StepError : public boost::system::system_error {
 public:
  StepError(const boost::system::error_code &ec, const std::string &step)
      : boost::system::system_error(ec, step), text_(step + ": " + ec.message()) {}
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Throws StepError when `ec` reports a failure.
inline void ThrowOnError(const boost::system::error_code &ec, const char *step) {
  if (ec) throw StepError(ec, step);
}

}  // namespace zelt_io::gateway
