// The DNS message service over the handler chain, and the DNS server that
// answers it on one listen address over UDP and TCP at once.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/listener.h"
#include "core/dns/server/handler.h"

#include <memory>
#include <mutex>
#include <string>

namespace veltrane::dns::server {

// "at least one question is required"
extern const Error ErrNoQuestion;

class Service final : public resolver::Service {
 public:
  explicit Service(handlerPtr h) : handler_(std::move(h)) {}
  // The chain's answer under a fresh DNS context; a query with an OPT
  // record gets one back (size 1232, its DO flag) when the answer has none.
  asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr ctx, const dnsmsg::Msg& msg) override;

 private:
  handlerPtr handler_;
};

// One started server: the service it answers with and the sockets its two
// listener tasks opened for it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(resolver::ServicePtr service) { service_.Store(std::move(service)); }

  // The reply to one request: the service's answer, or SERVFAIL with the
  // request's id and question; over UDP cut to the request's EDNS0 size
  // (512 without one).
  asio::awaitable<dnsmsg::Msg> ServeDNS(bool isUDP, const dnsmsg::Msg& request);

  void SetService(resolver::ServicePtr s) { service_.Store(std::move(s)); }
  resolver::ServicePtr GetService() const { return service_.Load(); }

  // Keeps the socket unless the server was shut down meanwhile (then the
  // socket is closed and false returned).
  bool AdoptUDP(net::PacketConnPtr c);
  bool AdoptTCP(net::ListenerPtr l);
  void Shutdown();
  // The local addresses of the open sockets, "" for none.
  std::string UDPAddr() const;
  std::string TCPAddr() const;

 private:
  atomic::TypedValue<resolver::ServicePtr> service_;
  mutable std::mutex mu_;
  bool shut_ = false;
  net::PacketConnPtr udp_;
  net::ListenerPtr tcp_;
};
using ServerPtr = std::shared_ptr<Server>;

// (Re)starts or stops the process's DNS server. The same address with a
// service swaps the service and keeps the sockets; anything else shuts the
// current server down first, and an empty address, no listen
// configuration or no service leave it stopped. The listener tasks run on
// ex. Failures are logged, never returned.
void ReCreateServer(const asio::any_io_executor& ex, std::string addr,
                    std::shared_ptr<constant::InboundListenConfig> listenConfig, resolver::ServicePtr service);

// The current server (none while stopped) and its listen address.
ServerPtr CurrentServer();
std::string CurrentAddress();

}  // namespace veltrane::dns::server
