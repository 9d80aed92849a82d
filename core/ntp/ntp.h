// The engine clock as handshakes read it, and one SNTPv4 client exchange.
// The offset is the one the TLS verification reads (ca::Now), so a measured
// offset counts everywhere at once.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/constant/adapters.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace veltrane::ntp {

// The system time plus the engine-wide offset.
std::chrono::system_clock::time_point Now();
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

inline constexpr size_t kPacketSize = 48;
inline constexpr std::chrono::seconds kExchangeTimeout{5};

// A 32.32 fixed-point NTP time stamp for t (era 0 counts from 1900).
uint64_t ToTimestamp(std::chrono::system_clock::time_point t);
// The time a stamp stands for, taken in the era closest to ref (valid within
// 68 years of ref, so the 2036 wrap needs no special case).
std::chrono::system_clock::time_point FromTimestamp(uint64_t ts, std::chrono::system_clock::time_point ref);

// A client request (version 4, mode 3) whose transmit stamp is sent: the
// server echoes it as its originate stamp.
std::array<uint8_t, kPacketSize> BuildRequest(uint64_t transmit);

struct Response {
  std::chrono::system_clock::time_point Time;  // the server's transmit time
  std::chrono::nanoseconds Offset{};           // positive when the server is ahead
  std::chrono::nanoseconds RTT{};
  uint8_t Stratum = 0;
};

// Reads a server's answer to the request that carried sent, sent at t1 and
// answered at t4 (both by the system clock).
Result<Response> ParseResponse(std::span<const uint8_t> b, uint64_t sent, std::chrono::system_clock::time_point t1,
                               std::chrono::system_clock::time_point t4);

// One exchange with host:port over dialer within kExchangeTimeout (or ctx's
// end, whichever is first). Stray datagrams and answers to other requests
// are skipped.
asio::awaitable<Result<Response>> Exchange(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer,
                                           std::string host, uint16_t port);

}  // namespace veltrane::ntp
