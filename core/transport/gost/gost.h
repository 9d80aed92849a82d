// The GOST relay client: one relay connection per request (optionally TLS,
// optionally the single stream of a private smux session), a request that
// names the target and the credentials as features, and the response's
// status; then the proxied bytes, or datagrams of a 2-byte length and the
// payload bound to one target. Also the WebSocket plug-in of the "ss"
// outbound, with the same one-stream session.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/constant/adapters.h"
#include "core/transport/mux/session.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::tls {
struct Config;
}

namespace veltrane::transport::gost {

enum class Errc {
  packet_too_large = 1,  // "gost relay udp packet too large"
  wrong_destination,     // "gost relay udp association is bound to another target"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::gost

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::gost::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::gost {

inline constexpr uint8_t kVersion = 0x01;
inline constexpr uint8_t kFlagConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x81;
inline constexpr uint8_t kFeatureUserAuth = 0x01;
inline constexpr uint8_t kFeatureAddr = 0x02;
inline constexpr uint8_t kFeatureNetwork = 0x04;
inline constexpr uint16_t kNetworkTCP = 0x0000;
inline constexpr uint16_t kNetworkUDP = 0x0001;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrDomain = 0x03;
inline constexpr uint8_t kAddrIPv6 = 0x04;

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

// The target feature's payload: type, address, 2-byte port.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target);
// The request in the pieces it is written in: the 4-byte header, then each
// feature. An empty target (forward mode) sends no address feature.
Result<std::vector<std::vector<uint8_t>>> RelayRequest(uint8_t flags, std::string_view target, uint16_t network,
                                                       std::string_view user, std::string_view pass);
asio::awaitable<Error> WriteRelayRequest(net::Conn& c, uint8_t flags, std::string_view target, uint16_t network,
                                         std::string_view user, std::string_view pass);
// Version and status; on success the features are read and dropped.
asio::awaitable<Error> ReadRelayConnectResponse(net::Conn& c);
// The text of a response status ("unknown" outside the table).
const char* StatusText(uint8_t status);

// The smux settings of every one-stream session: version 1, no keep-alive,
// a 4 MiB session buffer, no session-layer preface.
mux::SessionConfig MuxSessionConfig();

// One stream of a private smux session; Close ends both.
class MuxConn final : public net::WrapperConn {
 public:
  MuxConn(net::ConnPtr stream, mux::SessionPtr session) : net::WrapperConn(std::move(stream)), session_(std::move(session)) {}
  std::error_code Close() override;
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }

 private:
  mux::SessionPtr session_;
};
// A session over c and its one stream; the session is closed when the
// stream cannot be opened. c is not closed here.
asio::awaitable<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr c);

// Datagrams to and from the one target of a UDP association.
class RelayPacketConn final : public net::PacketConn {
 public:
  RelayPacketConn(net::ConnPtr c, net::Address target) : conn_(std::move(c)), raddr_(std::move(target)) {}
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  // A datagram larger than b is read whole and cut; the source is always
  // the bound target. A cancelled read keeps what it had of a datagram.
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  // Why WriteTo refuses a datagram, in words.
  Error CheckWrite(size_t n, const net::Address& to) const;

 private:
  net::ConnPtr conn_;
  net::Address raddr_;
  net::AsyncMutex wmu_;
  uint8_t len_[2] = {};
  size_t lenHave_ = 0;
  std::vector<uint8_t> body_;
  size_t bodyHave_ = 0;
};

class RelayDialer final : public constant::Dialer {
 public:
  RelayDialer(std::shared_ptr<constant::Dialer> base, RelayOption opt) : base_(std::move(base)), opt_(std::move(opt)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                          netip::AddrPort target) override;
  // SNI, else the server, else the dialled address's host.
  std::string ServerName(const std::string& addr) const;
  const RelayOption& Option() const { return opt_; }

 private:
  asio::awaitable<Result<net::ConnPtr>> dialRelayServer(Context::Ptr ctx);
  std::shared_ptr<constant::Dialer> base_;
  RelayOption opt_;
};

// The WebSocket plug-in (mode "websocket").
struct WebsocketOption {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::shared_ptr<const tls::Config> TLS;  // none: no TLS under the WebSocket
  bool Mux = false;
};
// The connection to run Shadowsocks on; c is not closed on failure.
asio::awaitable<Result<net::ConnPtr>> NewGostWebsocket(Context::Ptr ctx, net::ConnPtr c, const WebsocketOption& opt);

}  // namespace veltrane::transport::gost
