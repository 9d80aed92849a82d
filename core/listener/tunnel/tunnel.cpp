#include "core/listener/tunnel/tunnel.h"

#include "core/transport/socks5/socks5.h"

namespace veltrane::listener::tunnel {
namespace {

namespace ai = adapter::inbound;

Additions WithProxy(const std::string& proxy, Additions additions) {
  if (proxy.empty()) return additions;
  Additions out{ai::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// Checked once the socket is open, so that a taken address is reported
// first; a failure closes the socket again.
auto CheckTarget(const transport::socks5::Addr& t, const std::string& target) {
  return [&t, &target](auto&) { return t.empty() ? Error::Format("invalid target address {}", target) : Error(); };
}

struct Route {
  constant::TunnelPtr tunnel;
  transport::socks5::Addr target;
  Additions additions;
};

std::shared_ptr<const Route> NewRoute(constant::TunnelPtr tunnel, const std::string& target, const std::string& proxy,
                                      Additions additions) {
  return std::make_shared<const Route>(
      Route{std::move(tunnel), transport::socks5::ParseAddr(target), WithProxy(proxy, std::move(additions))});
}

asio::awaitable<void> forwardTCP(net::ConnPtr conn, std::shared_ptr<const Route> r) {
  auto md = ai::NewSocket(r->target, *conn, constant::Type::kTunnel, r->additions);
  co_await r->tunnel->HandleTCPConn(std::move(conn), std::move(md));
}

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Address rAddr, buf::Buffer payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_.Bytes(); }
  // Replies go to the sender unframed, from the tunnel's own address.
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address&) override {
    auto ec = co_await pc_->WriteTo(b, rAddr_);
    if (ec) co_return Error(ec);
    co_return b.size();
  }
  net::Address LocalAddr() const override { return rAddr_; }
  void Drop() override { payload_ = buf::Buffer(); }
  net::Address InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Address rAddr_;
  buf::Buffer payload_;
};

void forwardUDP(const Route& r, const PacketListener::Socket& from, net::Datagram d) {
  auto pkt = std::make_shared<packet>(from.writer, d.from, std::move(d.payload));
  auto md = ai::NewPacket(r.target, *pkt, constant::Type::kTunnel, r.additions);
  r.tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
}

}  // namespace

Result<std::shared_ptr<StreamListener>> New(const Executors& exs, const std::string& addr, const std::string& target,
                                            const std::string& proxy, const constant::InboundListenConfig* lc,
                                            constant::TunnelPtr tunnel, Additions additions) {
  std::shared_ptr<const Route> r = NewRoute(std::move(tunnel), target, proxy, std::move(additions));
  auto l = std::make_shared<StreamListener>();
  auto err = l->Start(exs, ListenTCP(exs, lc, addr), [r](net::ConnPtr c) { return forwardTCP(std::move(c), r); },
                      {.name = "tunnel", .prepare = CheckTarget(r->target, target)});
  if (err) return err;
  return l;
}

Result<std::shared_ptr<PacketListener>> NewUDP(const Executors& exs, const std::string& addr,
                                               const std::string& target, const std::string& proxy,
                                               const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                               Additions additions) {
  std::shared_ptr<const Route> r = NewRoute(std::move(tunnel), target, proxy, std::move(additions));
  auto p = std::make_shared<PacketListener>();
  auto err = p->Start(exs, ListenUDP(exs, lc, addr),
                      [r](const PacketListener::Socket& from, net::Datagram d) { forwardUDP(*r, from, std::move(d)); },
                      {.name = "tunnel udp", .prepare = CheckTarget(r->target, target)});
  if (err) return err;
  return p;
}

}  // namespace veltrane::listener::tunnel
