// Version-4 command and address readers on arbitrary bytes: no crash, no
// read past the input, and what decodes encodes back to the same bytes.
#include "core/transport/tuic/v4/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace veltrane::transport::tuic::v4;

namespace {

template <class T>
void RoundTrip(const veltrane::Result<T>& v, std::span<const uint8_t> in, size_t rest) {
  if (!v) return;
  std::vector<uint8_t> out;
  v->WriteTo(out);
  if (out.size() != in.size() - rest || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    Reader r(in);
    auto a = ReadAddress(r);
    if (a) {
      (void)a->String();
      (void)a->SocksAddr();
      // Unknown types keep no ADDR bytes, so they encode as they read.
      std::vector<uint8_t> out;
      a->WriteTo(out);
      if (out.size() != size - r.Remaining()) std::abort();
    }
  }
  Reader r(in);
  auto head = ReadCommandHead(r);
  if (!head) return 0;
  switch (head->TYPE) {
    case CommandType::Authenticate: RoundTrip(ReadAuthenticateWithHead(*head, r), in, r.Remaining()); break;
    case CommandType::Connect: RoundTrip(ReadConnectWithHead(*head, r), in, r.Remaining()); break;
    case CommandType::Packet: RoundTrip(ReadPacketWithHead(*head, r), in, r.Remaining()); break;
    case CommandType::Dissociate: RoundTrip(ReadDissociateWithHead(*head, r), in, r.Remaining()); break;
    case CommandType::Response: RoundTrip(ReadResponseWithHead(*head, r), in, r.Remaining()); break;
    default: (void)ReadHeartbeatWithHead(*head, r); break;
  }
  return 0;
}
