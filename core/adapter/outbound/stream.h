// The base of the outbounds that carry each connection in a stream to
// their server: dial, the layers (TLS, then a transport), the protocol's
// handshake and the tracked connection, written once. A protocol supplies
// its handshake and, where it differs, the dial and the layers:
//
//   class HTTPOutbound final : public StreamBase {
//     asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr, net::ConnPtr,
//                                                            const constant::Metadata&) override;
//   };
#pragma once

#include "core/adapter/outbound/base.h"

#include <functional>
#include <memory>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::adapter::outbound {

// How a failed dial or layer reads.
enum class ConnectError {
  kWrapped,    // "<server> connect error: <cause>", the cause kept for Is
  kText,       // the same text with only the cause's text
  kUnchanged,  // the cause as it is
};

struct StreamSettings {
  ConnectError errors = ConnectError::kWrapped;
  // Also wrap failures of the handshake, once, in DialContext; the layers
  // then return theirs unchanged. Otherwise the TLS layer wraps its own
  // failures and the handshake's pass unchanged.
  bool wrapHandshake = false;
  // The TLS layer of the default layers; none for a plain stream.
  std::shared_ptr<const tls::Config> tls;
};

class StreamBase : public Base {
 public:
  // One stream to the destination: dialRaw, StreamConnContext, NewConn.
  // A failure closes what was dialed.
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  // The layers and the handshake on a stream already open to the server;
  // the stream to use afterwards.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr metadata);
  // With the record's dialer-proxy.
  constant::ProxyInfo ProxyInfo() const override;

  const BasicOption& Basic() const { return basic_; }
  const std::shared_ptr<const tls::Config>& TLSConfig() const { return settings_.tls; }

 protected:
  // Sets the adapter's dialer from basic and the base's dial options.
  StreamBase(const BaseOption& base, BasicOption basic, StreamSettings settings);

  // Refuses a destination the protocol cannot write, before anything is
  // dialed or sent.
  virtual Error checkDestination(const constant::Metadata&) const { return {}; }
  // The stream a connection starts from: by default a new TCP connection to
  // the server (dialServer). Protocols that share one connection (SSH,
  // gRPC) return a stream of it.
  virtual asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata);
  // TLS when configured; a protocol with a transport (WebSocket, gRPC, ...)
  // puts it here, after tlsLayer.
  virtual asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c);
  // The protocol's own exchange on the layered stream, while the stream is
  // tied to ctx; the stream to hand out.
  virtual asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                                 const constant::Metadata& metadata) = 0;

  // A new TCP connection to the server through the adapter's dialer, its
  // failure as the settings say.
  asio::awaitable<Result<net::ConnPtr>> dialServer(Context::Ptr ctx);
  // The TLS client handshake with cfg on c.
  asio::awaitable<Result<net::ConnPtr>> tlsLayer(Context::Ptr ctx, net::ConnPtr c,
                                                 std::shared_ptr<const tls::Config> cfg);
  // dialRaw and streamLayers, for exchanges other than a stream's (a
  // UDP association): the layered stream, or the failure with the dial
  // closed.
  asio::awaitable<Result<net::ConnPtr>> dialLayers(Context::Ptr ctx, const constant::Metadata& metadata);

  // Datagrams carried in the stream: ResolveUDP, then the stream path with
  // the datagram's metadata, then wrap turns the stream into the protocol's
  // datagram socket, handed out through NewPacketConn.
  using PacketWrapper = std::function<Result<net::PacketConnPtr>(net::ConnPtr stream, const constant::Metadata&)>;
  asio::awaitable<Result<constant::PacketConnPtr>> listenPacketOverStream(Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata,
                                                                          PacketWrapper wrap);

  // cause in the form the settings give.
  Error connectFailure(const Error& cause) const;

 private:
  // StreamConnContext once the destination passed.
  asio::awaitable<Result<net::ConnPtr>> layersAndHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                           const constant::Metadata& metadata);
  // The stream path after dialRaw; a failure closes raw.
  asio::awaitable<Result<net::ConnPtr>> buildStream(Context::Ptr ctx, net::ConnPtr raw,
                                                    const constant::Metadata& metadata);

  BasicOption basic_;
  StreamSettings settings_;
};

}  // namespace veltrane::adapter::outbound
