// Decode on arbitrary datagrams: whatever decodes must encode and decode
// back to the same message.
#include "core/component/dhcp/dhcp.h"

#include <cstdlib>

namespace dh = veltrane::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = dh::Decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)m->DNS();
  (void)m->MessageType();
  (void)dh::ReadOffer(std::span<const uint8_t>(data, size), m->TransactionID);
  auto wire = dh::Encode(*m);
  auto back = dh::Decode(wire);
  if (!back || back->TransactionID != m->TransactionID || back->Options != m->Options ||
      back->ClientHWAddr != m->ClientHWAddr || back->Flags != m->Flags) {
    std::abort();
  }
  return 0;
}
