// The DNS message service over the handler chain, and the DNS server that
// answers it on one listen address over UDP and TCP at once. Each lent
// worker reads a UDP socket of its own on the address (SO_REUSEPORT) and
// answers every datagram it read; a fresh cache hit it answered once it
// answers again from its own memo.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/listener.h"
#include "core/dns/server/handler.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// One started server: the service it answers with and the sockets its
// listener tasks opened for it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(resolver::ServicePtr service) { service_.Store(std::move(service)); }

  // The reply to one request: the service's answer, or SERVFAIL with the
  // request's id and question; over UDP cut to the request's EDNS0 size
  // (512 without one).
  asio::awaitable<dnsmsg::Msg> ServeDNS(bool isUDP, const dnsmsg::Msg& request);
  // The same with a service the caller holds.
  static asio::awaitable<dnsmsg::Msg> Answer(resolver::ServicePtr svc, bool isUDP, const dnsmsg::Msg& request);

  void SetService(resolver::ServicePtr s) {
    service_.Store(std::move(s));
    serviceVersion_.fetch_add(1, std::memory_order_release);
  }
  resolver::ServicePtr GetService() const { return service_.Load(); }
  // Changes with every SetService: a reader keeps the service it loaded
  // until this moves, so a query loads no shared reference.
  uint64_t ServiceVersion() const { return serviceVersion_.load(std::memory_order_acquire); }

  // Keeps the sockets (one per reading worker, all on one port) unless the
  // server was shut down meanwhile (then they are closed and false
  // returned).
  bool AdoptUDP(std::vector<net::PacketConnPtr> c);
  bool AdoptTCP(net::ListenerPtr l);
  void Shutdown();
  // Closes the UDP sockets: a reader that fails for good ends them all.
  void CloseUDP();
  // The local addresses of the open sockets, "" for none.
  std::string UDPAddr() const;
  std::string TCPAddr() const;
  // How many workers read UDP sockets.
  size_t UDPReaders() const;

 private:
  atomic::TypedValue<resolver::ServicePtr> service_;
  std::atomic<uint64_t> serviceVersion_{0};
  mutable std::mutex mu_;
  bool shut_ = false;
  std::vector<net::PacketConnPtr> udp_;
  net::ListenerPtr tcp_;
};
using ServerPtr = std::shared_ptr<Server>;

// The engine's workers: a server started afterwards reads its UDP socket on
// each of them. Without them (or with none lent) it reads on the executor
// ReCreateServer is given.
void UseWorkers(runtime::Workers* workers);

// (Re)starts or stops the process's DNS server. The same address with a
// service swaps the service and keeps the sockets; anything else shuts the
// current server down first, and an empty address, no listen
// configuration or no service leave it stopped. The socket is opened and
// TCP accepted on ex; UDP is read on every lent worker. Failures are
// logged, never returned.
void ReCreateServer(const asio::any_io_executor& ex, std::string addr,
                    std::shared_ptr<constant::InboundListenConfig> listenConfig, resolver::ServicePtr service);

// The current server (none while stopped) and its listen address.
ServerPtr CurrentServer();
std::string CurrentAddress();

}  // namespace veltrane::dns::server
