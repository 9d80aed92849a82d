// The realm rendezvous server: an HTTP/1.1 API where a Hysteria 2 server
// without a fixed public address registers under a realm name with its
// addresses, keeps the registration alive with heartbeats and reads an
// event stream, and where a client asks to connect: the server gets a
// punch event and answers with its current addresses, which the client
// receives. It carries no proxy traffic.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/httpserver/httpserver.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <chrono>
#include <functional>
#include <memory>

namespace veltrane::listener::hysteria2_realm {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr auto kSessionTTL = std::chrono::seconds(60);
inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr auto kConnectWait = std::chrono::seconds(10);
// How long the HTTP server waits for a request head.
inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);

// The API's state: sessions by realm name and by token, the per-address
// counts, and each session's events and waiting connect attempts.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // "invalid realm name pattern %q: %v" for a pattern RE2 refuses. now is
  // the clock of the sessions' expiry (the steady clock when empty).
  static Result<std::shared_ptr<Server>> New(const config::Hysteria2RealmServer& cfg, Clock now = {});
  ~Server();

  // One request of the API.
  asio::awaitable<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Ends every session whose expiry has passed (the reaper's tick).
  void Reap();
  // Ends every session: waiting connects answer 404 and event streams end;
  // the server forgets them.
  void Close();

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> st_;
};
using ServerPtr = std::shared_ptr<Server>;

// The record's listen addresses served with the API (TLS when both
// certificate and private-key are set), with the reaper every second. The
// tunnel and additions are not used: the server carries no traffic.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::Hysteria2RealmServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {}, Clock now = {});

}  // namespace veltrane::listener::hysteria2_realm
