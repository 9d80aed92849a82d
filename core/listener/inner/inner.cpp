#include "core/listener/inner/inner.h"

#include "core/adapter/inbound/inbound.h"
#include "core/common/atomic/atomic.h"
#include "core/common/buf/buf.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/sync.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/version.h"
#include "core/transport/socks5/socks5.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace veltrane::listener::inner {
namespace {

atomic::TypedValue<constant::TunnelPtr>& Registered() {
  static auto* t = new atomic::TypedValue<constant::TunnelPtr>();
  return *t;
}

std::atomic<uint64_t> g_udpSeq{0};

asio::awaitable<void> RunTCP(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

// A datagram handed to the tunnel; replies go back to its connection.
class innerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  innerUDPPacket(std::weak_ptr<innerUDPPacketConn> conn, net::Address local, buf::Buffer data)
      : conn_(std::move(conn)), local_(std::move(local)), data_(std::move(data)) {}

  std::span<const uint8_t> Data() const override { return data_.Bytes(); }
  void Drop() override { data_ = buf::Buffer(); }
  net::Address LocalAddr() const override { return local_; }
  net::Address InAddr() const override { return local_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    // A connection nobody holds any more reads nothing again.
    auto c = conn_.lock();
    if (!c) co_return Error(NetErrc::closed);
    co_return c->Deliver(b, addr);
  }

 private:
  std::weak_ptr<innerUDPPacketConn> conn_;
  net::Address local_;
  buf::Buffer data_;
};

}  // namespace

void New(constant::TunnelPtr tunnel) { Registered().Store(std::move(tunnel)); }
constant::TunnelPtr GetTunnel() { return Registered().Load(); }

Result<net::ConnPtr> HandleTcp(const asio::any_io_executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, std::string_view proxy, const net::Address& source) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  auto m = std::make_shared<constant::Metadata>();
  if (source.IsValid() && source.AddrPort().addr.IsValid()) {
    m->SrcIP = source.AddrPort().addr.Unmap();
    m->SrcPort = source.AddrPort().port;
  }
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kInner;
  m->DNSMode = constant::DNSMode::kNormal;
  m->Process = std::string(constant::EngineName);
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  if (Error err = m->SetRemoteAddress(address)) return err;
  auto [mine, theirs] = net::deadline::Pipe(ex);
  runtime::Spawn(ex, RunTCP(tunnel, std::move(theirs), std::move(m)), "inner tcp");
  return net::ConnPtr(std::move(mine));
}

Result<UdpResult> HandleUdp(const asio::any_io_executor& ex, const constant::TunnelPtr& tunnel,
                            std::string_view network, std::string_view address, std::string proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Error::Format("unsupported network {}", network);
  }
  if (transport::socks5::ParseAddr(address).empty()) return Error::Format("invalid target address {}", address);
  const uint64_t seq = g_udpSeq.fetch_add(1) + 1;
  auto conn = std::make_shared<innerUDPPacketConn>(ex, tunnel, std::move(proxy), std::string(network), seq);
  net::Address target =
      net::Address::Custom(std::string(network), std::string(address), net::Address::ParseSocks(address));
  return UdpResult{std::move(conn), std::move(target)};
}

innerUDPPacketConn::innerUDPPacketConn(asio::any_io_executor ex, constant::TunnelPtr tunnel, std::string proxy,
                                       std::string network, uint64_t seq)
    : ex_(std::move(ex)),
      tunnel_(std::move(tunnel)),
      proxy_(std::move(proxy)),
      localAddr_(net::Address::Custom(std::move(network), fmt::format("inner-udp-{}", seq), net::Address())) {}

innerUDPPacketConn::~innerUDPPacketConn() { Close(); }

std::error_code innerUDPPacketConn::Close() {
  std::vector<std::shared_ptr<net::Waker>> wake;
  std::deque<Reply> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    wake.swap(readers_);
    drop.swap(readChan_);
  }
  for (auto& w : wake) w->Wake();
  return {};  // the dropped replies give their buffers back here
}

bool innerUDPPacketConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Result<size_t> innerUDPPacketConn::Deliver(std::span<const uint8_t> b, const net::Address& from) {
  buf::Buffer copy = buf::Buffer::NewSize(std::max<size_t>(b.size(), 1));
  copy.Write(b);
  std::vector<std::shared_ptr<net::Waker>> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error(NetErrc::closed);
    // A full queue drops the reply; the sender still sees it written.
    if (readChan_.size() < kReadQueueSize) {
      readChan_.push_back(Reply{std::move(copy), from});
      wake.swap(readers_);
    }
  }
  for (auto& w : wake) w->Wake();
  return b.size();
}

asio::awaitable<net::PacketResult> innerUDPPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<net::Waker> waker;
    std::shared_ptr<net::deadline::Signal> deadline = readDeadline_.Wait();
    {
      std::lock_guard lk(mu_);
      if (!readChan_.empty()) {
        Reply r = std::move(readChan_.front());
        readChan_.pop_front();
        const auto data = r.data.Bytes();
        const size_t n = std::min(data.size(), b.size());
        if (n) std::memcpy(b.data(), data.data(), n);
        std::error_code ec;
        if (data.size() > b.size()) ec = make_error_code(NetErrc::short_buffer);
        co_return net::PacketResult{n, std::move(r.from), ec};
      }
      if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      if (deadline->Fired()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::timeout)};
      waker = std::make_shared<net::Waker>(ex);
      readers_.push_back(waker);
    }
    std::error_code ec = co_await net::deadline::WaitOrSignal(waker, deadline);
    {
      std::lock_guard lk(mu_);
      readers_.erase(std::remove(readers_.begin(), readers_.end(), waker), readers_.end());
    }
    if (ec) co_return net::PacketResult{0, {}, ec};
  }
}

asio::awaitable<std::error_code> innerUDPPacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  Result<size_t> r = Send(b, to);
  if (r.ok()) co_return std::error_code{};
  const Error& err = r.error();
  if (err.Is(NetErrc::closed)) co_return make_error_code(NetErrc::closed);
  if (err.Is(NetErrc::timeout)) co_return make_error_code(NetErrc::timeout);
  if (!to.IsValid()) co_return std::make_error_code(std::errc::destination_address_required);
  co_return std::make_error_code(std::errc::invalid_argument);
}

Result<size_t> innerUDPPacketConn::Send(std::span<const uint8_t> b, const net::Address& to) {
  if (!to.IsValid()) return Error::New("missing target address");
  if (writeDeadline_.Wait()->Fired()) return Error(NetErrc::timeout);
  if (Closed()) return Error(NetErrc::closed);
  const std::string text = to.String();
  const transport::socks5::Addr target = transport::socks5::ParseAddr(text);
  if (target.empty()) return Error::Format("invalid target address {}", text);

  buf::Buffer data = buf::Buffer::NewSize(std::max<size_t>(b.size(), 1));
  data.Write(b);
  auto self = std::static_pointer_cast<innerUDPPacketConn>(shared_from_this());
  auto packet = std::make_shared<innerUDPPacket>(self, localAddr_, std::move(data));
  constant::MetadataPtr m = adapter::inbound::NewPacket(target, *packet, constant::Type::kInner);
  m->DNSMode = constant::DNSMode::kNormal;
  m->Process = std::string(constant::EngineName);
  m->SpecialProxy = proxy_;
  tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
  return b.size();
}

void innerUDPPacketConn::SetReadDeadline(net::TimePoint t) { readDeadline_.Set(t); }
void innerUDPPacketConn::SetWriteDeadline(net::TimePoint t) { writeDeadline_.Set(t); }

}  // namespace veltrane::listener::inner
