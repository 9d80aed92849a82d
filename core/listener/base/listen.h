// What every port listener shares: the server record of the HTTP, SOCKS and
// mixed listeners, the workers listeners run on, opening their sockets
// through a listen configuration, the handshake deadline, the accept loop
// with its back-off, and the LAN policy of listeners that use the global
// users.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/listener/base/auth.h"
#include "core/listener/config/config.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::runtime {
class Workers;
}

namespace veltrane::listener {

// The REALITY layer's settings; on exactly when PrivateKey is not empty.
struct RealityFallbackLimit {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;  // 0: no limit
  uint64_t BurstBytesPerSec = 0;
};
struct RealitySettings {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
  RealityFallbackLimit FallbackUpload;
  RealityFallbackLimit FallbackDownload;
};

// The server record of the SOCKS, HTTP and mixed TCP listeners.
struct AuthServer : config::ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;
  RealitySettings RealityConfig;
  // The ALPN list of the TLS layer (the protocol servers' HTTP fronts).
  std::vector<std::string> NextProtos;
};

// The additions of a listener made without any: in-name inName and empty
// special rules.
adapter::inbound::Additions DefaultAdditions(std::string inName);

// The executors a listener's sockets run on: one accepting socket, or one
// UDP socket, per executor, all bound to the same address; each serves
// what it receives on its own executor.
class Executors {
 public:
  template <typename Ex>
    requires(asio::execution::is_executor<Ex>::value)
  Executors(const Ex& ex) : list_{asio::any_io_executor(ex)} {}  // NOLINT(google-explicit-constructor)
  explicit Executors(std::vector<asio::any_io_executor> list) : list_(std::move(list)) {}
  std::span<const asio::any_io_executor> List() const { return list_; }
  const asio::any_io_executor& At(size_t i) const { return list_[i]; }
  size_t Size() const { return list_.size(); }

 private:
  std::vector<asio::any_io_executor> list_;
};

// The workers the global and named listeners run on: the engine lends its
// own at start-up; until then a process-wide set of one worker per core.
void UseWorkers(runtime::Workers* workers);
Executors WorkerExecutors();
// One of those workers, in turn, for a single task.
asio::any_io_executor PickExecutor();

// Opens TCP listeners ("tcp") or UDP sockets ("udp") on address through lc
// (a fresh configuration without a routing mark when null), one per
// executor, all on the same address. A configuration of a type other than
// the engine's own opens one socket only, through its coroutine on the
// first executor, which must then not be the caller's thread.
Result<std::vector<net::ListenerPtr>> ListenTCP(const Executors& exs, const constant::InboundListenConfig* lc,
                                                std::string_view address);
Result<std::vector<net::PacketConnPtr>> ListenUDP(const Executors& exs, const constant::InboundListenConfig* lc,
                                                  std::string_view address);

// The system's plain listen, without the engine's listen settings (no
// routing mark, fast open or keep-alive).
Result<std::vector<net::ListenerPtr>> ListenPlainTCP(const Executors& exs, std::string_view address);
Result<std::vector<net::PacketConnPtr>> ListenPlainUDP(const Executors& exs, std::string_view address);

// The handshake deadline of a client (adapter::inbound::HandshakeTimeout
// from now) on both directions; EndHandshake lifts it once the protocol is
// through, so that the relay keeps its own idle rules.
void BeginHandshake(net::Conn& c);
void EndHandshake(net::Conn& c);
// The deadline BeginHandshake would set now, for a handler that hands the
// rest of the handshake to a server with deadlines of its own.
net::TimePoint HandshakeDeadline();

// The in-name that additions give a connection's record.
std::string InNameOf(const adapter::inbound::Additions& additions);
// The info line of a login an inbound refused: its protocol, its name and
// the client's address, with why (never what the client sent).
void LogRefusedLogin(std::string_view protocol, std::string_view inName, const net::Address& from,
                     std::string_view why);
// Reads and discards from a client that failed its handshake until the
// handshake deadline ends the read (at most the handshake time-out from
// now, or until the client leaves), then closes it: closing at once would
// tell a prober what the port is.
asio::awaitable<void> HoldUntilDeadline(net::ConnPtr c);

// Paces a loop that keeps failing: the first wait is 5 ms, each further
// one twice the last, at most 1 s; a success starts over. Without it an
// error such as EMFILE would make an accept or read loop spin.
class RetryBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  asio::awaitable<void> Wait();
  void Reset() { next_ = kFirst; }
  std::chrono::milliseconds Next() const { return next_; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// Returns once the work queued on each executor so far has run (at once
// on the caller's own). Sockets close on their executor, so a Close
// followed by this leaves the port free for the next listen.
void SyncWith(const Executors& exs);

// The closed mark of a listener, set before its socket is closed so that
// its task ends on the failure that the close causes.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag NewClosedFlag() { return std::make_shared<std::atomic<bool>>(false); }

// Accepts on l until an accept fails with closed set; failures before that
// are retried after the back-off, and running out of file descriptors is
// logged (at most once a minute, naming the open-files limit). Every
// connection goes to handle, on ex.
void StartAcceptLoop(const asio::any_io_executor& ex, net::ListenerPtr l, ClosedFlag closed,
                     std::function<void(net::ConnPtr)> handle, std::string name);

// The LAN policy of a listener made without additions or on the global
// users: nullopt refuses the client; otherwise the store to verify it with
// (EmptyAuthStore for a client in the skip-auth prefixes).
std::optional<AuthStorePtr> AdmitClient(const net::Address& remote, const AuthStorePtr& store, bool applyPolicy);
// Whether a listener applies the LAN policy.
inline bool AppliesLanPolicy(bool madeWithoutAdditions, const AuthStorePtr& store) {
  return madeWithoutAdditions || store == GlobalAuthStore();
}

}  // namespace veltrane::listener
