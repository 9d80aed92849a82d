// Browser fingerprints: the names a proxy's client-fingerprint option may
// give, the copy steps from a TLS configuration to the shaped client's, and
// the shaped client of the own engine.
#pragma once

#include "core/common/net/conn.h"
#include "core/component/tls/config.h"
#include "core/component/tls/hello.h"
#include "core/component/tls/own_conn.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane::tls {

// A profile choice: the table name it came from, the browser's client name
// and version; a seed for "randomized" only. An empty Client is none.
struct ClientHelloID {
  std::string Name;
  std::string Client;
  std::string Version;
  std::optional<uint64_t> Seed;
  bool Empty() const { return Client.empty(); }
  std::string Str() const { return Client + "-" + Version; }
};

// Empty and "none" give no fingerprint; "random" the profile drawn once per
// process (chrome 6, safari 3, ios 2, firefox 1); a table name its profile
// (case-sensitive); any other name a warning and no fingerprint.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// "random"'s draw from a number in [0, 12) (exposed for tests).
std::string_view RandomProfileName(unsigned draw);

// One connection's hello for a fingerprint: fresh GREASE values and order.
Result<own::hello::Layout> HelloLayout(const ClientHelloID& id);

// The fingerprinting configuration is the engine's own record: these are
// the copy steps (what cannot be carried over is left out).
std::shared_ptr<Config> UConfig(const Config& c);
Certificate UCertificate(const Certificate& c);

// The own engine's client with the engine's own hello (no profile).
std::shared_ptr<own::Conn> Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
// A shaped client, not yet handshaken.
std::shared_ptr<own::Conn> UClient(net::ConnPtr raw, std::shared_ptr<const Config> cfg, own::hello::Layout layout,
                                   own::HelloOptions opts = {});

// The layout edits: ALPN "http/1.1" only; no X25519MLKEM768 group or share.
void BuildWebsocketHandshakeState(own::hello::Layout& l);
void BuildRemovedX25519MLKEM768HandshakeState(own::hello::Layout& l);

// The state of either engine's connection; empty for other connections.
ConnectionState GetTLSConnectionState(const net::ConnPtr& c);

}  // namespace veltrane::tls
