// The Mieru server: a stored configuration (port bindings with single
// ports and ranges, users, traffic pattern, advanced settings, the listen
// IP and the listener factory), started on the host's executors and
// stopped as a whole. Accept hands out each new session with its user and
// request; the caller answers the request on the session.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/net/sync.h"
#include "core/transport/mieru/client.h"
#include "core/transport/mieru/datagram.h"
#include "core/transport/mieru/underlay.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltrane::transport::mieru {

struct ServerUser {
  std::string name;
  std::string password;
};

struct ServerAdvancedSettings {
  bool userHintIsMandatory = false;
};

// How the server opens its sockets: the sockets of one address (one per
// worker when the factory opens a reuse-port group; the accept loop of the
// i-th runs on the i-th executor of Start, in turn); one plain TCP
// listener per address when empty.
struct ListenConfig {
  std::function<Result<std::vector<net::ListenerPtr>>(const std::string& network, const std::string& address)>
      stream;
  std::function<Result<std::vector<net::PacketConnPtr>>(const std::string& network, const std::string& address)>
      packet;
};

struct ServerConfig {
  std::vector<PortBinding> portBindings;
  std::vector<ServerUser> users;
  std::optional<TrafficPattern> trafficPattern;
  ServerAdvancedSettings advanced;
  std::string listenIP = "0.0.0.0";
  ListenConfig listen;
  // How long a TCP client has for its first segment, asked at each accept
  // (10 s when empty).
  std::function<std::chrono::milliseconds()> handshakeTimeout;
  Clock clock;          // tests
  RandomSource random;  // tests
  // A TCP client whose first segment opens under no user's key.
  std::function<void(const net::Address& from)> onRefused;
};

struct Accepted {
  SessionPtr conn;
  std::string user;
  Request request;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New() { return std::make_shared<Server>(); }
  ~Server();

  // Refuses no users, a user without name or password, no bindings and
  // bindings that are not valid.
  Error Store(ServerConfig cfg);
  // Listens on every port of every binding, the sockets' accept loops on
  // exs in turn (accepted connections stay there).
  Error Start(const std::vector<asio::any_io_executor>& exs);
  Error Stop();
  bool IsRunning() const;
  // The next session; an error once the server is stopped.
  asio::awaitable<Result<Accepted>> Accept();
  // The addresses listened on (TCP), then the UDP sockets'.
  std::vector<net::Address> Addrs() const;

 private:
  asio::awaitable<void> acceptLoop(net::ListenerPtr l);
  NewSessionHandler sessionHandler();
  void push(Accepted a);

  mutable std::mutex mu_;
  std::optional<ServerConfig> cfg_;
  UserTablePtr users_;
  std::shared_ptr<ReplayCache> replay_ = std::make_shared<ReplayCache>();
  bool running_ = false;
  std::vector<net::ListenerPtr> listeners_;
  std::vector<PacketServerPtr> packetServers_;
  std::vector<asio::any_io_executor> loopExecutors_;
  std::set<UnderlayPtr> underlays_;
  asio::any_io_executor ex0_;

  net::AsyncMutex qmu_;
  runtime::AsyncCondition qcv_;
  std::deque<Accepted> queue_;  // under qmu_
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace veltrane::transport::mieru
