// The VMess server: a service over the protocol module's codec that reads
// each sealed request (AEAD auth ids within the engine clock's window, each
// accepted once; legacy headers of users with alterIds by the auth values a
// background task keeps), then hands a stream, a datagram session or a
// Mux.Cool session to the listener handler. A refused request is closed
// with nothing written back.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"
#include "core/listener/sing/sing.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener::sing_vmess {

class Service {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Hands what clients ask for to handler; clock: the engine clock (the
  // NTP-corrected time) unless a test gives one.
  explicit Service(sing::ListenerHandlerPtr handler, Clock clock = {});
  ~Service();
  // Three index-aligned lists; a uuid text that is no UUID stands for its
  // name-based UUID. Called once, before Start.
  Error UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                    const std::vector<int>& alterIds);
  // Fills the legacy auth values and starts the task that renews them as
  // time moves (on ex; the background executor when none).
  void Start(asio::any_io_executor ex = {});
  // Stops the task.
  void Close();

  // Reads and checks the request of c, then serves it to its end. An error
  // means nothing was handed on or written; the caller closes c.
  asio::awaitable<Error> NewConnection(net::ConnPtr c);

  // The legacy auth values kept now (tests).
  size_t LegacyAuthCount() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};
using ServicePtr = std::shared_ptr<Service>;

// The service of cfg, started (for the fault tables and the fuzz target):
// the checks of New up to the sockets. Empty additions mean in-name
// "DEFAULT-VMESS" and empty special rules.
Result<ServicePtr> NewService(const config::VmessServer& cfg, constant::TunnelPtr tunnel,
                              adapter::inbound::Additions additions = {}, Service::Clock clock = {});
// Serves one accepted stream to its end and closes it.
asio::awaitable<void> HandleConn(ServicePtr s, net::ConnPtr c);

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::VmessServer& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

// vmess-config: scheme://[user[:password]@]host:port; the scheme is not
// examined.
struct VmessURL {
  std::string addr;
  std::string username;
  std::string password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace veltrane::listener::sing_vmess
