// The REALITY layer of a listener. Each client's first flight is read
// (at most 30 s); a client that proves the shared key, a listed name, a
// fresh time and a listed short ID gets our own TLS 1.3 server with a
// certificate that answers the proof. Every other client is relayed to the
// real site (dest) under the fall-back limits, and never reaches the
// protocol.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/tlsconn.h"
#include "core/component/tls/x509.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener::reality {

struct LimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;  // 0: no limit
  uint64_t BurstBytesPerSec = 0;
};

struct Config {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;  // microseconds; 0 turns the check off
  std::string Proxy;
  LimitFallback LimitFallbackUpload;
  LimitFallback LimitFallbackDownload;
  // Until the client is judged, and again for its TLS handshake.
  std::chrono::milliseconds HandshakeTimeout{30000};
};

// Opens the connection to the real site.
using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;

struct Settings {
  std::string Dest;
  std::array<uint8_t, 32> PrivateKey{};
  std::vector<std::string> ServerNames;
  std::chrono::nanoseconds MaxTimeDifference{0};
  std::vector<std::array<uint8_t, 8>> ShortIDs;
  DialFn Dial;
  LimitFallback Upload, Download;
  std::chrono::milliseconds HandshakeTimeout{30000};
  // The Ed25519 key and the DER of a certificate for it, whose signature
  // bytes each connection replaces with its proof.
  tls::PrivateKey CertKey;
  std::vector<uint8_t> CertDER;
  ~Settings();
};

class Builder {
 public:
  explicit Builder(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}
  const Settings& Get() const { return *s_; }
  // The handshake listener over a TCP socket listener: Accept yields
  // connections that passed REALITY.
  net::ListenerPtr NewListener(net::ListenerPtr l) const;

 private:
  std::shared_ptr<const Settings> s_;
};

// "decode private key: <cause>", "invalid private key", "invalid
// short_id[i]: <text>", "decode short_id[i] '<text>': <cause>".
Result<std::shared_ptr<Builder>> Build(const Config& c, DialFn dial);

// One client: the protocol's connection, or an error once the relay to dest
// ended (or the client failed before a decision).
asio::awaitable<Result<net::ConnPtr>> Serve(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Settings> s);

// What the first flight says; exposed for the fuzzer and the tests.
struct ClientHelloView {
  std::vector<uint8_t> message;  // the ClientHello handshake message
  std::span<const uint8_t> random;
  std::string server_name;
  bool tls13 = false;
  std::optional<std::array<uint8_t, 32>> x25519;  // the X25519 share, or the hybrid's half
};
// The whole handshake message from the first records of a stream (bytes
// received so far): the view, none while more is needed, or an error for
// what cannot be a ClientHello.
Result<std::optional<ClientHelloView>> ReadClientHello(std::span<const uint8_t> first_flight, size_t* consumed);

// The proven client's connection: the relay may go around it, and its
// half-close ends the whole connection (there is no TLS half-close here).
class RealityConnWrapper final : public net::WrapperConnT<net::Conn, tls::TLSConn> {
 public:
  explicit RealityConnWrapper(tls::TLSConnPtr c) : WrapperConnT(std::move(c)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->Close(); }
  tls::ConnectionState State() const { return conn_->State(); }
  net::ConnPtr NetConn() const override { return conn_->NetConn(); }
};

}  // namespace veltrane::listener::reality
