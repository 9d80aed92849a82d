// Pieces the session implementations share; not for use outside the unit.
#pragma once

#include "core/common/net/session_parts.h"

#include <system_error>
#include <vector>

namespace veltrane::transport::mux::detail {
using namespace net::session_parts;

// The session preface goes out once, as it is, ahead of any padded record.
inline asio::awaitable<std::error_code> WritePreface(net::Conn& c, std::vector<uint8_t>& preface) {
  if (preface.empty()) co_return std::error_code{};
  auto r = co_await c.Write(preface);
  preface = {};
  co_return r.ec;
}

}  // namespace veltrane::transport::mux::detail
