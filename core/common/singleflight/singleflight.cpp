#include "core/common/singleflight/singleflight.h"

#include <boost/stacktrace.hpp>

#include <sstream>

namespace veltrane::singleflight {

namespace {
std::string TextOf(const std::exception_ptr& value) {
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace

PanicError::PanicError(std::exception_ptr value, std::string stack)
    : value_(std::move(value)), stack_(std::move(stack)), text_(TextOf(value_) + "\n\n" + stack_) {}

std::exception_ptr PanicError::Unwrap() const {
  try {
    std::rethrow_exception(value_);
  } catch (const std::exception&) {
    return value_;
  } catch (...) {
    return nullptr;
  }
}

PanicError NewPanicError(std::exception_ptr value) {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string stack = os.str();
  // The first line is this function's own frame.
  auto nl = stack.find('\n');
  stack = nl == std::string::npos ? std::string() : stack.substr(nl + 1);
  return PanicError(std::move(value), std::move(stack));
}

}  // namespace veltrane::singleflight
