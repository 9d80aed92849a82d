// What the V2-family outbounds (VLESS, VMess, Trojan) share of their stream
// assembly: the WebSocket carrier's keys and configuration, the check
// that at most one TLS-camouflage layer is configured, and the XUDP global
// id of a flow.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/metadata.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"
#include "core/transport/vmess/websocket.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound {

// A transport or layer this build cannot dial yet, wrapped with its name.
extern const Error ErrNotAvailable;

// The WebSocket carrier's keys (ws-opts).
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void Describe(structure::Record<WSOptions>& r);
};

// The WebSocket configuration for a server host and port.
transport::vmess::WebsocketConfig NewWebsocketConfig(const WSOptions& o, std::string host, int port);

// The records of the TLS-camouflage layers; TLSMirror only for VMess.
struct SecurityLayerRecords {
  const yaml::Value& ech;
  const yaml::Value& shadowTLS;
  const yaml::Value& restls;
  const yaml::Value& jls;
  const yaml::Value& reality;
  const yaml::Value* tlsMirror = nullptr;
};

// The names of the configured TLS-camouflage layers, in the fixed order
// ShadowTLS, Restls, JLS, REALITY, TLSMirror (with JLS's own record
// errors); two or more fail with "security modes are mutually exclusive".
// ECH on top, when enabled, is reported apart.
struct SecurityLayers {
  std::vector<std::string> names;
  bool ech = false;
};
Result<SecurityLayers> ParseSecurityLayers(const SecurityLayerRecords& r);

// The XUDP global id of a flow: the process-wide seeded hash of its source
// address, little-endian; zero without a source port or IP.
std::array<uint8_t, 8> XUDPGlobalID(const constant::Metadata& metadata);

}  // namespace veltrane::adapter::outbound
