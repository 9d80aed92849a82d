// Host-name sniffers over the first bytes a client sends. They are pure
// functions over what is buffered so far: when the bytes do not decide yet,
// they say how many bytes, counted from the start, they need next.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace veltrane::sniffer {

// "not enough information for making a decision"
extern const Error ErrNoClue;
// "all sniffer failed"
extern const Error ErrAllFailed;
// "unsupported sniffer"
extern const Error ErrUnsupported;
// "not TLS header"
extern const Error ErrNotTLSHeader;
// "not client hello"
extern const Error ErrNotClientHello;
// "not an HTTP"
extern const Error ErrNotHTTP;
// "host is ip"
extern const Error ErrHostIsIP;

// Outcome of one sniff: a host, a need for more bytes, or an error.
struct SniffResult {
  std::string host;
  int64_t need = 0;  // > 0: the first `need` bytes may decide
  Error err;         // set for a need too ("..., need at least length: N")

  bool ok() const { return !err; }
  static SniffResult Host(std::string h) { return {std::move(h), 0, {}}; }
  static SniffResult Fail(Error e) { return {{}, 0, std::move(e)}; }
  static SniffResult Need(int64_t n);
};

// The server name of a TLS ClientHello carried in handshake records.
SniffResult SniffTLS(std::span<const uint8_t> data);
// The server name of a bare handshake message (no record layer).
SniffResult ReadClientHello(std::span<const uint8_t> data);
// 4 plus the declared length of a ClientHello message (data holds >= 4 bytes).
Result<int64_t> ClientHelloSize(std::span<const uint8_t> data);

// The host of an HTTP/1 request or of the first HTTP/2 request.
SniffResult SniffHTTP(std::span<const uint8_t> data);

}  // namespace veltrane::sniffer
