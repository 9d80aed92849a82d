#include "core/transport/hysteria/conns/udp/udp.h"

#include "core/transport/hysteria/conns/framed.h"

namespace veltrane::transport::hysteria {

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs) {
  return std::make_shared<detail::FramedObfsConn>(std::move(orig), std::move(obfs), 0, nullptr);
}

}  // namespace veltrane::transport::hysteria
