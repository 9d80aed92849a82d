// The test servers' XUDP relay: frames from the client stream go out of one
// UDP socket by their addresses, answers come back as frames.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <boost/asio/awaitable.hpp>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace veltrane::testing::xudp {

namespace asio = boost::asio;
namespace net = veltrane::net;
namespace s5 = veltrane::transport::socks5;
namespace vp = veltrane::transport::vmess::protocol;

inline asio::awaitable<void> XUDPUp(net::ConnPtr s, std::shared_ptr<net::UdpConn> udp) {
  std::vector<uint8_t> b(2 * 70000);
  size_t start = 0, end = 0;
  for (;;) {
    auto f = vp::ParseXUDPFrame(std::span<const uint8_t>(b).subspan(start, end - start));
    if (!f) break;
    if (f->size) {
      if (f->status == vp::kStatusEnd) break;
      if (f->hasData && f->addr && f->addr->IP().IsValid())
        co_await udp->WriteTo(std::span<const uint8_t>(b).subspan(start + f->offset, f->length),
                              net::Address::UDP(f->addr->AddrPort()));
      start += f->size;
      continue;
    }
    if (start == end) start = end = 0;
    if (b.size() - end < 70000) {
      std::memmove(b.data(), b.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto r = co_await s->Read(std::span<uint8_t>(b).subspan(end));
    end += r.n;
    if (r.ec) break;
  }
  udp->Close();
}

inline asio::awaitable<void> XUDPDown(net::ConnPtr s, std::shared_ptr<net::UdpConn> udp) {
  for (;;) {
    auto d = co_await udp->WaitReadFrom();
    if (d.ec) break;
    std::vector<uint8_t> out;
    if (vp::AppendXUDPFrame(out, vp::kStatusKeep, s5::ParseAddrToSocksAddr(d.from), nullptr, d.payload.Bytes()))
      continue;
    if (auto awaited = co_await s->Write(out); awaited.ec) break;
  }
  s->Close();
}

}  // namespace veltrane::testing::xudp
