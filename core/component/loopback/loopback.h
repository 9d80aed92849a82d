// Catches connections a direct outbound opened back into this engine: both
// ends of its streams and the local ports of its datagram sockets are
// remembered while they are open, and an inbound that is the other end of
// one of them is refused before anything is dialed for it.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

#include <memory>
#include <string_view>

namespace veltrane::loopback {

// The refusal; checks wrap it as "reject loopback connection to: host:port".
extern const Error ErrReject;

// Whether DISABLE_LOOPBACK_DETECTOR turns the detector off: "1", "t", "T",
// "TRUE", "true", "True" do; anything else (or unset) does not.
bool ParseDisableSwitch(const char* value);

class Detector;
// One per direct outbound. Every function accepts a null detector, which
// passes everything through unchecked.
using DetectorPtr = std::shared_ptr<Detector>;

// A new empty detector, or null when DISABLE_LOOPBACK_DETECTOR (read once
// per process) turns detection off.
DetectorPtr NewDetector();

class Detector {
 public:
  Detector();

  // Registers a stream the direct outbound just dialed by both its ends;
  // returns the connection to use in its place, which unregisters it on
  // close. An end without an IP leaves the connection unguarded.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  // The same for a datagram socket, by its local port alone.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);

  // Before dialing a stream: refuses an inbound that is a registered stream
  // seen from its other end: its source is the stream's local end and its
  // inbound address (for a flow without one, its destination) the stream's
  // remote end. A client that merely shares a registered local port, which
  // Linux allows for different destinations, passes.
  Error CheckConn(const constant::Metadata& metadata) const;
  // Before opening a datagram socket: refuses a local or loopback source
  // whose port is that of a registered socket. An interface table that
  // cannot be read is returned as the error.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Null-safe forms of the members.
constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn);
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn);
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata);
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata);

}  // namespace veltrane::loopback
