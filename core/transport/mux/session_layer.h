// The session layer under every framing: the client's preface goes out
// once, unpadded, ahead of its first write; with padding on, the first
// writes and reads of each direction are records (one record per write).
// The byte layout is in docs/architecture.md.
#pragma once

#include "core/common/net/conn.h"
#include "core/transport/mux/wire.h"

#include <vector>

namespace veltrane::transport::mux {

class SessionLayerConn final : public net::WrapperConn {
 public:
  SessionLayerConn(net::ConnPtr c, bool padding, std::vector<uint8_t> preface, const PadSource& pad);

  // Whether the next write still becomes a record: a writer that has
  // several pieces then writes them at once, as one record.
  bool Recording() const { return padding_ && pw_.Active(); }

  // Sends the preface now, alone, when it has not gone yet (a framing
  // that may have nothing to write for a while; the server waits for it).
  asio::awaitable<std::error_code> SendPreface();
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // A record is taken whole before its data is handed on; what a short
  // read leaves of it stays here for the next.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Through Read and Write, which add and take the records.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // Once the preface is out and the records are over, the parts go on
  // unchanged in one gather write.
  asio::awaitable<net::IoResult> WriteV(std::span<const std::span<const uint8_t>> parts) override {
    if (preface_.empty() && !Recording()) return conn_->WriteV(parts);
    return net::Conn::WriteV(parts);
  }

 private:
  PaddingWriter pw_;
  PaddingReader pr_;
  bool padding_;
  std::vector<uint8_t> preface_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> raw_;   // read, not yet taken as records
  std::vector<uint8_t> data_;  // a record's data not yet handed on
  size_t data_at_ = 0;
};

}  // namespace veltrane::transport::mux
