#include "core/adapter/outbound/anytls/anytls.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/packet/enhance.h"
#include "core/transport/uot/uot.h"

namespace veltrane::adapter::outbound::anytls {

void AnyTLSOption::Describe(structure::Record<AnyTLSOption>& r) {
  DescribeServer(r);
  r.Field("Password", &AnyTLSOption::Password, R"(proxy:"password")");
  r.Field("ALPN", &AnyTLSOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("SNI", &AnyTLSOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ECHOpts", &AnyTLSOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("ShadowTLSOpts", &AnyTLSOption::ShadowTLSOpts, R"(proxy:"shadow-tls-opts,omitempty")");
  r.Field("RestlsOpts", &AnyTLSOption::RestlsOpts, R"(proxy:"restls-opts,omitempty")");
  r.Field("JLSOpts", &AnyTLSOption::JLSOpts, R"(proxy:"jls-opts,omitempty")");
  r.Field("ClientFingerprint", &AnyTLSOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  r.Embed("TLSOptions", &AnyTLSOption::TLSOpts);
  r.Field("UDP", &AnyTLSOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("ClientMetadata", &AnyTLSOption::ClientMetadata, R"(proxy:"client-metadata,omitempty")");
  r.Field("IdleSessionCheckInterval", &AnyTLSOption::IdleSessionCheckInterval,
          R"(proxy:"idle-session-check-interval,omitempty")");
  r.Field("IdleSessionTimeout", &AnyTLSOption::IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")");
  r.Field("MinIdleSession", &AnyTLSOption::MinIdleSession, R"(proxy:"min-idle-session,omitempty")");
  r.Field("DisableReuse", &AnyTLSOption::DisableReuse, R"(proxy:"disable-reuse,omitempty")");
}

AnyTLS::AnyTLS(const BaseOption& base, AnyTLSOption option)
    : StreamBase(base, option.Basic, StreamSettings{.errors = ConnectError::kUnchanged, .tls = nullptr}),
      option_(std::move(option)) {}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  const yaml::Value noReality;
  const SecurityLayerRecords records{option.ECHOpts, option.ShadowTLSOpts, option.RestlsOpts, option.JLSOpts,
                                     noReality};
  auto layers = ParseSecurityLayers(records);
  if (!layers) return layers.error();
  const std::string host = option.SNI.empty() ? option.Server : option.SNI;
  auto state = ParseSecurityState(records, host, option.ClientFingerprint);
  if (!state) return state.error();
  BaseOption b = NewBaseOption(option, constant::AdapterType::kAnyTLS, option.UDP);
  auto a = std::make_shared<AnyTLS>(b, std::move(option));
  const auto& o = a->option_;
  a->record_ = MakeTLSRecord(host, o.TLSOpts, o.ClientFingerprint, o.ALPN, *state);
  transport::anytls::ClientConfig cfg;
  cfg.Password = o.Password;
  cfg.ClientMetadata = o.ClientMetadata;
  cfg.IdleSessionCheckInterval = std::chrono::seconds(o.IdleSessionCheckInterval);
  cfg.IdleSessionTimeout = std::chrono::seconds(o.IdleSessionTimeout);
  cfg.MinIdleSession = o.MinIdleSession;
  cfg.DisableReuse = o.DisableReuse;
  cfg.Dial = [d = a->GetDialer(), addr = a->Addr()](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await d->DialContext(std::move(ctx), "tcp", addr);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  cfg.TLS = a->record_;
  a->client_ = transport::anytls::Client::New(Context::Background(), std::move(cfg));
  return a;
}

Error AnyTLS::checkDestination(const constant::Metadata& metadata) const {
  if (metadata.NetWork == constant::NetWork::kUDP) return {};
  auto addr = serializesSocksAddr(metadata);
  return addr ? Error{} : addr.error();
}

asio::awaitable<Result<net::ConnPtr>> AnyTLS::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  Result<std::vector<uint8_t>> dest = std::vector<uint8_t>{};
  if (metadata.NetWork == constant::NetWork::kUDP) {
    dest = transport::uot::RequestDestination(transport::uot::kVersion);
  } else {
    dest = serializesSocksAddr(metadata);
  }
  if (!dest) co_return dest.error();
  co_return co_await client_->CreateProxy(std::move(ctx), *dest);
}

asio::awaitable<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(Context::Ptr ctx,
                                                                            constant::MetadataPtr metadata) {
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  auto dst = metadata->UDPAddr();
  if (!dst) co_return Error::New("invalid udp destination");
  auto c = co_await DialContext(ctx, metadata);
  if (!c) co_return c.error();
  auto lazy = transport::uot::NewLazyConn(*c, {.IsConnect = false, .Destination = *dst});
  if (!lazy) {
    (*c)->Close();
    co_return lazy.error();
  }
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*lazy), shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "anytls", MakeConstructor<AnyTLSOption>(NewAnyTLS));

}  // namespace veltrane::adapter::outbound::anytls
