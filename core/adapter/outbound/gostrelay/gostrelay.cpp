#include "core/adapter/outbound/gostrelay/gostrelay.h"

#include "core/adapter/outbound/registry.h"

#include <fmt/format.h>

namespace veltrane::adapter::outbound::gostrelay {

void GostRelayOption::Describe(structure::Record<GostRelayOption>& r) {
  DescribeServer(r);
  r.Field("Forward", &GostRelayOption::Forward, R"(proxy:"forward,omitempty")");
  r.Field("UDP", &GostRelayOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("TLS", &GostRelayOption::TLS, R"(proxy:"tls,omitempty")");
  r.Field("Mux", &GostRelayOption::Mux, R"(proxy:"mux,omitempty")");
  r.Field("SNI", &GostRelayOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("Username", &GostRelayOption::Username, R"(proxy:"username,omitempty")");
  r.Field("Password", &GostRelayOption::Password, R"(proxy:"password,omitempty")");
  r.Field("SkipCertVerify", &GostRelayOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &GostRelayOption::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Fingerprint", &GostRelayOption::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  r.Field("Certificate", &GostRelayOption::Certificate, R"(proxy:"certificate,omitempty")");
  r.Field("PrivateKey", &GostRelayOption::PrivateKey, R"(proxy:"private-key,omitempty")");
  r.Field("ClientFingerprint", &GostRelayOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

GostRelay::GostRelay(const BaseOption& base, GostRelayOption option) : Base(base), option_(std::move(option)) {
  const auto& o = option_;
  transport::gost::RelayOption r{.Server = o.Server, .Port = o.Port, .Forward = o.Forward, .TLS = o.TLS, .Mux = o.Mux,
                                 .SNI = o.SNI, .Username = o.Username, .Password = o.Password,
                                 .SkipCertVerify = o.SkipCertVerify, .NameCertVerify = o.NameCertVerify,
                                 .Fingerprint = o.Fingerprint, .Certificate = o.Certificate,
                                 .PrivateKey = o.PrivateKey, .ClientFingerprint = o.ClientFingerprint};
  // The plain dialer reaches the relay server; the adapter dials through
  // the relay dialer only.
  dialer_ = std::make_shared<transport::gost::RelayDialer>(o.Basic.NewDialer(Base::DialOptions()), std::move(r));
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption option) {
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
    return Error::Format("gost-relay {} requires a valid server and port", option.Name);
  BaseOption b = NewBaseOption(option, constant::AdapterType::kGostRelay, option.UDP);
  return std::make_shared<GostRelay>(b, std::move(option));
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  info.SMUX = option_.Mux;
  return info;
}

asio::awaitable<Result<constant::ConnPtr>> GostRelay::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto c = co_await dialer_->DialContext(ctx, "tcp", metadata->RemoteAddress());
  if (!c) co_return Error::Wrap(fmt::format("{} connect error", Addr()), c.error());
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(Context::Ptr ctx,
                                                                              constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  netip::AddrPort target{metadata->DstIP.Unmap(), metadata->DstPort};
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", target);
  if (!pc) co_return Error::Wrap(fmt::format("{} udp connect error", Addr()), pc.error());
  co_return NewPacketConn(*pc, shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "gost-relay", MakeConstructor<GostRelayOption>(NewGostRelay));

}  // namespace veltrane::adapter::outbound::gostrelay
