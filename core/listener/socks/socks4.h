// The SOCKS4 and SOCKS4a server handshake: CONNECT only, the user id
// checked against the authenticator with an empty password.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/auth/auth.h"

#include <cstdint>
#include <string>

namespace veltrane::listener::socks4 {

inline constexpr uint8_t Version = 4;
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t RepGranted = 90;
inline constexpr uint8_t RepRejected = 93;
// The longest user id or host a request may carry.
inline constexpr size_t MaxFieldLen = 256;

extern const Error ErrVersionMismatched;    // "version code mismatched"
extern const Error ErrCommandNotSupported;  // "command not supported"
// "request rejected because the client program and identd report different
// user-ids"
extern const Error ErrRequestRejected;
extern const Error ErrDataTooLong;          // "readUntilNull: data too long"

struct HandshakeResult {
  std::string addr;     // host:port, IPv6 hosts in brackets
  uint8_t command = 0;
  std::string user;
  Error err;
};

// Reads the request and writes the 8-byte reply (granted, or rejected when
// the user id fails the check). Requests that fail before the check get no
// reply. Reads byte by byte past the fixed part, so nothing after the
// request is consumed.
asio::awaitable<HandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator);

}  // namespace veltrane::listener::socks4
