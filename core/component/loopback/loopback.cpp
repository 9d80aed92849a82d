#include "core/component/loopback/loopback.h"

#include "core/component/callback/callback.h"
#include "core/common/xsync/map.h"
#include "core/component/iface/iface.h"

#include <cstdlib>
#include <string>

namespace veltrane::loopback {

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

// The local end of a connection read as a destination: IP (unmapped) and
// port, or nothing when it has no IP.
std::optional<netip::AddrPort> LocalEnd(const net::Address& addr) {
  constant::Metadata m;
  if (m.SetRemoteAddr(addr) || !m.DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort{m.DstIP.Unmap(), m.DstPort};
}

Error Rejected(const constant::Metadata& metadata) {
  return Error::WithCause(ErrReject.Message() + " to: " + metadata.RemoteAddress(), ErrReject);
}

}  // namespace

// Shared with the close callbacks, which may outlive the detector.
struct Detector::State {
  xsync::Map<netip::AddrPort, bool> connMap;
  xsync::Map<uint16_t, bool> packetConnMap;
};

Detector::Detector() : state_(std::make_shared<State>()) {}

DetectorPtr NewDetector() {
  if (Disabled()) return nullptr;
  return std::make_shared<Detector>();
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto local = LocalEnd(conn->LocalAddr());
  if (!local) return conn;
  state_->connMap.Store(*local, true);
  return callback::NewCloseCallbackConn(std::move(conn),
                                        [state = state_, key = *local] { state->connMap.Delete(key); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto local = LocalEnd(conn->LocalAddr());
  if (!local) return conn;
  state_->packetConnMap.Store(local->port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn),
                                              [state = state_, port = local->port] { state->packetConnMap.Delete(port); });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  const netip::IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  if (state_->connMap.Load(netip::AddrPort{src, metadata.SrcPort}).second) return Rejected(metadata);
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
