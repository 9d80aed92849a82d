#include "core/component/loopback/loopback.h"

#include "core/component/callback/callback.h"
#include "core/common/xsync/map.h"
#include "core/component/iface/iface.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::loopback {

// One end of a stream as the table keeps it, small since every direct
// stream has an entry: the 16-byte form of the address, its family, port
// and zone by number. No padding: the map hashes its bytes as they are.
struct End {
  std::array<uint8_t, 16> ip{};
  uint32_t zone = 0;
  uint16_t port = 0;
  uint8_t family = 0;
  uint8_t unused = 0;
  friend bool operator==(const End&, const End&) = default;
};

// Both ends of a connection the direct outbound made: Linux hands one local
// port to connections to different destinations, so the local end alone
// also names unrelated inbound clients that happen to share the port.
struct ConnEnds {
  End local;
  End remote;
  friend bool operator==(const ConnEnds&, const ConnEnds&) = default;
};

const Error ErrReject = Error::New("reject loopback connection");

bool ParseDisableSwitch(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

namespace {

bool Disabled() {
  static const bool disabled = ParseDisableSwitch(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  return disabled;
}

// One end of a connection read as a destination: IP (unmapped) and port,
// or nothing when it has no IP.
std::optional<netip::AddrPort> EndOf(const net::Address& addr) {
  constant::Metadata m;
  if (m.SetRemoteAddr(addr) || !m.DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort{m.DstIP.Unmap(), m.DstPort};
}

// Zones by number from 1 (0: none); there are only as many as interfaces.
uint32_t ZoneNumber(const std::string& zone) {
  if (zone.empty()) return 0;
  static std::mutex mu;
  static std::vector<std::string> zones;
  std::lock_guard lk(mu);
  auto it = std::find(zones.begin(), zones.end(), zone);
  if (it == zones.end()) it = zones.insert(zones.end(), zone);
  return static_cast<uint32_t>(it - zones.begin()) + 1;
}

End KeyOf(const netip::IPAddr& ip, uint16_t port) {
  End e;
  e.ip = ip.As16();
  e.zone = ZoneNumber(ip.Zone());
  e.port = port;
  e.family = ip.Is4() ? 4 : 6;
  return e;
}

Error Rejected(const constant::Metadata& metadata) {
  return Error::WithCause(ErrReject.Message() + " to: " + metadata.RemoteAddress(), ErrReject);
}

}  // namespace

// Shared with the close callbacks, which may outlive the detector.
struct Detector::State {
  xsync::Map<ConnEnds, bool> connMap;
  xsync::Map<uint16_t, bool> packetConnMap;
};

Detector::Detector() : state_(std::make_shared<State>()) {}

DetectorPtr NewDetector() {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>();
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto local = EndOf(conn->LocalAddr());
  auto remote = EndOf(conn->RemoteAddr());
  if (!local || !remote) return conn;
  const ConnEnds key{KeyOf(local->addr, local->port), KeyOf(remote->addr, remote->port)};
  state_->connMap.Store(key, true);
  return callback::NewCloseHookConn(std::move(conn), [state = state_, key] { state->connMap.Delete(key); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto local = EndOf(conn->LocalAddr());
  if (!local) return conn;
  state_->packetConnMap.Store(local->port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn),
                                              [state = state_, port = local->port] { state->packetConnMap.Delete(port); });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  const netip::IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  // The inbound's own end: the listener's address where it came in, else
  // (a captured flow) the destination it was headed for.
  netip::AddrPort in{metadata.InIP.Unmap(), metadata.InPort};
  if (!in.addr.IsValid()) in = netip::AddrPort{metadata.DstIP.Unmap(), metadata.DstPort};
  if (!in.addr.IsValid()) return {};
  if (state_->connMap.Load(ConnEnds{KeyOf(src, metadata.SrcPort), KeyOf(in.addr, in.port)}).second)
    return Rejected(metadata);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  const netip::IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto table = iface::getCache();
  if (!table) return table.error();
  if (!(*table)->IsLocalIp(src) && !src.IsLoopback()) return {};
  if (state_->packetConnMap.Load(metadata.SrcPort).second) return Rejected(metadata);
  return {};
}

constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn) {
  return d ? d->NewConn(std::move(conn)) : conn;
}
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckConn(metadata) : Error{};
}
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Error{};
}

}  // namespace veltrane::loopback
