// The two ends of TLSMirror: the server that turns an accepted connection
// and one to the decoy into a hidden connection, and the client that turns
// a connection to the server into one; with the enrolment confirmation the
// client runs over a second connection.
#pragma once

#include "core/transport/tlsmirror/hidden.h"
#include "core/transport/tlsmirror/tlsmirror.h"

namespace veltrane::transport::tlsmirror {

extern const Error ErrCarrierHandshakeFailed;    // "tlsmirror: carrier handshake failed"
extern const Error ErrEnrollmentFailed;          // "tlsmirror: connection enrollment failed"
extern const Error ErrLoopbackRefused;           // "tlsmirror: loopback protection refused dialing to self"
extern const Error ErrGeneratorExitedBeforeReady;  // "tlsmirror: carrier traffic generator exited before ready"

// Mirrors the session between conn (from the client) and dest (the decoy)
// and calls ready once, with the hidden connection, when its first hidden
// record has arrived. A deadline on conn is lifted at the client's first
// application data record. A bad key closes both connections. The mirror holds
// the hidden connection only by weak reference: the caller keeps it.
struct ServedConn {
  std::shared_ptr<MirrorConn> mirror;
  std::shared_ptr<HiddenConn> hidden;
};
asio::awaitable<Result<ServedConn>> serveConn(Context::Ptr ctx, net::ConnPtr conn, net::ConnPtr dest,
                                              std::function<void(std::shared_ptr<HiddenConn>)> ready, Config cfg);
// The hidden connection once the client's first hidden record is in; the
// mirror's end error when the relay ends before (a plain visitor).
asio::awaitable<Result<net::ConnPtr>> ServeConnReady(Context::Ptr ctx, net::ConnPtr conn, net::ConnPtr dest,
                                                     Config cfg);

// The client: a real TLS session with the decoy through the mirror, the
// traffic generator on it, and the hidden connection.
asio::awaitable<Result<net::ConnPtr>> DialMirror(Context::Ptr ctx, net::ConnPtr conn, ClientConfig cfg);

// Confirms over a control connection of cfg's enrolment dialer that the
// server mirrors c's session.
asio::awaitable<Error> verifyConnectionEnrollment(Context::Ptr ctx, std::shared_ptr<HiddenConn> c,
                                                  const ClientConfig& cfg);

// The dial marks of nested dials made through the enrolment dialer.
Context::Ptr WithLoopbackMark(const Context::Ptr& ctx, const std::string& serverIdentifier, bool value);
bool LoopbackMarked(const Context::Ptr& ctx, const std::string& serverIdentifier);
Context::Ptr WithEnrollmentBypass(const Context::Ptr& ctx, bool value);
bool EnrollmentBypassed(const Context::Ptr& ctx);

// The hooks the listeners reach the server through.
ServerHooks DefaultServerHooks();

}  // namespace veltrane::transport::tlsmirror
