// The Snappy framing format over a stream: a stream identifier, then
// chunks of at most 65536 bytes of input, each compressed (or stored when
// that does not pay) and checked by a masked CRC-32C.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::transport::kcptun {

inline constexpr size_t kMaxChunkInput = 65536;

uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t MaskedCrc(std::span<const uint8_t> b);

// Appends the framed form of b; the stream identifier first when first.
void AppendFramed(std::vector<uint8_t>& out, std::span<const uint8_t> b, bool first);

// Takes framed bytes as they come and gives the data back.
class FrameReader {
 public:
  // Parses what whole chunks in holds (the rest is kept for the next
  // call) and appends their data to out. Fails on a bad chunk: an
  // unskippable reserved type, a bad identifier, a checksum mismatch, a
  // chunk over the limits, data before the identifier.
  Error Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  std::vector<uint8_t> raw_;
  bool seen_id_ = false;
  std::vector<uint8_t> scratch_;
};

// A stream under the framing: writes are compressed and sent at once,
// reads give the data back. Both peers must use it or neither.
class CompStream final : public net::WrapperConn {
 public:
  explicit CompStream(net::ConnPtr c) : net::WrapperConn(std::move(c)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  FrameReader reader_;
  std::vector<uint8_t> plain_;  // data not handed out yet
  size_t plain_at_ = 0;
  std::vector<uint8_t> in_, out_;
  bool wrote_ = false;
};

}  // namespace veltrane::transport::kcptun
