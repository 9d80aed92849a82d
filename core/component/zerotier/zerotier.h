// The ZeroTier client library as the outbound uses it: a node that keeps
// its identity in a state store, a wire transport that carries the node's
// datagrams (UDP, or a TCP fallback relay) over the outbound's dialer, and
// an IP link that turns the network's Ethernet frames into IP packets and
// back. The texts we can read ourselves (network IDs, node addresses, the
// fallback mode, the transport's ports and relay) are parsed here; the
// identity and planet formats stay the library's. This build ships no
// library: the shipped one refuses to create a wire transport, so every
// node start fails and is retried at the next use.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/constant/adapters.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::zerotier {

// "ZeroTier client library is not available in this build"
extern const Error ErrLibraryUnavailable;
// "ZeroTier identity collision"
extern const Error ErrIdentityCollision;
// "ZeroTier identity has no private key"
extern const Error ErrNoPrivateKey;

constexpr uint64_t kNodeAddressMask = 0xffffffffffULL;

// 16 hexadecimal digits, not zero.
Result<uint64_t> ParseNetworkID(std::string_view text);
// 10 hexadecimal digits.
Result<uint64_t> ParseNodeAddress(std::string_view text);
std::string FormatNodeAddress(uint64_t address);
// A network whose ID begins with the byte 0xff is ad hoc (no controller).
inline bool IsAdHocNetwork(uint64_t networkID) { return (networkID >> 56) == 0xff; }

struct Orbit {
  uint64_t World = 0;
  uint64_t Seed = 0;
};
Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed);

enum class FallbackMode { kAuto, kForce, kDisable };
// "auto" (or empty), "force", "disable".
Result<FallbackMode> ParseFallbackMode(std::string_view text);
std::string_view FallbackModeName(FallbackMode m);

// An identity as the library hands it over; its text form is the library's.
struct Identity {
  uint64_t Address = 0;
  std::string Public;
  std::string Private;  // never logged
  bool HasPrivate() const { return !Private.empty(); }
};

// A root-server definition; its file format is the library's.
struct Planet {
  uint64_t ID = 0;
  std::vector<uint8_t> Raw;
};

// Refuses names the library could use to leave the state directory: empty,
// absolute, a "." or ".." segment, an empty segment, a NUL or a backslash.
Error CheckStateName(std::string_view name);

// The file system the library keeps its state in: each object name ("/"
// separated) is a file below the directory.
class StateFS {
 public:
  StateFS(std::string directory, std::string outbound);
  const std::string& Directory() const { return directory_; }
  // The object's bytes; a missing one fails with the platform's not-exist code.
  Result<std::string> Open(std::string_view name) const;
  // Creates the missing parents 0700, then writes the whole object with
  // mode; a failure is logged and returned.
  Error WriteFile(std::string_view name, std::string_view data, uint32_t mode) const;
  Error Remove(std::string_view name) const;

 private:
  Result<std::string> pathOf(std::string_view name) const;
  std::string directory_, outbound_;
};
using StateFSPtr = std::shared_ptr<StateFS>;

// One interface of the engine's table as the wire transport sees it.
struct TransportInterface {
  std::string Name;
  uint32_t Flags = 0;
  std::vector<netip::Prefix> Addrs;
};

struct WireTransportConfig {
  // The outbound's dialer: the transport's UDP sockets and TCP relay
  // connections go out through it.
  std::shared_ptr<constant::Dialer> Dialer;
  std::function<Result<std::vector<TransportInterface>>()> Interfaces;
  std::string InterfaceName;
  bool SharedUDPAllowed = false;
  bool SharedUDPRequired = false;
  int PrimaryPort = 0;
  int SecondaryPort = 0;
  FallbackMode Mode = FallbackMode::kAuto;
  std::string Relay;  // host:port
  // level 1 is informational, anything else debug.
  std::function<void(int level, const std::string& message)> Log;
};

// Ports 0..65535 (the secondary also -1, and never equal to a non-zero
// primary) and a relay that is a host and a port.
Error CheckWireTransportConfig(const WireTransportConfig& c);

enum class NetworkStatus { kRequestingConfiguration, kOK, kAccessDenied, kNotFound, kAuthenticationRequired };

struct NetworkConfig {
  uint64_t NetworkID = 0;
  std::string Name;
  uint32_t MTU = 0;  // 0: the controller set none
  std::vector<netip::Prefix> Addresses;
  std::vector<std::string> Routes;    // shown in logs only
  std::vector<netip::AddrPort> DNS;   // port 0: none given
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct AuthInfo {
  std::string URL;
  std::string Nonce;
  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

struct NetworkState {
  bool Known = false;
  NetworkStatus Status = NetworkStatus::kRequestingConfiguration;
  NetworkConfig Config;
  AuthInfo Auth;
};

enum class EventKind : int {
  kNodeUp = 1,
  kNodeOnline,
  kNodeOffline,
  kNodeDown,
  kNodeIdentityCollision,
  kNetworkConfigPending,
  kNetworkConfigReady,
  kNetworkConfigChanged,
  kNetworkAccessDenied,
  kNetworkNotFound,
  kNetworkAuthRequired,
  kNetworkLeft,
  kPeerIdentityLearned,
  kPeerPathLearned,
  kPeerRouteChanged,
  kLocalSurfaceChanged,
};

enum class PeerRole { kLeaf, kMoon, kPlanet };
std::string_view PeerRoleName(PeerRole r);
enum class RouteKind : int { kNone = 0, kDirect = 1, kRelayed = 2 };

struct Event {
  EventKind Kind = EventKind::kNodeUp;
  uint64_t Node = 0, Peer = 0, Reporter = 0;
  PeerRole Role = PeerRole::kLeaf;
  uint64_t NetworkID = 0;
  RouteKind Route = RouteKind::kNone;
  std::optional<netip::AddrPort> Endpoint, Previous;
  int PathCount = 0;
  AuthInfo Auth;
};

struct EthernetFrame {
  uint64_t NetworkID = 0;
  uint64_t Source = 0, Destination = 0;  // 48-bit MACs
  uint16_t EtherType = 0;
  std::vector<uint8_t> Payload;
};

class Node;
using NodePtr = std::shared_ptr<Node>;

class WireTransport {
 public:
  virtual ~WireTransport() = default;
  virtual Error Start(Context::Ptr ctx, NodePtr node) = 0;
  // Ends the transport's tasks; Wait returns once they have ended.
  virtual void Close() = 0;
  virtual void Wait() = 0;
  virtual std::vector<netip::AddrPort> DirectPaths() = 0;
};
using WireTransportPtr = std::shared_ptr<WireTransport>;

struct NodeSettings {
  Identity ID;  // address 0: the stored one, or a new one
  StateFSPtr State;
  WireTransportPtr Wire;
  std::optional<Planet> RootPlanet;  // none: the library's default
  // Called on the library's tasks; they never wait.
  std::function<void(const Event&)> OnEvent;
  std::function<void(const NetworkConfig&)> OnNetworkConfig;
  std::function<void(EthernetFrame&&)> OnFrame;
  std::function<std::vector<netip::AddrPort>()> DirectPaths;
  int PhysicalMTU = 0;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  uint64_t RemoteTraceTarget = 0;
  unsigned RemoteTraceLevel = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual uint64_t Address() const = 0;
  virtual Error Orbit(uint64_t world, uint64_t seed) = 0;
  virtual Error Join(uint64_t networkID) = 0;
  virtual Error Refresh(uint64_t networkID) = 0;
  virtual NetworkState Network(uint64_t networkID) = 0;
  // Whether an event still matches the node's current state.
  virtual bool EventCurrent(const Event& e) = 0;
  // Runs until ctx ends.
  virtual void RunBackground(Context::Ptr ctx) = 0;
  // Reports a node-down event.
  virtual void Close() = 0;
};

class IPLink {
 public:
  virtual ~IPLink() = default;
  virtual Error Apply(const NetworkConfig& c) = 0;
  virtual Error ValidateDestination(const netip::IPAddr& ip) = 0;
  virtual Error SendPacket(std::span<const uint8_t> packet) = 0;
  // The IP packet a frame carries for the stack; empty when none.
  virtual Result<std::vector<uint8_t>> HandleFrame(EthernetFrame& frame) = 0;
  virtual void RunBackground(Context::Ptr ctx) = 0;
};
using IPLinkPtr = std::shared_ptr<IPLink>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Library {
 public:
  virtual ~Library() = default;
  virtual Result<Identity> ParseIdentity(std::string_view text) = 0;
  virtual Error ValidateIdentity(const Identity& id) = 0;
  virtual Result<Planet> ParsePlanet(std::span<const uint8_t> bytes) = 0;
  virtual Error CheckWireTransport(const WireTransportConfig& c) { return CheckWireTransportConfig(c); }
  virtual Result<WireTransportPtr> NewWireTransport(const WireTransportConfig& c) = 0;
  virtual Result<NodePtr> NewNode(NodeSettings s) = 0;
  virtual IPLinkPtr NewIPLink(uint64_t networkID, NodePtr sender, Clock clock) = 0;
  virtual Result<std::string> LoginAddress(const AuthInfo& auth) = 0;
  // A node started on state afterwards makes a new identity.
  virtual Error RetireIdentity(StateFS& state) = 0;
  virtual bool SameConfig(const NetworkConfig& a, const NetworkConfig& b) { return a == b; }
};
using LibraryPtr = std::shared_ptr<Library>;

// The library of this build: refuses with ErrLibraryUnavailable.
LibraryPtr ShippedLibrary();

}  // namespace veltrane::zerotier
