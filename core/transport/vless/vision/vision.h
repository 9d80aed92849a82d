// The Vision flow ("xtls-rprx-vision"): while the proxied traffic is a TLS
// session, the first records of each direction travel in padded frames
// inside the outer layer; once the inner session is TLS 1.3 with a suitable
// suite and sends application data, each side says "direct" and copies the
// inner records onto the raw socket beneath the outer layer. Client and
// server use the same connection.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/utils/uuid.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::vless::vision {

enum class Errc {
  unknown_uuid = 1,  // "XTLS Vision server responded unknown UUID"
  unknown_command,   // "XTLS Vision read unknown command"
  not_tls13,         // "XTLS Vision based on TLS 1.3 outer connection"
  no_layer,          // failed to use vision, maybe "tls" is not enable and "encryption" is empty
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::vless::vision

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::vless::vision::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::vless::vision {

// An outer layer other than TLS that can carry the flow (the encryption
// layer's connection implements it): the raw connection beneath it, its
// opened plaintext not yet read, and its received bytes not yet opened.
class OuterLayer {
 public:
  virtual ~OuterLayer() = default;
  virtual net::ConnPtr RawConn() const = 0;
  virtual size_t ReadBuffered(std::span<uint8_t> b) = 0;
  virtual std::span<const uint8_t> RawInput() const = 0;
};

// Frame commands.
inline constexpr uint8_t kCommandContinue = 0;
inline constexpr uint8_t kCommandEnd = 1;
inline constexpr uint8_t kCommandDirect = 2;

// The largest content of one frame; longer writes are cut.
inline constexpr size_t kMaxContent = 8171;

// What the TLS filter has learnt of the inner session (shared by both
// directions, under the connection's lock).
struct FilterState {
  int packetsToFilter = 8;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  uint16_t remainingServerHello = 0;
};
// One pass of the filter over a buffer.
void FilterTLS(FilterState& s, std::span<const uint8_t> b);

// The pieces of a long write: cut at the last application-data record start
// within 21..8171, else at 4096, until less than 8171 bytes remain.
std::vector<std::span<const uint8_t>> Reshape(std::span<const uint8_t> b);

// The padding length for content of length l: none from 900 bytes on;
// under the TLS rule 900 - l plus [0, 500), else [0, 256).
size_t PaddingLength(size_t l, bool tlsRule);
// One frame: the user id when given (first frame only), command, content
// length, padding length, content, then padding of zero bytes.
std::vector<uint8_t> Frame(std::span<const uint8_t> content, uint8_t command, const utils::UUID* id, size_t padding);

// A frame header at the front of b: sizes, or nullopt while incomplete.
struct FrameHeader {
  uint8_t command = 0;
  uint16_t content = 0;
  uint16_t padding = 0;
};

// The flow over conn (the VLESS stream: the client's, which sends the
// request with its first write, or the server's). transport is what conn
// runs on: the outer TLS connection, an OuterLayer, or wrappers around one
// that declare their reader replaceable.
Result<net::ConnPtr> NewConn(net::ConnPtr conn, net::ConnPtr transport, const utils::UUID& id);

// The name of a TLS 1.3 cipher suite ("" when unknown).
std::string_view CipherSuiteName(uint16_t suite);

}  // namespace veltrane::transport::vless::vision
