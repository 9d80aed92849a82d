// The Hysteria 2 readers on arbitrary bytes: the stream request and
// response, the UDP message with reassembly, and Salamander. Nothing read
// reaches past the input, and reassembled data is what the fragments held.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/hysteria2/protocol.h"

#include <cstdlib>

namespace hy2 = veltrane::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {3, 1, 7};
  const std::string text(in.begin(), in.end());
  switch (data[0] % 4) {
    case 0: {
      auto c = veltrane::testing::ScriptedConn::Make(io.get_executor(), text, opt);
      auto r = veltrane::testing::RunCo(io, hy2::ReadTCPRequest(*c));
      if (r && (r->empty() || r->size() > hy2::kMaxAddressLength || c->Consumed() > in.size())) std::abort();
      break;
    }
    case 1: {
      auto c = veltrane::testing::ScriptedConn::Make(io.get_executor(), text, opt);
      auto r = veltrane::testing::RunCo(io, hy2::ReadTCPResponse(*c));
      if (r && r->message.size() > hy2::kMaxMessageLength) std::abort();
      break;
    }
    case 2: {
      // Datagrams split at each 0xFF byte, fed to one reassembler.
      hy2::Defragger d;
      size_t total = 0;
      for (size_t at = 0; at < in.size();) {
        size_t end = at;
        while (end < in.size() && in[end] != 0xFF) end++;
        auto m = hy2::ParseUDPMessage(in.subspan(at, end - at));
        if (m) {
          // The data is the rest of the datagram, so written again the
          // message is as long, or shorter when its address length came as
          // a longer varint than needed (which the varint rules allow).
          if (m->Size() > end - at) std::abort();
          total += m->data.size();
          if (auto whole = d.Feed(std::move(*m)); whole && whole->data.size() > total) std::abort();
        }
        at = end + 1;
      }
      break;
    }
    default: {
      hy2::Salamander s("fuzz");
      std::vector<uint8_t> out(in.size());
      size_t n = s.Deobfuscate(in, out);
      if (n && n + hy2::Salamander::kSaltLen != in.size()) std::abort();
      break;
    }
  }
  return 0;
}
