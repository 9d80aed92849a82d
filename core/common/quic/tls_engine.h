// The TLS seam of the QUIC layer: an engine makes the per-connection TLS
// state that ngtcp2's crypto callbacks drive. GnuTLS serves by default; the
// own TLS engine can be put in its place (SetTLSEngine).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/quic/quic.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::quic {

// One connection's TLS state, installed on the ngtcp2 connection.
class TLSSession {
 public:
  virtual ~TLSSession() = default;
  // Sets the native handle and anything else the crypto callbacks need.
  virtual void Attach(ngtcp2_conn* conn) = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  virtual bool EarlyDataAccepted() const = 0;
  // Client: the resumable session once the server's ticket arrived.
  virtual std::optional<std::vector<uint8_t>> SessionData() const = 0;
  // Server: after the handshake, issues a session ticket.
  virtual void SendTicket() = 0;
  virtual Result<std::vector<uint8_t>> Export(std::string_view label, std::span<const uint8_t> context,
                                              size_t length) = 0;
};

// The credentials a listener shares between its connections.
class TLSServerContext {
 public:
  virtual ~TLSServerContext() = default;
  virtual Result<std::unique_ptr<TLSSession>> NewSession(ngtcp2_crypto_conn_ref* ref, bool allow0RTT) = 0;
};

class TLSEngine {
 public:
  virtual ~TLSEngine() = default;
  // resume: a SessionData of an earlier connection; early: offer 0-RTT
  // with it.
  virtual Result<std::unique_ptr<TLSSession>> NewClient(const TLSSettings& s, ngtcp2_crypto_conn_ref* ref,
                                                        const std::vector<uint8_t>* resume, bool early) = 0;
  virtual Result<std::unique_ptr<TLSServerContext>> NewServer(const TLSSettings& s) = 0;
};

TLSEngine& GnuTLSEngine();
// The engine new connections use; GnuTLS unless replaced. Not for use
// while connections are being made.
TLSEngine& CurrentTLSEngine();
void SetTLSEngine(TLSEngine* e);

}  // namespace veltrane::quic
