// The outbound side of the engine: adapters, the proxies that wrap them with
// health state, the proxied connections they return, and the dialer.
// Implementations shared between tasks (adapters, proxies) are safe for
// concurrent use; a connection is used by one reader and one writer at once.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/ranges.h"
#include "core/constant/enums.h"
#include "core/constant/metadata.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane::constant {

// What an outbound reports about its dialing.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;     // "" for the default
  int32_t RoutingMark = 0;   // 0 for none
  std::string ProviderName;  // "" when not from a provider
  std::string DialerProxy;   // "" when dialing directly
};

// One result of a delay test.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;  // milliseconds
  // {"time":"<RFC 3339, up to nine fractional digits, local offset>","delay":N}
  std::string MarshalJSON() const;
};

// The state of one proxy for one extra test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
  // {"alive":bool,"history":[...]}
  std::string MarshalJSON() const;
};

// HTTP version tokens of protocol negotiation.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

class ProxyAdapter;
class Proxy;
class Conn;
class PacketConn;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain bookkeeping that both kinds of proxied connection carry.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's Name to Chains and its ProviderName to
  // ProviderChains. Called while the connection is being dialed, before it
  // is shared.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  // Adapter names, innermost first.
  virtual const Chain& Chains() const = 0;
  // Provider names in the same order ("" for adapters outside providers).
  virtual const Chain& ProviderChains() const = 0;
  // The host (name or address, no port) of the remote end the outbound
  // actually reached.
  virtual std::string RemoteDestination() const = 0;
};

// A proxied stream.
class Conn : public net::Conn, public Connection {};

// A proxied datagram association.
class PacketConn : public net::PacketConn, public Connection {
 public:
  // Makes sure metadata carries an IP destination this association can
  // send to, resolving the host when needed.
  virtual asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, MetadataPtr metadata) = 0;
};

// The chain bookkeeping for a proxied connection type: derive from
// ConnectionBase<Conn> or ConnectionBase<PacketConn>.
template <typename Iface>
class ConnectionBase : public Iface {
  static_assert(std::is_base_of_v<Connection, Iface>, "ConnectionBase needs a Connection interface");

 public:
  void AppendToChains(const ProxyAdapter& adapter) override;
  const Chain& Chains() const override { return chains_; }
  const Chain& ProviderChains() const override { return provider_chains_; }
  std::string RemoteDestination() const override { return remote_destination_; }
  void SetRemoteDestination(std::string host) { remote_destination_ = std::move(host); }

 private:
  Chain chains_;
  Chain provider_chains_;
  std::string remote_destination_;
};

// An outbound protocol or group, without health state.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The server address (host:port); empty for adapters without a server.
  virtual std::string Addr() const = 0;
  // Releases what the adapter holds (sessions, devices).
  virtual Error Close() = 0;
  // A proxied stream to metadata's destination, with this adapter already
  // in its chain.
  virtual asio::awaitable<Result<ConnPtr>> DialContext(Context::Ptr ctx, MetadataPtr metadata) = 0;
  // True when the adapter needs an IP destination (it resolves no names);
  // a caller that can resolve does so first and passes the record without
  // a host name.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(Context::Ptr ctx, MetadataPtr metadata) = 0;
  // The adapter's description for the control API.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // The tunnel skips a rule whose adapter cannot carry a udp flow.
  virtual bool SupportUDP() const = 0;
  // Datagrams can be carried over a stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use for metadata; nullptr for a plain
  // adapter. With touch the group counts this as a use of its providers.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// A ProxyAdapter with health state and delay history.
class Proxy : public ProxyAdapter {
 public:
  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  // Alive as last measured with url; a url never tested gives the overall
  // alive flag.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // Results of the default health check, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // State per extra test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay measured with url; 65535 when never tested, not alive for
  // it, or the last delay was 0.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Runs one delay test and records it; the delay in milliseconds.
  virtual asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr ctx, std::string url,
                                                    utils::IntRanges<uint16_t> expected_status) = 0;
};

template <typename Iface>
void ConnectionBase<Iface>::AppendToChains(const ProxyAdapter& adapter) {
  chains_.push_back(adapter.Name());
  provider_chains_.push_back(adapter.ProxyInfo().ProviderName);
}

// The socket dialer and the dialers that dial through a proxy.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                           std::string address) = 0;
  // A datagram socket suited for sending to remote.
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                                  std::string address, netip::AddrPort remote) = 0;
};

}  // namespace veltrane::constant
