#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/registry.h"

#include "core/adapter/outbound/tlsutil.h"
#include "core/common/net/conn_context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace veltrane::adapter::outbound {

namespace socks5 = transport::socks5;

void Socks5Option::Describe(structure::Record<Socks5Option>& r) {
  r.Embed("BasicOption", &Socks5Option::Basic);
  r.Field("Name", &Socks5Option::Name, R"(proxy:"name")");
  r.Field("Server", &Socks5Option::Server, R"(proxy:"server")");
  r.Field("Port", &Socks5Option::Port, R"(proxy:"port")");
  r.Field("UserName", &Socks5Option::UserName, R"(proxy:"username,omitempty")");
  r.Field("Password", &Socks5Option::Password, R"(proxy:"password,omitempty")");
  r.Field("TLS", &Socks5Option::TLS, R"(proxy:"tls,omitempty")");
  r.Field("UDP", &Socks5Option::UDP, R"(proxy:"udp,omitempty")");
  r.Field("SkipCertVerify", &Socks5Option::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &Socks5Option::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Fingerprint", &Socks5Option::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  r.Field("Certificate", &Socks5Option::Certificate, R"(proxy:"certificate,omitempty")");
  r.Field("PrivateKey", &Socks5Option::PrivateKey, R"(proxy:"private-key,omitempty")");
}

Socks5::Socks5(const BaseOption& base, Socks5Option option, std::shared_ptr<const tls::Config> tlsConfig)
    : Base(base), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {
  if (!option_.UserName.empty()) user_ = socks5::Credentials{option_.UserName, option_.Password};
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
  std::shared_ptr<const tls::Config> tlsConfig;
  if (option.TLS) {
    ClientTLSOptions t;
    t.ServerName = option.Server;
    t.SkipCertVerify = option.SkipCertVerify;
    t.Fingerprint = option.Fingerprint;
    t.NameCertVerify = option.NameCertVerify;
    t.Certificate = option.Certificate;
    t.PrivateKey = option.PrivateKey;
    auto cfg = NewClientTLSConfig(t);
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  BaseOption b;
  b.Name = option.Name;
  b.Addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  b.Type = constant::AdapterType::kSocks5;
  b.ProviderName = option.Basic.ProviderName;
  b.UDP = option.UDP;
  b.TFO = option.Basic.TFO;
  b.MPTCP = option.Basic.MPTCP;
  b.Interface = option.Basic.Interface;
  b.RoutingMark = option.Basic.RoutingMark;
  b.Prefer = option.Basic.IPVersion;
  const BasicOption basic = option.Basic;
  auto s = std::make_shared<Socks5>(b, std::move(option), std::move(tlsConfig));
  s->SetDialer(basic.NewDialer(s->DialOptions()));
  return s;
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

asio::awaitable<Result<net::ConnPtr>> Socks5::WrapTLS(Context::Ptr ctx, net::ConnPtr c) {
  if (!tlsConfig_) co_return c;
  auto t = co_await tls::DialContext(ctx, c, tlsConfig_);
  if (!t) co_return Error::Wrap(fmt::format("{} connect error", Addr()), t.error());
  co_return net::ConnPtr(*t);
}

asio::awaitable<Result<socks5::Addr>> Socks5::clientHandshakeContext(Context::Ptr ctx, net::ConnPtr c,
                                                                     socks5::Addr addr, uint8_t command) {
  auto finish = net::SetupContextForConn(ctx, c);
  auto r = co_await socks5::ClientHandshake(*c, addr, command, user_ ? &*user_ : nullptr);
  Error err = r ? Error{} : r.error();
  co_await finish(&err);
  if (err) co_return err;
  co_return std::move(*r);
}

asio::awaitable<Result<constant::ConnPtr>> Socks5::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Error::Wrap(fmt::format("{} connect error", Addr()), c.error());
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s) {
    (*c)->Close();
    co_return s.error();
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<net::ConnPtr>> Socks5::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                                constant::MetadataPtr metadata) {
  // A name the one-byte length cannot carry is refused before anything is sent.
  auto addr = serializesSocksAddr(*metadata);
  if (!addr) co_return addr.error();
  auto t = co_await WrapTLS(ctx, c);
  if (!t) co_return t.error();
  auto r = co_await clientHandshakeContext(ctx, *t, std::move(*addr), socks5::CmdConnect);
  if (!r) co_return r.error();
  co_return *t;
}

namespace {

// One UDP association: the local socket and the control connection whose
// life it shares. Replies are taken only from the relay address.
class socksPacketConn final : public net::PacketConn {
 public:
  socksPacketConn(net::PacketConnPtr pc, net::Address rAddr, net::ConnPtr tcpConn)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)) {}

  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return std::make_error_code(std::errc::invalid_argument);
    auto frame = socks5::EncodeUDPPacket(addr, b);
    if (!frame) co_return std::make_error_code(std::errc::invalid_argument);
    co_return co_await pc_->WriteTo(*frame, rAddr_);
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (r.ec) co_return r;
      // Anybody who can reach the local socket could forge replies.
      if (!FromRelay(r.from)) continue;
      auto pkt = socks5::DecodeUDPPacket(b.subspan(0, r.n));
      if (!pkt) co_return net::PacketResult{0, {}, DecodeError(pkt.error())};
      net::Address from = socks5::UDPAddr(pkt->addr);
      if (!from.IsValid()) co_return net::PacketResult{0, {}, ParseUDPAddrError()};
      const size_t n = pkt->payload.size();
      std::memmove(b.data(), pkt->payload.data(), n);
      co_return net::PacketResult{n, from, {}};
    }
  }

  std::error_code Close() override {
    tcpConn_->Close();
    return pc_->Close();
  }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { pc_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { pc_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return pc_->HonoursDeadlines(); }

  // The decoder's and "parse udp addr error" failures as codes of their own,
  // so a datagram reader sees their texts.
  static std::error_code ParseUDPAddrError();
  static std::error_code DecodeError(const Error& e);

 private:
  bool FromRelay(const net::Address& from) const {
    return from.Port() == rAddr_.Port() && from.IP().Unmap() == rAddr_.IP().Unmap();
  }

  net::PacketConnPtr pc_;
  net::Address rAddr_;
  net::ConnPtr tcpConn_;
};

// Datagram reads report std::error_code; these texts come from the decoder
// and this adapter.
class DatagramErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socks5-udp"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 1: return "parse udp addr error";
      case 2: return socks5::ErrInsufficientLength.Message();
      case 3: return socks5::ErrFragmented.Message();
      case 4: return socks5::ErrReservedNotZero.Message();
      default: return socks5::ErrUDPHeader.Message();
    }
  }
};
const DatagramErrorCategory kDatagramErrors;

std::error_code socksPacketConn::ParseUDPAddrError() { return {1, kDatagramErrors}; }
std::error_code socksPacketConn::DecodeError(const Error& e) {
  if (e.Is(socks5::ErrInsufficientLength)) return {2, kDatagramErrors};
  if (e.Is(socks5::ErrFragmented)) return {3, kDatagramErrors};
  if (e.Is(socks5::ErrReservedNotZero)) return {4, kDatagramErrors};
  return {5, kDatagramErrors};
}

// The association lives exactly as long as its control connection.
asio::awaitable<void> DrainControl(net::ConnPtr tcpConn, net::PacketConnPtr pc) {
  std::array<uint8_t, 512> sink;
  for (;;) {
    auto r = co_await tcpConn->Read(sink);
    if (r.ec) break;
  }
  tcpConn->Close();
  pc->Close();
}

}  // namespace

asio::awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  auto dialed = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!dialed) co_return Error::Wrap(fmt::format("{} connect error", Addr()), dialed.error());
  net::ConnPtr raw = *dialed;
  auto fail = [&raw](Error e) -> Error {
    raw->Close();
    return e;
  };
  auto c = co_await WrapTLS(ctx, raw);
  if (!c) co_return fail(c.error());
  netip::AddrPort any{netip::IPAddr::V4(0, 0, 0, 0), 0};
  socks5::Addr request = socks5::AddrFromStdAddrPort(any);
  auto bound = co_await clientHandshakeContext(ctx, *c, std::move(request), socks5::CmdUDPAssociate);
  if (!bound) co_return fail(Error::Wrap("client hanshake error", bound.error()));
  const socks5::Addr& ba = *bound;
  netip::AddrPort relay;
  if (!ba.empty() && ba[0] == socks5::AtypIPv4 && ba.size() == 7) {
    relay.addr = netip::IPAddr::V4({ba[1], ba[2], ba[3], ba[4]});
    relay.port = static_cast<uint16_t>(ba[5] << 8 | ba[6]);
  } else if (!ba.empty() && ba[0] == socks5::AtypIPv6 && ba.size() == 19) {
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), ba.data() + 1, 16);
    relay.addr = netip::IPAddr::V6(ip);
    relay.port = static_cast<uint16_t>(ba[17] << 8 | ba[18]);
  } else {
    co_return fail(Error::New("invalid UDP bind address"));
  }
  if (relay.addr.IsUnspecified()) {
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::kIPv4Prefer);
    if (!server) co_return fail(server.error());
    relay.addr = server->addr;
  }
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", relay);
  if (!pc) co_return fail(pc.error());
  net::ConnPtr control = *c;
  runtime::Spawn(control->GetExecutor(), DrainControl(control, *pc), "socks5-udp-control");
  auto assoc = std::make_shared<socksPacketConn>(*pc, net::Address::UDP(relay), control);
  co_return NewPacketConn(assoc, shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "socks5", MakeConstructor<Socks5Option>(NewSocks5));

}  // namespace veltrane::adapter::outbound
