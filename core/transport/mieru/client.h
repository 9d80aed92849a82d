// The Mieru client: a stored configuration (profile, user, server
// endpoints with their port bindings, multiplexing, handshake mode, traffic
// pattern, and the dialers and resolver the host program plugs in), started
// and stopped as a whole. A started client dials streams and UDP
// associations through sessions of its underlays.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/underlay.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::transport::mieru {

enum class TransportProtocol : int { kUnknown = 0, kUDP = 1, kTCP = 2 };
enum class MultiplexingLevel : int { kDefault = 0, kOff = 1, kLow = 2, kMiddle = 3, kHigh = 4 };
enum class HandshakeMode : int { kDefault = 0, kStandard = 1, kNoWait = 2 };

// The sessions one underlay carries at most under a level.
size_t MaxSessions(MultiplexingLevel level);

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                           std::string address) = 0;
};
class PacketDialer : public StreamDialer {
 public:
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                                  std::string laddr, std::string raddr) = 0;
};
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  // Addresses of 4 or 16 bytes.
  virtual asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> LookupIP(Context::Ptr ctx, std::string network,
                                                                              std::string host) = 0;
};

struct PortBinding {
  int port = 0;
  std::string portRange;  // "begin-end"
  TransportProtocol protocol = TransportProtocol::kTCP;
};
// begin and end of "begin-end" (decimal), or an error.
Result<std::pair<int, int>> ParsePortRange(std::string_view text);
Error ValidatePortBinding(const PortBinding& b);

struct ServerEndpoint {
  std::string ipAddress;
  std::string domainName;
  std::vector<PortBinding> portBindings;
};

struct ClientProfile {
  std::string profileName;
  std::string userName;
  std::string password;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingLevel> multiplexing;
  std::optional<HandshakeMode> handshakeMode;
  std::optional<TrafficPattern> trafficPattern;
};

struct ClientConfig {
  ClientProfile profile;
  // Names of servers are resolved by resolver, and the dialer gets IPs.
  bool dnsBypassDialer = false;
  std::shared_ptr<StreamDialer> dialer;
  std::shared_ptr<PacketDialer> packetDialer;
  std::shared_ptr<DNSResolver> resolver;
  Clock clock;          // tests
  RandomSource random;  // tests
  // Tests of a server that insists on hints turn it off.
  bool sendUserHint = true;
  // An underlay without sessions this long is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
};

// A destination: a host name, or an IP of 4 or 16 bytes, with a port and
// a network ("tcp", "udp").
struct NetAddrSpec {
  std::string net = "tcp";
  std::string fqdn;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string String() const;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New() { return std::make_shared<Client>(); }
  ~Client();

  // Refuses a profile without a name, user, password or server, and
  // bindings that are not valid.
  Error Store(ClientConfig cfg);
  Result<ClientConfig> Load() const;
  bool IsRunning() const;
  Error Start();
  Error Stop();

  // A stream to dst through a new session.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, NetAddrSpec dst);
  // A session carrying a UDP association for dst (datagrams framed by
  // NewPacketOverStreamTunnel).
  asio::awaitable<Result<net::ConnPtr>> DialUDPAssociation(Context::Ptr ctx, NetAddrSpec dst);

  size_t NumUnderlays() const;

 private:
  asio::awaitable<Result<net::ConnPtr>> dial(Context::Ptr ctx, const NetAddrSpec& dst, uint8_t command);
  asio::awaitable<Result<SessionHostPtr>> underlay(Context::Ptr ctx, const ClientConfig& cfg);
  asio::awaitable<Result<SessionHostPtr>> newUnderlay(Context::Ptr ctx, const ClientConfig& cfg);

  mutable std::mutex mu_;
  std::optional<ClientConfig> cfg_;
  bool running_ = false;
  std::vector<SessionHostPtr> underlays_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::mieru
