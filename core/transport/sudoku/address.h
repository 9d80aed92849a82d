// Session targets inside an established sudoku stream: the address codec
// (the SOCKS5 address layout) and UDP datagrams framed over the stream.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/sync.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sudoku {

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport);
// One address from the front of b: the text and the bytes it took.
struct DecodedAddress {
  std::string text;
  size_t used = 0;
};
// eof when b is empty, unexpected_eof when it ends inside the address.
Result<DecodedAddress> DecodeAddress(std::span<const uint8_t> b);
// Reads exactly one address from a stream.
asio::awaitable<Result<std::string>> ReadAddress(net::Conn& c);

// Header, address and payload as three writes.
asio::awaitable<Error> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload);
struct DatagramHeader {
  std::string addr;
  size_t payloadLen = 0;
};
asio::awaitable<Result<DatagramHeader>> ReadDatagramHeader(net::Conn& r);
struct ReadDatagramResult {
  std::string addr;
  std::vector<uint8_t> payload;
};
asio::awaitable<Result<ReadDatagramResult>> ReadDatagram(net::Conn& r);

// Datagrams over one stream. Replies whose source is not an IP literal are
// dropped; a datagram longer than the caller's buffer is dropped whole and
// reported as short_buffer.
class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr c) : conn_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  // The text of the last framing error.
  Error LastError() const { return last_; }

 private:
  net::ConnPtr conn_;
  runtime::AsyncMutex writeMu_;
  Error last_;
};

}  // namespace veltrane::sudoku
