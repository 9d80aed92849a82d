// The Hysteria 2 readers on arbitrary bytes: the stream request and
// response, the UDP message with reassembly, Salamander, Gecko with its
// reassembly, STUN answers and punch packets. Nothing read reaches past the
// input, and reassembled data is what the fragments held.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/stun.h"

#include <cstdlib>

namespace hy2 = veltrane::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {3, 1, 7};
  const std::string text(in.begin(), in.end());
  switch (data[0] % 7) {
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
    case 4: {
      // Gecko datagrams split at each 0xFF byte.
      static const hy2::Gecko g(*hy2::CheckGecko({"fuzz", 20, 300}));
      hy2::GeckoDefragger d;
      const auto from = veltrane::net::Address::UDP({veltrane::netip::IPAddr::V4(10, 0, 0, 1), 1});
      size_t total = 0;
      for (size_t at = 0; at < in.size();) {
        size_t end = at;
        while (end < in.size() && in[end] != 0xFF) end++;
        std::vector<uint8_t> dg(in.begin() + long(at), in.begin() + long(end));
        // Half the time the bytes are the plain body under a zero salt.
        if (dg.size() >= hy2::Gecko::kHeaderLen && (dg[0] & 1)) {
          std::array<uint8_t, 8> salt{};
          std::vector<uint8_t> body(dg.begin() + 8, dg.end()), out(dg.size());
          hy2::Salamander("fuzz").ObfuscateWithSalt(body, out, salt);
          dg = out;
        }
        if (auto f = g.Open(dg)) {
          if (f->data.size() > dg.size() || f->index >= f->count) std::abort();
          total += f->data.size();
          if (f->count > 1)
            if (auto whole = d.Feed(from, *f); whole && whole->size() > total) std::abort();
        }
        at = end + 1;
      }
      break;
    }
    case 5: {
      hy2::stun::TransactionID id{};
      if (in.size() >= 20) std::copy_n(in.begin() + 8, 12, id.begin());
      auto a = hy2::stun::ParseBindingResponse(in, id);
      if (a && !a->IsValid()) std::abort();
      break;
    }
    case 6: {
      hy2::realm::PunchKey key{};
      hy2::realm::Nonce nonce{};
      if (in.size() >= 16) std::copy_n(in.end() - 16, 16, nonce.begin());
      auto k = hy2::realm::OpenPunch(in, key, nonce);
      if (k && in.size() != hy2::realm::kPunchLen) std::abort();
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
