// The embedded Tailscale node as the outbound uses it: start, a local
// management client (notifications, status, preference edits, the
// tailnet's name service), the node's user-space stack and its datagram
// sockets. This build ships no node library, so the shipped node refuses to
// start; the outbound keeps that start error for its life.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/component/tls/x509.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::tailscale {

enum class BackendState { kNoState, kNeedsLogin, kNeedsMachineAuth, kStopped, kStarting, kRunning };
std::string_view BackendStateName(BackendState s);

struct Notify {
  std::optional<BackendState> State;
};

// Notifications one at a time, in order; Next fails once watching ends.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual asio::awaitable<Result<Notify>> Next() = 0;
  virtual void Close() = 0;
};
using WatcherPtr = std::shared_ptr<Watcher>;

// Only the values that are set change.
struct MaskedPrefs {
  std::optional<bool> RouteAll;
  std::optional<std::string> AutoExitNode;
  std::optional<netip::IPAddr> ExitNodeIP;
  std::optional<bool> ExitNodeAllowLANAccess;
  bool Empty() const { return !RouteAll && !AutoExitNode && !ExitNodeIP && !ExitNodeAllowLANAccess; }
  friend bool operator==(const MaskedPrefs&, const MaskedPrefs&) = default;
};

struct PeerStatus {
  std::string HostName;
  std::string DNSName;
  std::vector<netip::IPAddr> TailscaleIPs;
  bool ExitNodeOption = false;
};

struct Status {
  BackendState State = BackendState::kNoState;
  std::vector<PeerStatus> Peers;
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;
  // initialState: the current backend state comes first.
  virtual asio::awaitable<Result<WatcherPtr>> WatchIPNBus(Context::Ptr ctx, bool initialState) = 0;
  virtual asio::awaitable<Result<Status>> GetStatus(Context::Ptr ctx) = 0;
  virtual asio::awaitable<Error> EditPrefs(Context::Ptr ctx, MaskedPrefs prefs) = 0;
  // The packed answer of the tailnet's name service.
  virtual asio::awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context::Ptr ctx, std::string name,
                                                                 std::string type) = 0;
  // The exit node an argument names (an address or a peer's name), as the
  // library reads it against a status.
  virtual Result<netip::IPAddr> ExitNodeIPFromArg(const Status& st, const std::string& arg) = 0;
};
using LocalClientPtr = std::shared_ptr<LocalClient>;

class Stack {
 public:
  virtual ~Stack() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialTCP(Context::Ptr ctx, netip::AddrPort local,
                                                        netip::AddrPort remote) = 0;
};
using StackPtr = std::shared_ptr<Stack>;

class Node {
 public:
  virtual ~Node() = default;
  // Repeated calls return the first call's result.
  virtual Error Start() = 0;
  virtual Result<LocalClientPtr> Local() = 0;
  // Waits (bounded by ctx) while the node needs login or is starting.
  virtual asio::awaitable<Result<StackPtr>> UserspaceStack(Context::Ptr ctx) = 0;
  // IPv4 then IPv6; unset for a family the node has none of.
  virtual std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string network, std::string address) = 0;
  virtual Error Close() = 0;
};
using NodePtr = std::shared_ptr<Node>;

using LogFunc = std::function<void(const std::string& line)>;
using DialFunc =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx, std::string network, std::string address)>;
using ListenPacketFunc = std::function<asio::awaitable<Result<net::PacketConnPtr>>(
    Context::Ptr ctx, std::string network, std::string address)>;
using LookupFunc = std::function<asio::awaitable<Result<std::vector<netip::IPAddr>>>(Context::Ptr ctx, std::string host)>;

// What the outbound hands to the node. The auth key is never logged.
struct Settings {
  std::string Dir;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  bool Ephemeral = false;
  LogFunc UserLogf;
  LogFunc Logf;
  DialFunc SystemDialer;
  ListenPacketFunc SystemPacketListener;
  LookupFunc LookupHook;
  // Roots added to the ones the node trusts (the engine's pool).
  std::shared_ptr<tls::CertPool> ExtraRootCAs;
};

using NodeFactory = std::function<Result<NodePtr>(Settings settings)>;

// "tailscale node is not available in this build"
extern const Error ErrNodeUnavailable;
NodeFactory ShippedNode();

// The host information a node reports to its control server, and the hooks
// that fill it in.
struct Hostinfo {
  std::string IPNVersion;
};
void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook);
// Runs every hook in registration order.
void RunHostinfoHooks(Hostinfo& hi);
// The node library's own version text.
std::string LibraryVersion();

}  // namespace veltrane::tailscale
