// The EasyTier host: what runs the node's core and hands the outbound node
// instances. This build ships no host (no WebAssembly runtime or core
// module is available), so the shipped one refuses every creation; the
// outbound's restart loop then retries with back-off as for any failure.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/easytier/platform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::easytier {

// The services the host is given; the core reaches the network only
// through them.
struct HostServices {
  std::shared_ptr<SocketFactory> Sockets;
  std::shared_ptr<ConnectorEnvironment> Connector;
  std::shared_ptr<DNSResolver> Resolver;
};

struct Event {
  std::string Kind;
  std::string Message;
};

// An instance's events; Next gives none once the instance has ended or ctx
// has.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual asio::awaitable<std::optional<Event>> Next(Context::Ptr ctx) = 0;
};

enum class InstanceState { kCreated, kStarting, kRunning, kStopped };

struct NodeInfo {
  std::string Hostname;
  std::string IPv4;  // possibly with a prefix length
};

struct Route {
  std::optional<std::string> Hostname;
  std::optional<uint32_t> IPv4;  // first byte most significant
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual std::string ID() const = 0;
  // Returns once the instance runs.
  virtual asio::awaitable<Error> Start(Context::Ptr ctx) = 0;
  virtual InstanceState State() const = 0;
  // None when the instance reports no events.
  virtual std::shared_ptr<EventSource> Events() = 0;
  // Returns when the instance has stopped; an error when it ended abnormally.
  virtual asio::awaitable<Error> Wait(Context::Ptr ctx) = 0;
  virtual asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, std::string network, std::string address) = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string network, std::string address) = 0;
  virtual asio::awaitable<Result<NodeInfo>> Info(Context::Ptr ctx) = 0;
  virtual asio::awaitable<Result<std::vector<Route>>> Routes(Context::Ptr ctx) = 0;
  virtual asio::awaitable<Error> Close(Context::Ptr ctx) = 0;
};
using InstancePtr = std::shared_ptr<Instance>;

class Host {
 public:
  virtual ~Host() = default;
  // A new instance carrying id (a new identity when id is empty); an id
  // that is not a UUID is an error. The document is never quoted in one.
  virtual asio::awaitable<Result<InstancePtr>> CreateInstance(Context::Ptr ctx, std::string name, std::string id,
                                                              std::string toml) = 0;
  virtual asio::awaitable<Error> Close(Context::Ptr ctx) = 0;
};
using HostPtr = std::shared_ptr<Host>;

using HostFactory = std::function<asio::awaitable<Result<HostPtr>>(Context::Ptr ctx, HostServices services)>;

// "easytier: WebAssembly host is not available in this build"
extern const Error ErrHostUnavailable;
HostFactory ShippedHost();

}  // namespace veltrane::easytier
