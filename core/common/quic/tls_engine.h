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

  // ngtcp2's client_initial and recv_crypto_data: by default its crypto
  // helper drives the native handle; an engine of its own feeds its
  // handshake here.
  virtual int ClientInitial(ngtcp2_conn* conn) { return ngtcp2_crypto_client_initial_cb(conn, nullptr); }
  virtual int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, 0, data, len, nullptr);
  }
  // Server: the engine refused the client before anything was sent
  // (TLSSettings::forwardRefused then takes it).
  virtual bool Refused() const { return false; }
  // Server: nothing may be sent yet (the first ClientHello is not whole).
  virtual bool Holding() const { return false; }
  // Why the handshake failed, when the engine knows better than the alert.
  virtual Error Failure() const { return {}; }
  virtual std::string AuthenticatedUser() const { return {}; }
  // JLSState: none for an engine that does not speak JLS.
  virtual uint8_t JLSState() const { return kJLSNone; }
  // Once the handshake is done: it resumed a session.
  virtual bool Resumed() const { return false; }
};

// For engines of their own: installs the packet protection of a TLS 1.3
// traffic secret (suite 0x1301, 0x1302 or 0x1303) at the handshake
// (write: our sending side) or application level.
Error InstallSecret(ngtcp2_conn* conn, uint16_t suite, ngtcp2_crypto_level level, bool write,
                    std::span<const uint8_t> secret);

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
