// The enrolment message readers on any bytes: no fault, and a request that
// reads back is written and read again to the same fields.
#include "core/transport/tlsmirror/enrollment.h"

#include <cstdlib>

using namespace veltrane::transport::tlsmirror;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)unmarshalEnrollmentConfirmationResp(in);
  auto r = unmarshalEnrollmentConfirmationReq(in);
  if (r.ok()) {
    auto again = unmarshalEnrollmentConfirmationReq(marshalEnrollmentConfirmationReq(*r));
    if (!again.ok() || again->ServerIdentifier != r->ServerIdentifier || again->ClientRandom != r->ClientRandom ||
        again->ServerRandom != r->ServerRandom || again->Field4 != r->Field4 || again->Field5 != r->Field5)
      std::abort();
  }
  return 0;
}
