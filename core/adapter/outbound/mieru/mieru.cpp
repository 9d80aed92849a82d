#include "core/adapter/outbound/mieru/mieru.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/packet/enhance.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/resolver.h"
#include "core/transport/mieru/packet.h"

#include <charconv>
#include <cstdio>

namespace veltrane::adapter::outbound::mieru {

namespace mt = transport::mieru;

void MieruOption::Describe(structure::Record<MieruOption>& r) {
  DescribeNamed(r);
  r.Field("Server", &MieruOption::Server, R"(proxy:"server")");
  r.Field("Port", &MieruOption::Port, R"(proxy:"port,omitempty")");
  r.Field("PortRange", &MieruOption::PortRange, R"(proxy:"port-range,omitempty")");
  r.Field("Transport", &MieruOption::Transport, R"(proxy:"transport")");
  r.Field("UDP", &MieruOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("UserName", &MieruOption::UserName, R"(proxy:"username")");
  r.Field("Password", &MieruOption::Password, R"(proxy:"password")");
  r.Field("Multiplexing", &MieruOption::Multiplexing, R"(proxy:"multiplexing,omitempty")");
  r.Field("HandshakeMode", &MieruOption::HandshakeMode, R"(proxy:"handshake-mode,omitempty")");
  r.Field("TrafficPattern", &MieruOption::TrafficPattern, R"(proxy:"traffic-pattern,omitempty")");
}

namespace {

std::optional<mt::MultiplexingLevel> Level(const std::string& s) {
  if (s == "MULTIPLEXING_DEFAULT") return mt::MultiplexingLevel::kDefault;
  if (s == "MULTIPLEXING_OFF") return mt::MultiplexingLevel::kOff;
  if (s == "MULTIPLEXING_LOW") return mt::MultiplexingLevel::kLow;
  if (s == "MULTIPLEXING_MIDDLE") return mt::MultiplexingLevel::kMiddle;
  if (s == "MULTIPLEXING_HIGH") return mt::MultiplexingLevel::kHigh;
  return std::nullopt;
}

std::optional<mt::HandshakeMode> Mode(const std::string& s) {
  if (s == "HANDSHAKE_DEFAULT") return mt::HandshakeMode::kDefault;
  if (s == "HANDSHAKE_STANDARD") return mt::HandshakeMode::kStandard;
  if (s == "HANDSHAKE_NO_WAIT") return mt::HandshakeMode::kNoWait;
  return std::nullopt;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The library's dialer over the adapter's.
class StreamDialer final : public mt::StreamDialer {
 public:
  explicit StreamDialer(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    co_return co_await d_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

}  // namespace

PortRange beginAndEndPortFromPortRange(const std::string& portRange) {
  PortRange r;
  if (std::sscanf(portRange.c_str(), "%d-%d", &r.begin, &r.end) != 2) r.err = Error::New("unexpected EOF");
  return r;
}

Error validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Error::New("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) return Error::New("port and port-range cannot be set at the same time");
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return Error::New("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (r.err) return Error::New("invalid port-range format");
    if (r.begin < 1 || r.begin > 65535) return Error::New("begin port must be between 1 and 65535");
    if (r.end < 1 || r.end > 65535) return Error::New("end port must be between 1 and 65535");
    if (r.begin > r.end) return Error::New("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  if (!o.Multiplexing.empty() && !Level(o.Multiplexing))
    return Error::Format("invalid multiplexing level: {}", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !Mode(o.HandshakeMode))
    return Error::Format("invalid handshake mode: {}", o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = mt::ParseTrafficPattern(o.TrafficPattern);
    if (!p) return p.error();
  }
  return {};
}

Result<mt::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (Error err = validateMieruOption(o)) return Error::Wrap("failed to validate mieru option", err);
  mt::ClientConfig cfg;
  auto& p = cfg.profile;
  p.profileName = o.Name;
  p.userName = o.UserName;
  p.password = o.Password;
  mt::ServerEndpoint srv;
  if (netip::IPAddr::Parse(o.Server)) {
    srv.ipAddress = o.Server;
  } else {
    srv.domainName = o.Server;
  }
  mt::PortBinding b;
  b.protocol = o.Transport == "UDP" ? mt::TransportProtocol::kUDP : mt::TransportProtocol::kTCP;
  if (!o.PortRange.empty()) {
    b.portRange = o.PortRange;
  } else {
    b.port = o.Port;
  }
  srv.portBindings.push_back(std::move(b));
  p.servers.push_back(std::move(srv));
  if (!o.Multiplexing.empty()) p.multiplexing = Level(o.Multiplexing);
  if (!o.HandshakeMode.empty()) p.handshakeMode = Mode(o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto tp = mt::ParseTrafficPattern(o.TrafficPattern);
    if (tp) p.trafficPattern = *tp;
  }
  cfg.dnsBypassDialer = true;
  return cfg;
}

mt::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mt::NetAddrSpec spec;
  switch (m.NetWork) {
    case constant::NetWork::kTCP: spec.net = "tcp"; break;
    case constant::NetWork::kUDP: spec.net = "udp"; break;
    case constant::NetWork::kAll: spec.net = "all"; break;
    default: spec.net = "invalid"; break;
  }
  if (!m.Host.empty()) {
    spec.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    if (m.DstIP.Is4()) {
      auto a = m.DstIP.As4();
      spec.ip.assign(a.begin(), a.end());
    } else {
      auto a = m.DstIP.As16();
      spec.ip.assign(a.begin(), a.end());
    }
  }
  spec.port = m.DstPort;
  return spec;
}

asio::awaitable<Result<net::ConnPtr>> mieruPacketDialer::DialContext(Context::Ptr ctx, std::string network,
                                                                   std::string address) {
  co_return co_await Dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<Result<net::PacketConnPtr>> mieruPacketDialer::ListenPacket(Context::Ptr ctx, std::string network,
                                                                          std::string laddr, std::string raddr) {
  std::string_view host, port;
  std::string err;
  std::optional<netip::IPAddr> ip;
  uint16_t p = 0;
  if (netip::SplitHostPort(raddr, host, port, &err)) {
    ip = netip::IPAddr::Parse(host);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
    if (ec != std::errc() || end != port.data() + port.size()) {
      ip.reset();
      err = fmt::format("invalid port {}", textfmt::Quote(port));
    } else if (!ip) {
      err = fmt::format("ParseAddr({}): unable to parse IP", textfmt::Quote(host));
    }
  }
  if (!ip) co_return Error::Format("invalid address {}: {}", raddr, err);
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  const netip::AddrPort remote{*ip, p};
  co_return co_await Dialer->ListenPacket(std::move(ctx), std::move(network), std::move(laddr), remote);
}

asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> mieruDNSResolver::LookupIP(Context::Ptr ctx, std::string,
                                                                                    std::string host) {
  auto ip = co_await resolvePreferredIP(ctx, host, prefer, resolver::GlobalProxyResolver.Load());
  if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
  std::vector<uint8_t> b;
  if (ip->Is4()) {
    auto a = ip->As4();
    b.assign(a.begin(), a.end());
  } else {
    auto a = ip->As16();
    b.assign(a.begin(), a.end());
  }
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::move(b));
  co_return out;
}

Mieru::Mieru(const BaseOption& base, MieruOption option, mt::ClientPtr client)
    : Base(base), option_(std::move(option)), client_(std::move(client)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Error::Wrap("failed to build mieru client config", cfg.error());
  auto client = mt::Client::New();
  if (Error err = client->Store(std::move(*cfg))) return Error::Wrap("failed to store mieru client config", err);
  std::string addr;
  if (!option.PortRange.empty()) {
    addr = JoinHostPort(option.Server, beginAndEndPortFromPortRange(option.PortRange).begin);
  } else {
    addr = JoinHostPort(option.Server, option.Port);
  }
  BaseOption b = NewBaseOption(option.Name, addr, constant::AdapterType::kMieru, option.UDP, option.Basic);
  return std::make_shared<Mieru>(b, std::move(option), std::move(client));
}

Error Mieru::ensureClientIsRunning() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return {};
  auto cfg = client_->Load();
  if (!cfg) return cfg.error();
  cfg->dialer = std::make_shared<StreamDialer>(GetDialer());
  cfg->packetDialer = std::make_shared<mieruPacketDialer>(GetDialer());
  cfg->resolver = std::make_shared<mieruDNSResolver>(Prefer());
  if (Error err = client_->Store(std::move(*cfg))) return err;
  if (Error err = client_->Start()) return Error::Wrap("failed to start mieru client", err);
  return {};
}

asio::awaitable<Result<constant::ConnPtr>> Mieru::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (Error err = ensureClientIsRunning()) co_return err;
  auto spec = metadataToMieruNetAddrSpec(*metadata);
  auto c = co_await client_->DialContext(ctx, spec);
  if (!c) co_return Error::Wrap(fmt::format("dial to {} failed", spec.String()), c.error());
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  if (Error err = ensureClientIsRunning()) co_return err;
  mt::NetAddrSpec spec;
  spec.net = "udp";
  const auto ip = metadata->DstIP.Unmap();
  if (ip.Is4()) {
    auto a = ip.As4();
    spec.ip.assign(a.begin(), a.end());
  } else {
    auto a = ip.As16();
    spec.ip.assign(a.begin(), a.end());
  }
  spec.port = metadata->DstPort;
  auto c = co_await client_->DialUDPAssociation(ctx, spec);
  if (!c) co_return Error::Wrap(fmt::format("dial to {} failed", spec.String()), c.error());
  auto pc = mt::NewUDPAssociateWrapper(mt::NewPacketOverStreamTunnel(*c));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), shared_from_this());
}

Error Mieru::Close() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "mieru", MakeConstructor<MieruOption>(NewMieru));

}  // namespace veltrane::adapter::outbound::mieru
