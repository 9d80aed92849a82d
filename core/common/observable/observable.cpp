#include "core/common/observable/observable.h"

namespace veltrane::observable {

const Error& ErrClosed() {
  static const Error e = Error::New("observable is closed");
  return e;
}

}  // namespace veltrane::observable
