// What the AnyTLS tests share: a connection that records every write it
// passes on, and the fixture's vector file.
#pragma once

#include "core/common/crypto/vectors_test.h"
#include "core/common/net/conn.h"

#include <mutex>
#include <string>
#include <vector>

namespace veltrane::transport::anytls::testutil {

namespace testvec = crypto::testvec;

inline std::vector<testvec::Record> Vectors() { return testvec::LoadFile("tests/vectors/anytls/anytls_vectors.txt"); }

inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
inline std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class RecordingConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConnT;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu);
      writes.emplace_back(b.begin(), b.end());
    }
    if (failWrites) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    co_return co_await conn_->Write(b);
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> writes;
  bool failWrites = false;
};

}  // namespace veltrane::transport::anytls::testutil
