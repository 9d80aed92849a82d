#include "core/transport/tuic/common/server.h"

#include <fmt/format.h>

namespace veltrane::transport::tuic::common {

Result<quic::ListenerPtr> ListenEarlyData(net::PacketConnPtr pc, const quic::TLSSettings& tls, quic::Config cfg) {
  cfg.enableDatagrams = true;
  cfg.allow0RTT = true;
  return quic::Listener::Listen(std::move(pc), tls, cfg);
}

net::Address UDPSource(const std::string& connUUID, uint32_t assoc, const quic::Connection& conn) {
  return net::Address::Custom("tuic", fmt::format("tuic-{}-{}", connUUID, assoc), conn.RemoteAddr());
}

}  // namespace veltrane::transport::tuic::common
