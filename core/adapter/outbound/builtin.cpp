#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outbound/registry.h"

#include "core/common/net/adapters.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cstring>

namespace veltrane::adapter::outbound {

void RematchOption::Describe(structure::Record<RematchOption>& r) {
  DescribeNamed(r);
  r.Field("TargetRematchName", &RematchOption::TargetRematchName, R"(proxy:"target-rematch-name,omitempty")");
  r.Field("TargetSubRule", &RematchOption::TargetSubRule, R"(proxy:"target-sub-rule,omitempty")");
}

namespace {

using constant::AdapterType;

// A stream that has ended: every read and write reports the end at once.
class nopConn : public net::Conn {
 public:
  explicit nopConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, NetErrc::eof}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, NetErrc::eof};
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer&) override { co_return NetErrc::eof; }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer) override { co_return NetErrc::eof; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  bool HonoursDeadlines() const override { return true; }

 protected:
  asio::any_io_executor ex_;
};

// Keeps the client waiting: the buffer-passing read ends only after 60 s.
class dropConn final : public nopConn {
 public:
  using nopConn::nopConn;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer&) override {
    asio::steady_timer t(ex_, std::chrono::seconds(60));
    co_await t.async_wait(use_nothrow);
    co_return NetErrc::eof;
  }
};

const net::Address& ZeroUDPAddr() {
  static const net::Address a = net::Address::UDP({netip::IPAddr::V4(0, 0, 0, 0), 0});
  return a;
}

class nopPacketConn final : public net::PacketConn {
 public:
  explicit nopPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t>) override {
    co_return net::PacketResult{0, {}, NetErrc::eof};
  }
  asio::awaitable<net::Datagram> WaitReadFrom() override { co_return net::Datagram{{}, {}, NetErrc::eof}; }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t>, const net::Address&) override {
    co_return std::error_code{};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return ZeroUDPAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  bool HonoursDeadlines() const override { return true; }

 private:
  asio::any_io_executor ex_;
};

// The DNS outbound's datagram socket: each query is answered in a task of
// its own; answers wait, one at a time, until a reader takes them.
class dnsPacketConn final : public net::PacketConn {
 public:
  static constexpr size_t kBufSize = 2048;

  struct dnsPacket {
    buf::Buffer data;  // returned to the pool when dropped
    net::Address addr;
  };
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, dnsPacket)>;

  explicit dnsPacketConn(asio::any_io_executor ex) : ex_(ex), response_(std::make_shared<Channel>(ex, 1)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~dnsPacketConn() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& addr) override {
    if (ctx_->Done()) co_return NetErrc::closed;
    if (b.size() > kBufSize) co_return std::error_code{};  // dropped, reported as written
    buf::Buffer buffer = buf::Buffer::NewSize(kBufSize);
    buffer.Write(b);
    runtime::Spawn(ex_, Answer(ctx_, response_, std::move(buffer), addr), "dns-outbound-query");
    co_return std::error_code{};
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto [ec, pkt] = co_await Receive();
    if (ec) co_return net::PacketResult{0, {}, ec};
    size_t n = std::min(b.size(), pkt.data.Len());
    std::memcpy(b.data(), pkt.data.Bytes().data(), n);
    co_return net::PacketResult{n, pkt.addr, {}};
  }

  asio::awaitable<net::Datagram> WaitReadFrom() override {
    auto [ec, pkt] = co_await Receive();
    if (ec) co_return net::Datagram{{}, {}, ec};
    co_return net::Datagram{std::move(pkt.data), pkt.addr, {}};
  }

  std::error_code Close() override {
    cancel_();
    response_->close();
    return {};
  }
  net::Address LocalAddr() const override {
    static const net::Address a = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53});
    return a;
  }
  void SetDeadline(net::TimePoint) override {}
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::awaitable<std::pair<std::error_code, dnsPacket>> Receive() {
    if (ctx_->Done()) co_return std::pair{make_error_code(NetErrc::closed), dnsPacket{}};
    auto [ec, pkt] = co_await response_->async_receive(use_nothrow);
    if (ec || ctx_->Done()) co_return std::pair{make_error_code(NetErrc::closed), dnsPacket{}};
    co_return std::pair{std::error_code{}, std::move(pkt)};
  }

  static asio::awaitable<void> Answer(Context::Ptr parent, std::shared_ptr<Channel> response, buf::Buffer buffer,
                                      net::Address addr) {
    auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(5));
    std::span<uint8_t> room(buffer.Bytes().data(), buffer.Cap());
    auto reply = co_await resolver::relayDnsPacket(ctx, buffer.Bytes(), room, kBufSize);
    cancel();
    if (!reply) co_return;
    auto bytes = reply->Bytes();
    size_t n = std::min(bytes.size(), room.size());
    if (!reply->InPlace()) std::memmove(room.data(), bytes.data(), n);
    buffer.Resize(0, n);
    // Waits until a reader takes it; a closed socket refuses it and the
    // buffer goes back to the pool with the message.
    dnsPacket pkt{std::move(buffer), std::move(addr)};
    boost::system::error_code none;
    co_await response->async_send(none, std::move(pkt), use_nothrow);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Channel> response_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
};

// A datagram socket of type PC for a, once a's ResolveUDP filled the
// destination.
template <typename PC>
asio::awaitable<Result<constant::PacketConnPtr>> FilledPacketConn(ProxyAdapter& a, Context::Ptr ctx,
                                                                  constant::MetadataPtr metadata) {
  co_await a.ResolveUDP(std::move(ctx), metadata);
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<PC>(ex), a.shared_from_this());
}

BaseOption Named(std::string name, AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

BaseOption FromBasic(std::string name, AdapterType tp, const BasicOption& b) {
  return NewBaseOption(std::move(name), "", tp, true, b);
}

}  // namespace

// Direct

asio::awaitable<Result<constant::ConnPtr>> Direct::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (Error err = loopback::CheckConn(loopBack_, *metadata)) co_return err;
  auto opts = DialOptions();
  if (auto r = resolver::GlobalDirectResolver.Load()) opts.push_back(dialer::WithResolver(std::move(r)));
  auto c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  if (!c) co_return c.error();
  co_return loopback::NewConn(loopBack_, NewConn(*c, *this));
}

asio::awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  if (Error err = loopback::CheckPacketConn(loopBack_, *metadata)) co_return err;
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  netip::AddrPort remote{metadata->DstIP.Unmap(), metadata->DstPort};
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", remote, DialOptions());
  if (!pc) co_return pc.error();
  co_return loopback::NewPacketConn(loopBack_, NewPacketConn(*pc, shared_from_this()));
}

asio::awaitable<Error> Direct::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto direct = resolver::GlobalDirectResolver.Load();
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || direct != resolver::GlobalResolver.Load())) {
    auto ip = co_await resolvePreferredIP(ctx, metadata->Host, Prefer(), direct);
    if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
    metadata->DstIP = *ip;
  }
  co_return Error{};
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(Named("DIRECT", AdapterType::kDirect)); }
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(Named("COMPATIBLE", AdapterType::kCompatible));
}
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return std::make_shared<Direct>(FromBasic(option.Name, AdapterType::kDirect, option.Basic));
}

// Reject

asio::awaitable<Result<constant::ConnPtr>> Reject::DialContext(Context::Ptr, constant::MetadataPtr) {
  auto ex = co_await asio::this_coro::executor;
  net::ConnPtr c = drop_ ? net::ConnPtr(std::make_shared<dropConn>(ex)) : std::make_shared<nopConn>(ex);
  co_return NewConn(std::move(c), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  return FilledPacketConn<nopPacketConn>(*this, std::move(ctx), std::move(metadata));
}

asio::awaitable<Error> Reject::ResolveUDP(Context::Ptr, constant::MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::IPAddr::V4(0, 0, 0, 0);
  co_return Error{};
}

std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(Named("REJECT", AdapterType::kReject), false); }
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(Named("REJECT-DROP", AdapterType::kRejectDrop), true);
}
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(Named("PASS", AdapterType::kPass), utils::kNilUUID);
}
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(Named("PASS-RULE", AdapterType::kPassRule), utils::kNilUUID);
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(Named(option.Name, AdapterType::kReject), false);
}

// Rematch

void Rematch::applyMetadata(constant::Metadata& metadata) const {
  if (targetRematchName_) metadata.RematchName = *targetRematchName_;
  if (targetSubRule_) metadata.SpecialRules = *targetSubRule_;
}

asio::awaitable<Result<constant::ConnPtr>> Rematch::DialContext(Context::Ptr, constant::MetadataPtr metadata) {
  applyMetadata(*metadata);
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(std::make_shared<nopConn>(ex), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(Context::Ptr,
                                                                              constant::MetadataPtr metadata) {
  applyMetadata(*metadata);
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<nopPacketConn>(ex), shared_from_this());
}

Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& option) {
  if (!option.TargetRematchName && !option.TargetSubRule) {
    return Error::Format("rematch {} requires at least one of target-rematch-name or target-sub-rule", option.Name);
  }
  BaseOption o = Named(option.Name, AdapterType::kRematch);
  o.ProviderName = option.Basic.ProviderName;
  return std::make_shared<Rematch>(o, option.TargetRematchName, option.TargetSubRule);
}

// Dns

asio::awaitable<Result<constant::ConnPtr>> Dns::DialContext(Context::Ptr, constant::MetadataPtr) {
  auto ex = co_await asio::this_coro::executor;
  auto [left, right] = net::Pipe(ex);
  runtime::Spawn(ex, resolver::RelayDnsConn(Context::Background(), left, std::chrono::nanoseconds(0)), "dns-outbound");
  co_return NewConn(right, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  return FilledPacketConn<dnsPacketConn>(*this, std::move(ctx), std::move(metadata));
}

asio::awaitable<Error> Dns::ResolveUDP(Context::Ptr, constant::MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::IPAddr::V4(127, 0, 0, 2);
  co_return Error{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(FromBasic(option.Name, AdapterType::kDns, option.Basic));
}

VELTRANE_REGISTER(ProxyKind, "direct", MakeConstructor<DirectOption>(NewDirectWithOption));
VELTRANE_REGISTER(ProxyKind, "reject", MakeConstructor<RejectOption>(NewRejectWithOption));
VELTRANE_REGISTER(ProxyKind, "rematch", MakeConstructor<RematchOption>(NewRematch));
VELTRANE_REGISTER(ProxyKind, "dns", MakeConstructor<DnsOption>(NewDnsWithOption));

}  // namespace veltrane::adapter::outbound
