#include "core/transport/tuic/common/server.h"

#include <fmt/format.h>

namespace veltrane::transport::tuic::common {

net::Address UDPSource(const std::string& connUUID, uint32_t assoc, const quic::Connection& conn) {
  return net::Address::Custom("tuic", fmt::format("tuic-{}-{}", connUUID, assoc), conn.RemoteAddr());
}

}  // namespace veltrane::transport::tuic::common
