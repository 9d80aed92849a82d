// The Hysteria v1 readers on arbitrary bytes: the hellos, the request and
// response, the UDP message with reassembly, the port list, XPlus and the
// disguised and obfuscated conns' reads. Nothing read reaches past the
// input, and what comes out is bounded by what went in.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/hysteria/conns/udp/udp.h"
#include "core/transport/hysteria/conns/wechat/wechat.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/utils/utils.h"

#include <cstdlib>
#include <deque>

namespace hy = veltrane::transport::hysteria;
namespace net = veltrane::net;

namespace {

// Hands out the given datagrams, then an error.
class ScriptedPacketConn final : public net::PacketConn {
 public:
  ScriptedPacketConn(asio::any_io_executor ex, std::deque<std::vector<uint8_t>> d) : ex_(ex), d_(std::move(d)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (d_.empty()) co_return net::PacketResult{0, {}, make_error_code(veltrane::NetErrc::closed)};
    auto x = std::move(d_.front());
    d_.pop_front();
    const size_t n = std::min(x.size(), b.size());
    std::copy_n(x.begin(), n, b.begin());
    co_return net::PacketResult{n, {}, {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t>, const net::Address&) override { co_return std::error_code{}; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::any_io_executor ex_;
  std::deque<std::vector<uint8_t>> d_;
};

// Datagrams split at each 0xFF byte.
std::deque<std::vector<uint8_t>> Split(std::span<const uint8_t> in) {
  std::deque<std::vector<uint8_t>> out;
  for (size_t at = 0; at <= in.size();) {
    size_t end = at;
    while (end < in.size() && in[end] != 0xFF) end++;
    out.emplace_back(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(end));
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {3, 1, 7};
  const std::string text(in.begin(), in.end());
  auto stream = [&] { return veltrane::testing::ScriptedConn::Make(io.get_executor(), text, opt); };
  switch (data[0] % 8) {
    case 0: {
      auto c = stream();
      auto r = veltrane::testing::RunCo(io, hy::ReadClientHello(*c));
      if (r && (r->auth.size() + 19 != c->Consumed() || c->Consumed() > in.size())) std::abort();
      break;
    }
    case 1: {
      auto c = stream();
      auto r = veltrane::testing::RunCo(io, hy::ReadServerHello(*c));
      if (r && r->message.size() + 19 != c->Consumed()) std::abort();
      break;
    }
    case 2: {
      auto c = stream();
      auto r = veltrane::testing::RunCo(io, hy::ReadClientRequest(*c));
      if (r && r->host.size() + 5 != c->Consumed()) std::abort();
      break;
    }
    case 3: {
      auto c = stream();
      auto r = veltrane::testing::RunCo(io, hy::ReadServerResponse(*c));
      if (r && r->message.size() + 7 != c->Consumed()) std::abort();
      break;
    }
    case 4: {
      hy::Defragger d;
      size_t total = 0;
      for (auto& dg : Split(in)) {
        const size_t n = dg.size();
        auto m = hy::UnpackUDPMessage(std::move(dg));
        if (!m) continue;
        if (m->Size() != n) std::abort();
        total += m->data.size();
        if (auto whole = d.Feed(std::move(*m)); whole && whole->data.size() > total) std::abort();
      }
      break;
    }
    case 5: {
      auto r = hy::ParsePorts(std::string_view(text));
      if (r && r->empty()) std::abort();
      break;
    }
    case 6: {
      hy::XPlusObfuscator x(std::vector<uint8_t>{'f', 'u', 'z', 'z'});
      std::vector<uint8_t> out(in.size());
      const size_t n = x.Deobfuscate(in, out);
      if (n && n + hy::XPlusObfuscator::kSaltLen != in.size()) std::abort();
      break;
    }
    default: {
      // Both conn kinds read the same datagrams until the script ends.
      auto obfs = std::make_shared<hy::XPlusObfuscator>(std::vector<uint8_t>{'k'});
      auto dummy = std::make_shared<hy::DummyObfuscator>();
      for (int kind = 0; kind < 3; kind++) {
        auto pc = std::make_shared<ScriptedPacketConn>(io.get_executor(), Split(in));
        net::PacketConnPtr c = kind == 0   ? hy::NewObfsUDPConn(pc, obfs)
                               : kind == 1 ? hy::NewObfsWeChatUDPConnAt(pc, obfs, 0)
                                           : hy::NewObfsWeChatUDPConnAt(pc, dummy, 0);
        std::vector<uint8_t> b(512);
        for (;;) {
          auto r = veltrane::testing::RunCo(io, c->ReadFrom(b));
          if (r.n > b.size() || r.n > in.size()) std::abort();
          if (r.ec) break;
        }
      }
      break;
    }
  }
  return 0;
}
