// The server side of Mux.Cool, the multiplexing of VMess and VLESS: frames
// of many sub-sessions on one stream. A New frame opens a sub-session (TCP:
// a stream; UDP: datagrams, XUDP among them), Keep frames carry its data,
// End closes it. Every frame is
//   u16 metadata length, metadata: u16 session id, status (1 New, 2 Keep,
//   3 End, 4 KeepAlive), option (bit 0: data follows), and on New (and on
//   UDP Keep frames) the network (1 TCP, 2 UDP) and a VMess address (port,
//   type, address), then an 8-byte global id on XUDP New frames;
//   with data: u16 length and the bytes.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/socks5/socks5.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace veltrane::transport::vmess::protocol {

inline constexpr uint8_t kMuxNetworkTCP = 1;
inline constexpr uint8_t kMuxNetworkUDP = 2;
inline constexpr uint8_t kMuxOptionData = 0x01;

struct MuxFrame {
  size_t size = 0;  // 0 while incomplete
  uint16_t id = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  uint8_t network = 0;  // 0 when the frame names no target
  socks5::Addr target;  // empty when the frame names none
  size_t offset = 0;    // of the data
  size_t length = 0;
};
// One frame at the front of b; a bad status, network or address fails.
Result<MuxFrame> ParseMuxFrame(std::span<const uint8_t> b);
// Appends a Keep frame with data (target: for UDP replies, else empty) or
// an End frame (status 3, no data).
Error AppendMuxFrame(std::vector<uint8_t>& out, uint16_t id, uint8_t status, uint8_t network,
                     socks5::AddrView target, std::span<const uint8_t> data);

struct MuxCoolReceiver {
  // A TCP sub-session to target; the receiver owns the stream.
  std::function<void(net::ConnPtr stream, socks5::Addr target)> stream;
  // A UDP sub-session: datagrams to the target of each frame (or of the
  // New frame), replies written as Keep frames naming their source.
  std::function<void(net::PacketConnPtr packets, socks5::Addr target)> packets;
};

// Serves the sub-sessions of stream until it ends or a frame is bad; the
// receiver is called on the stream's executor. Sub-sessions still open are
// ended then. A sub-session that leaves more than 1 MiB unread holds up
// the stream's reader until it reads again.
asio::awaitable<Error> ServeMuxCool(net::ConnPtr stream, MuxCoolReceiver receiver);

}  // namespace veltrane::transport::vmess::protocol
