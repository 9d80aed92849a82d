// The listener layers of the camouflage transports: ShadowTLS, Restls, JLS
// and TLSMirror. Each turns its option record into a Builder whose
// listener yields connections that passed the layer's handshake; the
// handshakes themselves are the transports' (their entry points).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn_context.h"
#include "core/common/net/tcp.h"
#include "core/constant/tunnel.h"
#include "core/listener/config/config.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/tlsmirror/tlsmirror.h"

#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener {

// The handshake listener of a layer: one task per connection; a fault is
// logged with panic_text ("<layer> server panic: %s\n%s"), none when empty.
net::ListenerPtr NewLayerListener(net::ListenerPtr l, net::ConnHandler handshake, std::string panic_text);

namespace shadowtls {
struct User {
  std::string Name;
  std::string Password;
};
struct HandshakeOptions {
  std::string Dest;
  std::string Proxy;
};
struct Options {
  bool Enable = false;  // not consulted
  int Version = 0;
  std::string Password;
  std::vector<User> Users;
  HandshakeOptions Handshake;
  std::vector<std::pair<std::string, HandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
class Builder {
 public:
  explicit Builder(std::shared_ptr<const transport::shadowtls::ServerConfig> c) : c_(std::move(c)) {}
  const transport::shadowtls::ServerConfig& Get() const { return *c_; }
  net::ListenerPtr NewListener(net::ListenerPtr l) const;

 private:
  std::shared_ptr<const transport::shadowtls::ServerConfig> c_;
};
Result<std::shared_ptr<Builder>> New(constant::TunnelPtr tunnel, const Options& o);
}  // namespace shadowtls

namespace restls {
struct Options {
  bool Enable = false;
  std::string Dest;
  std::string Password;
  std::string RestlsScript;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;
};
class Builder {
 public:
  explicit Builder(std::shared_ptr<const transport::restls::ServerConfig> c) : c_(std::move(c)) {}
  const transport::restls::ServerConfig& Get() const { return *c_; }
  net::ListenerPtr NewListener(net::ListenerPtr l) const;

 private:
  std::shared_ptr<const transport::restls::ServerConfig> c_;
};
std::shared_ptr<Builder> New(constant::TunnelPtr tunnel, const Options& o);
}  // namespace restls

namespace jls {
struct User {
  std::string Username;
  std::string Password;
};
struct Options {
  bool Enable = false;  // not consulted
  std::vector<User> Users;
  std::string SNI;
  std::string Dest;
  std::vector<std::string> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
};
class Builder {
 public:
  explicit Builder(std::shared_ptr<const transport::jls::ServerConfig> c) : c_(std::move(c)) {}
  const transport::jls::ServerConfig& Get() const { return *c_; }
  net::ListenerPtr NewListener(net::ListenerPtr l) const;

 private:
  std::shared_ptr<const transport::jls::ServerConfig> c_;
};
Result<std::shared_ptr<Builder>> New(constant::TunnelPtr tunnel, const Options& o);
}  // namespace jls

namespace tlsmirror {
struct Options {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  transport::tlsmirror::TimeSpec DeferInstanceDerivedWriteTime;
  bool TransportLayerPadding = false;
  std::optional<transport::tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
};
class Builder {
 public:
  Builder(Options o, constant::TunnelPtr tunnel) : o_(std::move(o)), tunnel_(std::move(tunnel)) {}
  // With enrolment, a key that decodes and a control host: a tunnel that
  // serves the control connections itself; otherwise tunnel unchanged.
  constant::TunnelPtr WrapTunnel(constant::TunnelPtr tunnel) const;
  net::ListenerPtr NewListener(net::ListenerPtr l) const;

 private:
  Options o_;
  constant::TunnelPtr tunnel_;
};
}  // namespace tlsmirror

// The layer a protocol server's record enables, the first of ShadowTLS,
// Restls and JLS, as the wrap of its TCP sockets; null when none is
// enabled. Building the layer's settings may fail.
using SocketsWrap = std::function<Error(std::vector<net::ListenerPtr>& sockets)>;
Result<SocketsWrap> CamouflageWrap(constant::TunnelPtr tunnel, const config::ShadowTLS& shadowTLS,
                                   const config::ResTLS& resTLS, const config::JLSConfig& jls);

// The user the ShadowTLS or JLS layer authenticated on an accepted stream
// (JLS's when both name one); empty when neither did.
std::string LayerUser(const net::ConnPtr& c);

}  // namespace veltrane::listener
