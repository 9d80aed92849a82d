// JLS as the TLS of a QUIC connection: the own engine's TLS 1.3 handshake
// run in QUIC's crypto streams (messages per encryption level without
// records, the secrets installed into ngtcp2, the transport parameters
// extension), with the same authenticator as over TCP.
#pragma once

#include "core/common/quic/tls_engine.h"
#include "core/transport/jls/jls.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace veltrane::transport::jls {

// A client's engine: the own hello (server name, none for an IP address,
// and ALPN from the dial's TLS settings) with its random sealed for user. A server whose
// ServerHello random does not open fails the handshake with "tls: jls
// authentication failed"; no certificate is checked.
std::shared_ptr<quic::TLSEngine> NewQUICClientEngine(Config user);

struct QUICServerConfig {
  std::string ServerName;  // the name a ClientHello must carry (empty: none)
  std::vector<Config> Users;  // none: every client is refused
};
// A server's engine: a fresh self-signed P-256 certificate for all its
// listeners (their own pair is not used), the ALPN of each listener's
// settings. A client whose first ClientHello names another server or no
// user is refused before anything is sent to it, so the listener's
// forwardRefused takes it. "jls: username is required", "jls: password
// is required".
Result<std::shared_ptr<quic::TLSEngine>> NewQUICServerEngine(QUICServerConfig cfg);

// A server engine's anti-replay rule for 0-RTT (RFC 8446 8), shared by its
// listeners: early data only on a ticket younger than the window, and each
// ClientHello (its first binder) taken once within it; a full record
// refuses early data rather than forget one. Any thread.
class ZeroRTTReplayGuard {
 public:
  static constexpr uint64_t kWindow = 600;  // seconds
  static constexpr size_t kMax = 65536;
  // created: the ticket's making, in Unix seconds of the engine clock.
  bool Admit(std::span<const uint8_t> binder, uint64_t created);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<uint64_t, std::string>> order_;  // by the time first seen
};

}  // namespace veltrane::transport::jls
