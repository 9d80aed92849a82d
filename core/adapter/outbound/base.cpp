#include "core/adapter/outbound/base.h"

#include "core/common/net/adapters.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

#include <fmt/format.h>

#include <charconv>

namespace veltrane::adapter::outbound {

const Error ErrNoSupport = Error::New("no support");

void BasicOption::Describe(structure::Record<BasicOption>& r) {
  r.Field("TFO", &BasicOption::TFO, R"(proxy:"tfo,omitempty")");
  r.Field("MPTCP", &BasicOption::MPTCP, R"(proxy:"mptcp,omitempty")");
  r.Field("Interface", &BasicOption::Interface, R"(proxy:"interface-name,omitempty")");
  r.Field("RoutingMark", &BasicOption::RoutingMark, R"(proxy:"routing-mark,omitempty")");
  r.Field("IPVersion", &BasicOption::IPVersion, R"(proxy:"ip-version,omitempty")");
  r.Field("DialerProxy", &BasicOption::DialerProxy, R"(proxy:"dialer-proxy,omitempty")");
}

std::shared_ptr<constant::Dialer> BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

BaseOption NewBaseOption(std::string name, std::string addr, constant::AdapterType type, bool udp,
                         const BasicOption& basic) {
  return BaseOption{.Name = std::move(name), .Addr = std::move(addr), .Type = type,
                    .ProviderName = basic.ProviderName, .UDP = udp, .XUDP = false, .TFO = basic.TFO,
                    .MPTCP = basic.MPTCP, .Interface = basic.Interface, .RoutingMark = basic.RoutingMark,
                    .Prefer = basic.IPVersion};
}

BaseOption NewBaseOption(const ServerOption& server, constant::AdapterType type, bool udp) {
  return NewBaseOption(server.Name, server.Addr(), type, udp, server.Basic);
}

std::string ServerOption::Addr() const { return netip::JoinHostPort(Server, std::to_string(Port)); }

Base::Base(const BaseOption& opt) : Base(opt, utils::NewUUIDV4()) {}

Base::Base(const BaseOption& opt, const utils::UUID& id)
    : name_(opt.Name),
      addr_(opt.Addr),
      tp_(opt.Type),
      pdName_(opt.ProviderName),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mpTcp_(opt.MPTCP),
      iface_(opt.Interface),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer),
      id_(id) {}

asio::awaitable<Result<constant::ConnPtr>> Base::DialContext(Context::Ptr, constant::MetadataPtr) {
  co_return ErrNoSupport;
}

asio::awaitable<Result<constant::PacketConnPtr>> Base::ListenPacketContext(Context::Ptr, constant::MetadataPtr) {
  co_return ErrNoSupport;
}

constant::ProxyInfo Base::ProxyInfo() const {
  return constant::ProxyInfo{.XUDP = xudp_, .TFO = tfo_, .MPTCP = mpTcp_, .SMUX = false, .Interface = iface_,
                             .RoutingMark = rmark_, .ProviderName = pdName_, .DialerProxy = {}};
}

Result<std::string> Base::MarshalJSON() const {
  return fmt::format(R"({{"id":"{}","type":"{}"}})", id_.String(), constant::String(tp_));
}

asio::awaitable<Error> Base::ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (metadata->DstIP.IsValid()) co_return Error{};
  auto ip = co_await resolvePreferredIP(ctx, metadata->Host, prefer_, resolver::GlobalResolver.Load());
  if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
  metadata->DstIP = *ip;
  co_return Error{};
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  opts.reserve(5);
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case constant::DNSPrefer::kIPv4: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::kIPv6: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::kIPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::kIPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

namespace {

std::string HostOf(const std::string& hostport) {
  std::string_view host, port;
  if (!netip::SplitHostPort(hostport, host, port)) return {};
  return std::string(host);
}

class adapterChainConn final : public net::WrapperConnT<constant::ConnectionBase<constant::Conn>, net::Conn>, public RefAdder {
 public:
  adapterChainConn(net::ConnPtr c, std::string adapterAddr)
      : WrapperConnT(std::move(c)), adapterAddr_(std::move(adapterAddr)) {}

  std::string RemoteDestination() const override {
    net::Address ra = conn_->RemoteAddr();
    if (ra.IsValid()) {
      constant::Metadata m;
      if (!m.SetRemoteAddr(ra) && m.Valid()) return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
    return HostOf(adapterAddr_);
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AddRef(std::shared_ptr<const void> ref) override { conn_ = net::NewRefConn(conn_, std::move(ref)); }

 private:
  std::string adapterAddr_;
};

class chainPacketConn final : public constant::ConnectionBase<constant::PacketConn>, public RefAdder {
 public:
  using ResolveFn = std::function<asio::awaitable<Error>(Context::Ptr, constant::MetadataPtr)>;
  chainPacketConn(net::PacketConnPtr pc, std::string adapterName, std::string adapterAddr, ResolveFn resolve)
      : pc_(std::move(pc)),
        adapterName_(std::move(adapterName)),
        connID_(utils::NewUUIDV4().String()),
        adapterAddr_(std::move(adapterAddr)),
        resolveUDP_(std::move(resolve)) {}

  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return pc_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return pc_->WriteTo(b, to);
  }
  asio::awaitable<net::Datagram> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  asio::awaitable<std::error_code> ReadBatch(net::PacketBatch& batch) override { return pc_->ReadBatch(batch); }
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const net::Address& to) override {
    return pc_->WriteBatchTo(datagrams, to);
  }
  std::error_code Close() override { return pc_->Close(); }
  net::Address LocalAddr() const override { return net::NewCustomAddr(adapterName_, connID_, pc_->LocalAddr()); }
  void SetDeadline(net::TimePoint t) override { pc_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { pc_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return pc_->HonoursDeadlines(); }
  net::PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  std::string RemoteDestination() const override { return HostOf(adapterAddr_); }
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    return resolveUDP_(std::move(ctx), std::move(metadata));
  }
  void AddRef(std::shared_ptr<const void> ref) override { pc_ = net::NewRefPacketConn(pc_, std::move(ref)); }

 private:
  net::PacketConnPtr pc_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ResolveFn resolveUDP_;
};

class autoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr a) : a_(std::move(a)) {}
  // The last holder is gone: close now unless Close already ran.
  ~autoCloseProxyAdapter() override { Close(); }

  std::string Addr() const override { return a_->Addr(); }
  Error Close() override {
    std::call_once(once_, [this] {
      log::Debugln("Closing outdated proxy [{}]", a_->Name());
      closeErr_ = a_->Close();
    });
    return closeErr_;
  }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    auto c = co_await a_->DialContext(std::move(ctx), std::move(metadata));
    if (!c) co_return c;
    if (auto* r = dynamic_cast<RefAdder*>(c->get())) r->AddRef(shared_from_this());
    co_return c;
  }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override {
    auto c = co_await a_->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (!c) co_return c;
    if (auto* r = dynamic_cast<RefAdder*>(c->get())) r->AddRef(shared_from_this());
    co_return c;
  }
  std::vector<dialer::Option> DialOptions() const override { return a_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return a_->MarshalJSON(); }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return a_->ProxyInfo(); }
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    return a_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  bool SupportUDP() const override { return a_->SupportUDP(); }
  bool SupportUOT() const override { return a_->SupportUOT(); }
  constant::AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return a_->Unwrap(m, touch); }

 private:
  ProxyAdapterPtr a_;
  std::once_flag once_;
  Error closeErr_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  auto out = std::make_shared<adapterChainConn>(net::NewDeadlineConn(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& a) {
  pc = net::NewEnhancePacketConn(std::move(pc));
  if (!pc->HonoursDeadlines()) pc = net::NewNetPacketConn(pc);
  ProxyAdapterPtr self = a;
  auto resolve = [self](Context::Ptr ctx, constant::MetadataPtr m) {
    return self->ResolveUDP(std::move(ctx), std::move(m));
  };
  auto out = std::make_shared<chainPacketConn>(std::move(pc), a->Name(), a->Addr(), std::move(resolve));
  out->AppendToChains(*a);
  return out;
}

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

asio::awaitable<Result<netip::IPAddr>> resolvePreferredIP(Context::Ptr ctx, std::string host,
                                                          constant::DNSPrefer prefer,
                                                          std::shared_ptr<resolver::Resolver> r) {
  switch (prefer) {
    case constant::DNSPrefer::kIPv4: co_return co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
    case constant::DNSPrefer::kIPv6: co_return co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
    case constant::DNSPrefer::kIPv6Prefer: co_return co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
    default: co_return co_await resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

asio::awaitable<Result<netip::AddrPort>> resolveUDPAddr(Context::Ptr ctx, std::string network, std::string address,
                                                        constant::DNSPrefer prefer) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(address, host, port, &err)) co_return Error::New(err);
  auto ip = co_await resolvePreferredIP(ctx, std::string(host), prefer, resolver::GlobalProxyResolver.Load());
  if (!ip) co_return ip.error();
  auto [mapped, portText] = resolver::LookupIP4P(*ip, std::string(port));
  uint64_t p = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p, 10);
  if (portText.empty() || ec == std::errc::invalid_argument || end != portText.data() + portText.size()) {
    co_return Error::Format("strconv.ParseUint: parsing {}: invalid syntax", textfmt::Quote(portText));
  }
  if (ec == std::errc::result_out_of_range || p > 65535) {
    co_return Error::Format("strconv.ParseUint: parsing {}: value out of range", textfmt::Quote(portText));
  }
  co_return netip::AddrPort{mapped, static_cast<uint16_t>(p)};
}

Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata) {
  return transport::socks5::AddrFromDestination(metadata.Host, metadata.DstIP, metadata.DstPort);
}

}  // namespace veltrane::adapter::outbound
