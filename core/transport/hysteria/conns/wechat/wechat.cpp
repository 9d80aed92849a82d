#include "core/transport/hysteria/conns/wechat/wechat.h"

#include "core/common/utils/random.h"
#include "core/log/log.h"
#include "core/transport/hysteria/conns/framed.h"

#include <algorithm>

namespace veltrane::transport::hysteria {

std::array<uint8_t, kWeChatHeaderLen> WeChatHeader(uint32_t sn) {
  return {0xA1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn),
          0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
}

net::PacketConnPtr NewObfsWeChatUDPConnAt(net::PacketConnPtr orig, ObfuscatorPtr obfs, uint32_t sn) {
  // The counter is touched by the conn's one writer only.
  auto header = [sn](std::span<uint8_t> out) mutable {
    const auto h = WeChatHeader(sn++);
    std::copy(h.begin(), h.end(), out.begin());
  };
  return std::make_shared<detail::FramedObfsConn>(std::move(orig), std::move(obfs), kWeChatHeaderLen,
                                                  std::move(header));
}

net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  uint8_t r[2];
  utils::RandomBytes(r);
  return NewObfsWeChatUDPConnAt(std::move(orig), std::move(obfs), uint32_t(r[0]) << 8 | r[1]);
}

}  // namespace veltrane::transport::hysteria
