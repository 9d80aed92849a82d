// The MASQUE readers on arbitrary bytes: the capsule stream (DATAGRAM
// values never above 65,535 bytes, other types skipped), the incoming
// packet check and the outgoing preparation, and URI templates.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/masque/capsule.h"
#include "core/transport/masque/uritemplate.h"

#include <cstdlib>

namespace masque = veltrane::transport::masque;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      asio::io_context io;
      veltrane::testing::ScriptedConn::Options opt;
      opt.chunks = {5, 1, 300};
      auto c = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
      masque::CapsuleReader r(*c);
      for (int i = 0; i < 64; i++) {
        auto d = veltrane::testing::RunCo(io, r.ReadDatagram());
        if (!d) break;
        if (d->size() > masque::kMaxDatagramCapsule || d->size() > in.size()) std::abort();
        (void)masque::CheckIncoming(*d);
      }
      break;
    }
    case 1: {
      std::vector<uint8_t> p(in.begin(), in.end());
      const bool passes = !masque::CheckIncoming(p);
      if (!masque::PrepareOutgoing(p) && !p.empty() && (p[0] >> 4) == 4) {
        const size_t ihl = size_t(p[0] & 15) * 4;
        if (masque::IPv4HeaderChecksum(std::span(p).first(ihl)) != 0) std::abort();
      }
      (void)passes;
      (void)masque::PacketTooBig(in, 1200);
      break;
    }
    default: {
      auto v = masque::TemplateVariables(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      if (v)
        for (const auto& name : *v)
          if (name.empty()) std::abort();
      break;
    }
  }
  return 0;
}
