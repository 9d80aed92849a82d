// The TLS connection of either engine (OpenSSL's, or our own where a
// ClientHello must be shaped): what the stream transports and listeners
// hold, whichever engine ran the handshake.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/component/tls/config.h"

#include <memory>
#include <span>

namespace veltrane::tls {

class TLSConn : public net::Conn {
 public:
  // Runs the handshake once; later calls get its result. When ctx ends
  // first the raw connection is closed and the result is ctx's error.
  virtual asio::awaitable<Error> HandshakeContext(Context::Ptr ctx) = 0;
  virtual bool HandshakeComplete() const = 0;
  // Filled once the handshake has completed.
  virtual ConnectionState State() const = 0;
  // Ciphertext received and not yet opened.
  virtual std::span<const uint8_t> RawInput() const = 0;
  // Plaintext opened and not yet read, and a read of it without I/O.
  virtual size_t Buffered() const = 0;
  virtual size_t ReadBuffered(std::span<uint8_t> b) = 0;
};

using TLSConnPtr = std::shared_ptr<TLSConn>;

}  // namespace veltrane::tls
