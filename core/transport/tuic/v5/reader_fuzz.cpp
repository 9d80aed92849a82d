// Command and address readers and reassembly on arbitrary bytes: no crash,
// no read past the input, whatever a peer sends.
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace veltrane::transport::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeFragger defrag([] { return int64_t{0}; });
  std::span<const uint8_t> in(data, size);
  {
    Reader r(in);
    auto a = ReadAddress(r);
    if (a) {
      (void)a->String();
      (void)a->SocksAddr();
      std::vector<uint8_t> out;
      a->WriteTo(out);
    }
  }
  Reader r(in);
  auto head = ReadCommandHead(r);
  if (!head) return 0;
  switch (head->TYPE) {
    case CommandType::Authenticate: (void)ReadAuthenticateWithHead(*head, r); break;
    case CommandType::Connect: (void)ReadConnectWithHead(*head, r); break;
    case CommandType::Packet: {
      auto p = ReadPacketWithHead(*head, r);
      // The same packet when read in place from a whole datagram.
      auto q = ReadPacketFromDatagram(std::vector<uint8_t>(in.begin(), in.end()));
      if (p.ok() != q.ok()) std::abort();
      if (p && (p->DATA != q->DATA || p->ASSOC_ID != q->ASSOC_ID || p->PKT_ID != q->PKT_ID ||
                p->FRAG_TOTAL != q->FRAG_TOTAL || p->FRAG_ID != q->FRAG_ID || p->ADDR.ADDR != q->ADDR.ADDR ||
                p->ADDR.PORT != q->ADDR.PORT || p->ADDR.TYPE != q->ADDR.TYPE))
        std::abort();
      if (p) {
        auto whole = defrag.Feed(std::move(*p));
        if (whole) (void)FragmentPacket(*whole, 1 + size % 1200);
      }
      break;
    }
    case CommandType::Dissociate: (void)ReadDissociateWithHead(*head, r); break;
    default: (void)ReadHeartbeatWithHead(*head, r); break;
  }
  return 0;
}
