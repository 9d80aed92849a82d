// QUIC (RFC 9000/9001/9002, datagrams of RFC 9221) on ngtcp2 with a TLS
// engine behind a seam (GnuTLS by default), over any net::PacketConn: an
// obfuscating or port-hopping socket carries it as well as a plain one.
//
// A connection lives on the executor of its packet connection; calls from
// other executors are posted to it and their results handed back, so one
// connection serves tasks of every worker. Streams are net::Conns.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct ngtcp2_cc_table;
struct ngtcp2_conn;

namespace veltrane::quic {

class TLSEngine;

// Why a connection or stream ended, as codes: tests and callers compare
// kinds, never texts.
enum class Errc {
  application_error = 1,  // CONNECTION_CLOSE (application) with a code other than 0
  application_no_error,   // CONNECTION_CLOSE (application) with code 0
  transport_error,        // CONNECTION_CLOSE (transport) with a code other than 0
  transport_no_error,     // CONNECTION_CLOSE (transport) with NO_ERROR
  idle_timeout,           // no packet within the idle time-out
  handshake_timeout,      // the handshake did not finish in time
  stateless_reset,        // the peer sent a stateless reset
  zero_rtt_rejected,      // "0-RTT rejected": early data must be sent again
  version_negotiation,    // no version in common
  stream_reset,           // the peer reset the stream (RESET_STREAM)
  stream_stopped,         // the peer asked us to stop sending (STOP_SENDING)
  stream_canceled,        // we cancelled the stream ourselves
  datagram_too_large,     // a datagram above the largest payload
  datagrams_disabled,     // the peer does not take datagrams
  local_close,            // we closed the connection
  handshake_failed,       // TLS or transport parameters refused
};
const std::error_category& Category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::quic

namespace std {
template <>
struct is_error_code_enum<veltrane::quic::Errc> : true_type {};
}  // namespace std

namespace veltrane::quic {

// TLS as the seam sees it: the engine-neutral form of a tls::Config, mapped
// once by its owner (see core/component/quictls).
struct TLSSettings {
  std::string serverName;            // client: SNI and the name verified
  std::vector<std::string> alpn;     // in preference order
  bool insecureSkipVerify = false;   // client: no chain or name check
  std::vector<std::vector<uint8_t>> rootCAs;  // DER; the system's when empty
  // Server (and client certificates): the chain as DER, leaf first, and its
  // key as PEM.
  std::vector<std::vector<uint8_t>> certChain;
  std::string keyPEM;
  bool sessionTickets = true;
  // Runs after the engine's own verification (or instead, with
  // insecureSkipVerify) with the peer's DER chain; an error fails the
  // handshake.
  std::function<Error(const std::vector<std::vector<uint8_t>>& rawCerts)> verifyPeer;
  // Client: resumption state by server name, for 0-RTT.
  std::shared_ptr<class SessionCache> sessionCache;
  // Server: a client without a certificate fails the handshake; verifyPeer,
  // if set, sees the client's chain (no chain check of the engine's own).
  bool requireClientCert = false;
  // The engine of this dial or listener; null: CurrentTLSEngine().
  std::shared_ptr<TLSEngine> engine;
  // Server: where a client goes that the engine refused before anything
  // was sent to it (a JLS prober). Its datagrams, those already received
  // first, are sent through the packet connection this opens to its
  // address, and every answer goes back to the client from our socket,
  // after pace (when set) has waited for its size. Unset: such a client
  // is dropped.
  struct Forward {
    net::PacketConnPtr conn;
    net::Address to;
    std::function<asio::awaitable<void>(size_t bytes)> pace;
  };
  std::function<asio::awaitable<Result<Forward>>(net::Address client)> forwardRefused;
};

// Client sessions kept for resumption (a small LRU by server name).
class SessionCache {
 public:
  explicit SessionCache(size_t capacity = 32) : cap_(capacity) {}
  struct Entry {
    std::vector<uint8_t> tlsSession;
    std::vector<uint8_t> transportParams;  // the server's, for 0-RTT
  };
  std::optional<Entry> Get(const std::string& key);
  void Put(const std::string& key, Entry e);
  // Forgets the server's parameters of key, so its next dial resumes in
  // 1-RTT (after the server refused 0-RTT with them).
  void ForgetEarly(const std::string& key);

 private:
  std::mutex mu_;
  size_t cap_;
  std::vector<std::pair<std::string, Entry>> items_;  // most recent last
};

// Address-validation tokens from NEW_TOKEN frames: kept for a number of
// servers, a few tokens each.
class TokenStore {
 public:
  TokenStore(size_t servers = 1, size_t perServer = 10) : servers_(servers), per_(perServer) {}
  std::optional<std::vector<uint8_t>> Pop(const std::string& server);
  void Put(const std::string& server, std::vector<uint8_t> token);

 private:
  std::mutex mu_;
  size_t servers_, per_;
  std::vector<std::pair<std::string, std::vector<std::vector<uint8_t>>>> items_;
};

struct Config {
  std::chrono::milliseconds handshakeIdleTimeout{5000};
  std::chrono::milliseconds maxIdleTimeout{30000};
  std::chrono::milliseconds keepAlivePeriod{0};  // 0: no keep-alive pings
  // The size of every packet (1200..1452; 0 gives 1280) when path MTU
  // discovery is off. With discovery on, packets start at 1200 bytes and
  // grow to the largest size the path has carried a probe of (up to 1444).
  size_t initialPacketSize = 0;
  bool disablePathMTUDiscovery = false;
  uint64_t initialStreamReceiveWindow = 512 * 1024;
  uint64_t maxStreamReceiveWindow = 6 << 20;
  uint64_t initialConnectionReceiveWindow = 768 * 1024;
  uint64_t maxConnectionReceiveWindow = 15 << 20;
  uint64_t maxIncomingStreams = 100;
  uint64_t maxIncomingUniStreams = 100;
  bool enableDatagrams = false;
  bool allow0RTT = false;
  std::shared_ptr<TokenStore> tokenStore;
  // QUIC versions in preference order (kVersion1, kVersion2); empty:
  // version 1 alone. A client starts with the first and offers them all,
  // so a server that prefers another compatible one moves it there; a
  // server takes a client's first version only when it is in the list
  // (else it answers with version negotiation) and moves it to the
  // earliest of the list the client offers.
  std::vector<uint32_t> versions;
  // Server: nothing at all goes to a datagram that is neither a known
  // connection's nor a valid Initial (no version negotiation, no stateless
  // reset), so an obfuscated port answers noise with silence. A valid
  // Initial of a version not served still gets its version negotiation.
  bool silentToStrangers = false;
};
inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;  // RFC 9369
// Whether the QUIC library speaks v (version 2 needs its patch).
bool VersionSupported(uint32_t v);

// What JLS says of a connection: not in use, in use but the peer not
// proved, or the peer proved (a JLS user, or a JLS server).
enum JLSState : uint8_t { kJLSNone = 0, kJLSUnauthenticated = 1, kJLSAuthenticated = 2 };

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// One stream. Reads give the peer's bytes (eof after its FIN), writes queue
// ours (back-pressure at the unacknowledged limit). Close ends our side and
// stops reading; CancelRead and CancelWrite abort with an application code.
class Stream : public net::Conn {
 public:
  virtual int64_t ID() const = 0;
  virtual void CancelRead(uint64_t code) = 0;
  virtual void CancelWrite(uint64_t code) = 0;
  // The code of the peer's RESET_STREAM or STOP_SENDING, if any.
  virtual std::optional<uint64_t> PeerErrorCode() const = 0;
  virtual const ConnectionPtr& Conn() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// What ended a connection.
struct CloseInfo {
  Errc kind{};
  bool remote = false;
  uint64_t code = 0;
  std::string reason;
};

struct ConnectionStats {
  std::chrono::nanoseconds latestRTT{0}, minRTT{0}, smoothedRTT{0};  // 0 until the first sample
  uint64_t packetsSent = 0, packetsLost = 0;
  uint64_t bytesInFlight = 0;
  uint64_t congestionWindow = 0;  // the installed controller's while one is installed
  size_t pathMTU = 0;  // the largest UDP payload of the path
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual asio::any_io_executor GetExecutor() const = 0;

  // A bidirectional stream; with wait, until the peer's stream limit allows
  // one, else it fails at once when none is left.
  virtual asio::awaitable<Result<StreamPtr>> OpenStream(bool wait = true) = 0;
  virtual asio::awaitable<Result<StreamPtr>> OpenUniStream(bool wait = true) = 0;
  // The next stream the peer opened.
  virtual asio::awaitable<Result<StreamPtr>> AcceptStream() = 0;
  virtual asio::awaitable<Result<StreamPtr>> AcceptUniStream() = 0;

  // Sends one unreliable datagram: a payload above MaxDatagramPayload fails
  // with datagram_too_large, the text naming the largest payload.
  virtual Error SendDatagram(std::span<const uint8_t> b) = 0;
  virtual asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() = 0;
  // The next datagram into out, whose storage the connection takes in
  // exchange and fills again later: a reader that keeps its vector
  // allocates nothing per datagram.
  virtual asio::awaitable<Error> ReceiveDatagramInto(std::vector<uint8_t>& out) {
    auto d = co_await ReceiveDatagram();
    if (!d) co_return d.error();
    out = std::move(*d);
    co_return Error{};
  }
  virtual size_t MaxDatagramPayload() const = 0;
  // Hands every datagram from now on (those queued first) to h on the
  // connection's executor as it arrives, in place of the receive queue: no
  // task wakes per datagram. h must not wait. The default reads them with
  // ReceiveDatagramInto in a task of its own until the connection ends.
  virtual void HandleDatagrams(std::function<void(std::span<const uint8_t>)> h);

  // Ends the connection with an application close; returns at once.
  virtual Error CloseWithError(uint64_t code, std::string reason) = 0;
  // Resolves when the handshake completes (early: when data may go), or
  // with the error that ended it.
  virtual asio::awaitable<Error> HandshakeDone() = 0;
  // Resolves when the connection has ended, with what ended it.
  virtual asio::awaitable<Error> Done() = 0;
  // Whether the peer still answers, before a pooled connection takes a new
  // request: when nothing came from it for longer than quiet, a PING goes
  // out and any packet back within wait (0: the handshake idle time-out)
  // proves it alive; without one the connection ends (idle_timeout) and
  // the error says so, so the caller dials afresh instead of waiting out
  // the idle time-out.
  virtual asio::awaitable<Error> CheckAlive(std::chrono::milliseconds /*quiet*/,
                                            std::chrono::milliseconds /*wait*/ = {}) {
    co_return Error{};
  }
  // The silence after which a pooled connection is checked before reuse.
  static constexpr std::chrono::milliseconds kReuseQuiet{1000};
  virtual std::optional<CloseInfo> CloseReason() const = 0;

  virtual net::Address LocalAddr() const = 0;
  virtual net::Address RemoteAddr() const = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  // The QUIC version the connection runs (0 until known).
  virtual uint32_t Version() const { return 0; }
  virtual bool Used0RTT() const = 0;
  virtual ConnectionStats Stats() const = 0;
  // The size of the first packets from the settings (1280 when unset).
  virtual size_t InitialPacketSize() const { return 1280; }
  // TLS keying material (RFC 5705).
  virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) = 0;
  // The user the TLS engine authenticated the peer as (JLS); empty for none.
  virtual std::string AuthenticatedUser() const { return {}; }
  // The JLS state once the handshake is done (JLSState values).
  virtual uint8_t JLSState() const { return 0; }
  // Whether the handshake resumed an earlier session (a ticket).
  virtual bool Resumed() const { return false; }

  // Installs a congestion controller table (ngtcp2's, copied) on the
  // running connection; null returns to the built-in controller. Safe from
  // any executor: the swap is posted to the connection's. installed, if
  // given, runs there right after the swap with the ngtcp2 connection, so
  // an adapter can hand its controller the RTT samples
  // (ngtcp2_conn_get_rtt_sample) before any other call reaches it. table
  // stays referenced while installed.
  virtual void SetCongestionTable(std::shared_ptr<const ngtcp2_cc_table> table,
                                  std::function<void(ngtcp2_conn*)> installed = nullptr) = 0;
};

// How long a pooled connection's peer gets to answer CheckAlive before a
// request whose dial must end by deadline goes on it: four round trips and
// at least a second, but no more than half the time left, so a new
// connection can still be dialled in the rest. Zero (no check) when that
// half is shorter than four round trips, too short to judge the peer by.
std::chrono::milliseconds ReuseCheckWait(const Connection& c, std::optional<net::TimePoint> deadline);

// Dials one connection over pc to remote; the connection owns pc and
// closes it when it ends (a single-use transport). connIDLength 0 gives
// zero-length connection IDs. With early set, it returns as soon as data
// may go (0-RTT when the cached session allows it).
struct DialOptions {
  int connIDLength = 8;
  bool early = false;
};
asio::awaitable<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::Address remote, TLSSettings tls, Config cfg,
                                            DialOptions opt = {});

// A server over one packet connection: routes datagrams by connection ID,
// answers unknown versions with version negotiation and unknown short
// packets with stateless resets (both only to datagrams of at least 1200
// bytes, and neither with silentToStrangers), accepts 0-RTT under the TLS
// engine's anti-replay when allowed.
class Listener {
 public:
  virtual ~Listener() = default;
  static Result<std::shared_ptr<Listener>> Listen(net::PacketConnPtr pc, TLSSettings tls, Config cfg);
  // The next connection whose handshake completed (or, with 0-RTT allowed,
  // that may carry early data).
  virtual asio::awaitable<Result<ConnectionPtr>> Accept() = 0;
  virtual net::Address Addr() const = 0;
  virtual void Close() = 0;
  // Connections currently routed (for tests).
  virtual size_t NumConnections() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Whether err (or a cause) is a close that a fresh connection may cure: an
// application or transport close with code 0, the idle time-out, a
// stateless reset, "0-RTT rejected".
bool IsRetryError(const Error& err);

}  // namespace veltrane::quic
