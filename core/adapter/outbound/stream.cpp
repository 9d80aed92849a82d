#include "core/adapter/outbound/stream.h"

#include "core/common/net/conn_context.h"
#include "core/component/tls/conn.h"

#include <fmt/format.h>

namespace veltrane::adapter::outbound {

StreamBase::StreamBase(const BaseOption& base, BasicOption basic, StreamSettings settings)
    : Base(base), basic_(std::move(basic)), settings_(std::move(settings)) {
  SetDialer(basic_.NewDialer(Base::DialOptions()));
}

constant::ProxyInfo StreamBase::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = basic_.DialerProxy;
  return info;
}

Error StreamBase::connectFailure(const Error& cause) const {
  switch (settings_.errors) {
    case ConnectError::kWrapped: return Error::Wrap(fmt::format("{} connect error", Addr()), cause);
    case ConnectError::kText: return Error::Format("{} connect error: {}", Addr(), cause.Message());
    case ConnectError::kUnchanged: break;
  }
  return cause;
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::dialServer(Context::Ptr ctx) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return connectFailure(c.error());
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::dialRaw(Context::Ptr ctx, const constant::Metadata&) {
  return dialServer(std::move(ctx));
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::tlsLayer(Context::Ptr ctx, net::ConnPtr c,
                                                           std::shared_ptr<const tls::Config> cfg) {
  auto t = co_await tls::DialContext(ctx, c, std::move(cfg));
  if (!t) co_return settings_.wrapHandshake ? t.error() : connectFailure(t.error());
  co_return net::ConnPtr(*t);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (!settings_.tls) co_return c;
  co_return co_await tlsLayer(std::move(ctx), std::move(c), settings_.tls);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::layersAndHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                                     const constant::Metadata& metadata) {
  auto layered = co_await streamLayers(ctx, std::move(c));
  if (!layered) co_return layered.error();
  net::ConnPtr s = *layered;
  auto finish = net::SetupContextForConn(ctx, s);
  auto r = co_await protocolHandshake(ctx, s, metadata);
  Error err = r ? Error{} : r.error();
  co_await finish(&err);
  if (err) co_return err;
  co_return std::move(*r);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                                    constant::MetadataPtr metadata) {
  if (Error err = checkDestination(*metadata)) co_return err;
  co_return co_await layersAndHandshake(std::move(ctx), std::move(c), *metadata);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::buildStream(Context::Ptr ctx, net::ConnPtr raw,
                                                              const constant::Metadata& metadata) {
  auto s = co_await layersAndHandshake(std::move(ctx), raw, metadata);
  if (s) co_return s;
  raw->Close();
  co_return settings_.wrapHandshake ? connectFailure(s.error()) : s.error();
}

asio::awaitable<Result<constant::ConnPtr>> StreamBase::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  if (Error err = checkDestination(*metadata)) co_return err;
  auto raw = co_await dialRaw(ctx, *metadata);
  if (!raw) co_return raw.error();
  auto s = co_await buildStream(ctx, *raw, *metadata);
  if (!s) co_return s.error();
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<net::ConnPtr>> StreamBase::dialLayers(Context::Ptr ctx, const constant::Metadata& metadata) {
  auto raw = co_await dialRaw(ctx, metadata);
  if (!raw) co_return raw.error();
  auto layered = co_await streamLayers(ctx, *raw);
  if (layered) co_return layered;
  (*raw)->Close();
  co_return settings_.wrapHandshake ? connectFailure(layered.error()) : layered.error();
}

asio::awaitable<Result<constant::PacketConnPtr>> StreamBase::listenPacketOverStream(Context::Ptr ctx,
                                                                                    constant::MetadataPtr metadata,
                                                                                    PacketWrapper wrap) {
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  if (Error err = checkDestination(*metadata)) co_return err;
  auto raw = co_await dialRaw(ctx, *metadata);
  if (!raw) co_return raw.error();
  auto s = co_await buildStream(ctx, *raw, *metadata);
  if (!s) co_return s.error();
  auto pc = wrap(*s, *metadata);
  if (!pc) {
    (*s)->Close();
    co_return pc.error();
  }
  co_return NewPacketConn(*pc, shared_from_this());
}

}  // namespace veltrane::adapter::outbound
