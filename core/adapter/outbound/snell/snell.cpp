#include "core/adapter/outbound/snell/snell.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/tlsopts.h"
#include "core/common/net/conn_context.h"
#include "core/transport/simple-obfs/obfs.h"

#include <fmt/format.h>

namespace veltrane::adapter::outbound::snell {

namespace sn = transport::snell;

void SnellOption::Describe(structure::Record<SnellOption>& r) {
  DescribeServer(r);
  r.Field("Psk", &SnellOption::Psk, R"(proxy:"psk")");
  r.Field("UDP", &SnellOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("Version", &SnellOption::Version, R"(proxy:"version,omitempty")");
  r.Field("Reuse", &SnellOption::Reuse, R"(proxy:"reuse,omitempty")");
  r.Field("ObfsOpts", &SnellOption::ObfsOpts, R"(proxy:"obfs-opts,omitempty")");
  r.Field("ClientFingerprint", &SnellOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void SnellObfsOption::Describe(structure::Record<SnellObfsOption>& r) {
  r.Field("Mode", &SnellObfsOption::Mode, R"(obfs:"mode,omitempty")");
  r.Field("Host", &SnellObfsOption::Host, R"(obfs:"host,omitempty")");
}

Snell::Snell(const BaseOption& base, SnellOption option, int version, bool reuse, SnellObfsOption obfs)
    : StreamBase(base, option.Basic, StreamSettings{}),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      version_(version),
      reuse_(reuse),
      obfs_(std::move(obfs)) {}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option) {
  const std::string addr = option.Addr();
  SnellObfsOption obfs;
  obfs.Host = "bing.com";
  if (Error e = PluginOptionDecoder().Decode(option.ObfsOpts, &obfs))
    return Error::WithCause(fmt::format("snell {} initialize obfs error: {}", addr, e.Message()), e);
  const std::string& mode = obfs.Mode;
  Snell::Layers layers;
  auto pluginErr = [&addr](const char* what, const Error& e) {
    return Error::WithCause(fmt::format("snell {} initialize {} error: {}", addr, what, e.Message()), e);
  };
  if (mode == "jls") {
    JLSPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.ObfsOpts, &o)) return pluginErr("jls-plugin", e);
    auto c = o.Build(option.ClientFingerprint);
    if (!c) return pluginErr("jls-plugin", c.error());
    layers.jls = *c;
  } else if (mode == "restls") {
    RestlsPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.ObfsOpts, &o)) return pluginErr("restls-plugin", e);
    auto c = o.Build(option.ClientFingerprint);
    if (!c) return pluginErr("restls-plugin", c.error());
    layers.restls = *c;
  } else if (mode == "shadow-tls") {
    ShadowTLSPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.ObfsOpts, &o)) return pluginErr("shadow-tls-plugin", e);
    layers.shadowTLS = o.Build(option.ClientFingerprint);
  } else if (!mode.empty() && mode != "tls" && mode != "http") return Error::Format("snell {} obfs mode error: {}", addr, mode);
  int version = option.Version == 0 ? 1 : option.Version;
  if (version == 5) version = 4;
  const bool reuse = version == 2 || (version == 4 && option.Reuse);
  if ((version == 1 || version == 2) && option.UDP) return Error::Format("snell version {} not support UDP", version);
  if (version < 1 || version > 4) return Error::Format("snell version error: {}", version);
  BaseOption b = NewBaseOption(option, constant::AdapterType::kSnell, option.UDP);
  auto s = std::make_shared<Snell>(b, std::move(option), version, reuse, std::move(obfs));
  s->layers_ = std::move(layers);
  if (reuse) {
    std::weak_ptr<Snell> weak = s;
    s->pool_ = sn::Pool::New([weak](Context::Ptr) { return Snell::poolDial(weak); });
  }
  return s;
}

// A pooled stream: dialled and keyed under a fixed time-out of its own.
asio::awaitable<Result<sn::SnellPtr>> Snell::poolDial(std::weak_ptr<Snell> weak) {
  auto self = weak.lock();
  if (!self) co_return Error::New("snell: the proxy is gone");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kPoolDialTimeout);
  auto c = co_await self->GetDialer()->DialContext(ctx, "tcp", self->Addr());
  if (!c) {
    cancel();
    co_return c.error();
  }
  auto s = co_await self->streamLayers(ctx, *c);
  cancel();
  if (!s) {
    (*c)->Close();
    co_return s.error();
  }
  co_return std::static_pointer_cast<sn::Snell>(*s);
}

Error Snell::checkDestination(const constant::Metadata& metadata) const {
  // The header's host length is one byte.
  const std::string host = metadata.String();
  if (metadata.NetWork != constant::NetWork::kUDP && host.size() > 255) return sn::HostTooLong(host.size());
  return {};
}

asio::awaitable<Result<net::ConnPtr>> Snell::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (layers_.jls) {
    auto r = co_await transport::jls::NewClient(std::move(ctx), std::move(c), *layers_.jls);
    if (!r) co_return r.error();
    c = *r;
  } else if (layers_.restls) {
    auto r = co_await transport::restls::NewRestls(std::move(ctx), std::move(c), *layers_.restls);
    if (!r) co_return r.error();
    c = *r;
  } else if (layers_.shadowTLS) {
    auto r = co_await transport::shadowtls::NewShadowTLS(std::move(ctx), std::move(c), *layers_.shadowTLS);
    if (!r) co_return r.error();
    c = *r;
  } else if (obfs_.Mode == "tls") c = transport::simpleobfs::NewTLSObfs(std::move(c), obfs_.Host);
  else if (obfs_.Mode == "http") c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfs_.Host, std::to_string(option_.Port));
  co_return net::ConnPtr(sn::StreamConn(std::move(c), psk_, version_));
}

asio::awaitable<Error> Snell::writeHeader(net::Conn& c, const constant::Metadata& metadata) {
  if (metadata.NetWork == constant::NetWork::kUDP) {
    if (Error e = co_await sn::WriteUDPHeader(c, version_)) co_return e;
    if (version_ == 4) {
      if (auto* s = dynamic_cast<sn::Snell*>(&c)) co_return co_await s->ReadReply();
    }
    co_return Error{};
  }
  co_return co_await sn::WriteHeaderWithReuse(c, metadata.String(), metadata.DstPort, version_, reuse_);
}

asio::awaitable<Result<net::ConnPtr>> Snell::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                              const constant::Metadata& metadata) {
  if (Error e = co_await writeHeader(*c, metadata)) co_return e;
  co_return c;
}

asio::awaitable<Result<constant::ConnPtr>> Snell::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (!pool_) co_return co_await StreamBase::DialContext(std::move(ctx), std::move(metadata));
  if (Error e = checkDestination(*metadata)) co_return e;
  auto pc = co_await pool_->Get();
  if (!pc) co_return pc.error();
  net::ConnPtr conn = *pc;
  // The header goes out with the first data (or before the first read):
  // one write of the stream for both. Every close of a pooled stream sends
  // the end marker first, which takes a header still held along.
  if (metadata->NetWork != constant::NetWork::kUDP) (*pc)->Stream().HoldNextWrite();
  auto finish = net::SetupContextForConn(ctx, conn);
  Error err = co_await writeHeader(*conn, *metadata);
  co_await finish(&err);
  if (err) {
    conn->Close();
    co_return err;
  }
  (*pc)->MarkReusable();
  co_return NewConn(conn, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata) {
  // The wrapper is named first: g++ 12 may destroy a temporary built inside
  // a co_await twice.
  PacketWrapper wrap = [](net::ConnPtr s, const constant::Metadata&) -> Result<net::PacketConnPtr> {
    auto sn = std::dynamic_pointer_cast<sn::Snell>(s);
    if (!sn) return Error::New("snell: not a snell stream");
    return net::PacketConnPtr(std::make_shared<sn::PacketConn>(std::move(sn)));
  };
  co_return co_await listenPacketOverStream(std::move(ctx), std::move(metadata), std::move(wrap));
}

VELTRANE_REGISTER(ProxyKind, "snell", MakeConstructor<SnellOption>(NewSnell));

}  // namespace veltrane::adapter::outbound::snell
