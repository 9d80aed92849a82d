// What every port listener shares: the server record of the HTTP, SOCKS and
// mixed listeners, the executors listeners run on, opening their sockets
// through a listen configuration, the accept loop with its back-off, and the
// LAN policy of listeners that use the global users.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/listener/base/auth.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::listener {

// The REALITY layer's settings; on exactly when PrivateKey is not empty.
struct RealitySettings {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
};

// The server record of the SOCKS, HTTP and mixed TCP listeners.
struct AuthServer {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealitySettings RealityConfig;
};

// The additions of a listener made without any: in-name inName and empty
// special rules.
adapter::inbound::Additions DefaultAdditions(std::string inName);

// The executor a new listener runs its accept or read task on. By default
// the executors of a process-wide worker set, in turn.
using ExecutorPicker = std::function<asio::any_io_executor()>;
void SetExecutorPicker(ExecutorPicker pick);
asio::any_io_executor PickExecutor();

// Opens a TCP listener ("tcp") or UDP socket ("udp") on address through lc
// (a fresh configuration without a routing mark when null). Sockets run on
// ex. A configuration of a type other than the engine's own is asked
// through its coroutine on ex, which must then not be the caller's thread.
Result<net::ListenerPtr> ListenTCP(const asio::any_io_executor& ex, const constant::InboundListenConfig* lc,
                                   std::string_view address);
Result<net::PacketConnPtr> ListenUDP(const asio::any_io_executor& ex, const constant::InboundListenConfig* lc,
                                     std::string_view address);

// The system's plain listen, without the engine's listen settings (no
// routing mark, fast open or keep-alive).
Result<net::ListenerPtr> ListenPlainTCP(const asio::any_io_executor& ex, std::string_view address);
Result<net::PacketConnPtr> ListenPlainUDP(const asio::any_io_executor& ex, std::string_view address);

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

// Returns once the work queued on ex so far has run (at once on ex's own
// thread). Sockets close on their executor, so a Close followed by this
// leaves the port free for the next listen.
void SyncWith(const asio::any_io_executor& ex);

// The closed mark of a listener, set before its socket is closed so that
// its task ends on the failure that the close causes.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag NewClosedFlag() { return std::make_shared<std::atomic<bool>>(false); }

// Accepts on l until an accept fails with closed set; failures before that
// are retried after the back-off. Every connection goes to handle.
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
