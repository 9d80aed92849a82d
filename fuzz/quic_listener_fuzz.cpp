// The server endpoint's datagram intake: datagrams from the input (each a
// 2-byte length and its bytes) reach a listener through a scripted packet
// connection; every reply it sends must be a well-formed size, and the
// listener must survive and close cleanly.
#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <deque>

namespace {

using namespace veltrane;

class ScriptedPackets final : public net::PacketConn {
 public:
  ScriptedPackets(asio::any_io_executor ex, std::deque<std::vector<uint8_t>> in) : ex_(std::move(ex)), in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_ || in_.empty()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    auto d = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(d.size(), b.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return net::PacketResult{n, Peer(), {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (b.empty() || b.size() > 1500) std::abort();
    co_return std::error_code{};
  }
  std::error_code Close() override {
    closed_ = true;
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 443}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  static net::Address Peer() { return net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 2), 5555}); }

 private:
  asio::any_io_executor ex_;
  std::deque<std::vector<uint8_t>> in_;
  bool closed_ = false;
};

quic::TLSSettings ServerTLS() {
  static const auto leaf = [] {
    static auto ca = tls::testcerts::MakeCA("fuzz CA");
    return tls::testcerts::MakeLeaf("fuzz.test", {"fuzz.test"}, &ca);
  }();
  quic::TLSSettings s;
  auto der = leaf.Cert.Raw();
  s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  s.keyPEM = leaf.KeyPEM;
  s.alpn = {"fuzz"};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::vector<uint8_t>> dgrams;
  for (size_t at = 0; at + 2 <= size;) {
    size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    dgrams.emplace_back(data + at, data + at + n);
    at += n;
  }
  asio::io_context io;
  auto pc = std::make_shared<ScriptedPackets>(io.get_executor(), std::move(dgrams));
  auto l = quic::Listener::Listen(pc, ServerTLS(), {});
  if (!l) std::abort();
  for (int i = 0; i < 64 && io.poll() > 0; i++) {
  }
  (*l)->Close();
  for (int i = 0; i < 64 && io.poll() > 0; i++) {
  }
  return 0;
}
