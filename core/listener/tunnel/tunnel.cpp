#include "core/listener/tunnel/tunnel.h"

#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"

namespace veltrane::listener::tunnel {
namespace {

namespace ai = adapter::inbound;

Error FromCode(std::error_code ec) { return ec ? Error(ec) : Error(); }

Additions WithProxy(const std::string& proxy, Additions additions) {
  if (proxy.empty()) return additions;
  Additions out{ai::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

asio::awaitable<void> handleTCP(net::ConnPtr conn, constant::TunnelPtr tunnel, transport::socks5::Addr target,
                                Additions additions) {
  auto md = ai::NewSocket(target, *conn, constant::Type::kTunnel, additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(md));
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

struct UDPState {
  net::PacketConnPtr conn, writer;
  constant::TunnelPtr tunnel;
  transport::socks5::Addr target;
  Additions additions;
  ClosedFlag closed;
};

asio::awaitable<void> readLoop(std::shared_ptr<UDPState> st) {
  RetryBackoff backoff;
  for (;;) {
    auto b = buf::Buffer::NewSize(kPacketBufferSize);
    auto r = co_await st->conn->ReadFrom(b.FreeBytes());
    if (r.ec) {
      b = buf::Buffer();
      if (st->closed->load(std::memory_order_acquire)) co_return;
      co_await backoff.Wait();
      if (st->closed->load(std::memory_order_acquire)) co_return;
      continue;
    }
    backoff.Reset();
    b.Extend(r.n);
    auto pkt = std::make_shared<packet>(st->writer, r.from, std::move(b));
    auto md = ai::NewPacket(st->target, *pkt, constant::Type::kTunnel, st->additions);
    st->tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor& ex, const std::string& addr,
                                                const std::string& target, const std::string& proxy,
                                                const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                                Additions additions) {
  auto l = ListenTCP(ex, lc, addr);
  if (!l) return l.error();
  auto t = transport::socks5::ParseAddr(target);
  if (t.empty()) {
    (*l)->Close();
    return Error::Format("invalid target address {}", target);
  }
  std::shared_ptr<Listener> tl(new Listener());
  tl->listener_ = *l;
  tl->ex_ = ex;
  tl->addr_ = addr;
  tl->target_ = t;
  tl->proxy_ = proxy;
  additions = WithProxy(proxy, std::move(additions));
  StartAcceptLoop(
      ex, tl->listener_, tl->closed_,
      [tunnel, t, additions](net::ConnPtr c) {
        auto cex = c->GetExecutor();
        runtime::Spawn(cex, handleTCP(std::move(c), tunnel, t, additions), "tunnel conn");
      },
      "tunnel accept");
  return tl;
}

std::string Listener::Address() const { return listener_->Addr().String(); }

Error Listener::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = listener_->Close();
  SyncWith(ex_);
  return FromCode(ec);
}

Result<std::shared_ptr<PacketConn>> PacketConn::New(const asio::any_io_executor& ex, const std::string& addr,
                                                    const std::string& target, const std::string& proxy,
                                                    const constant::InboundListenConfig* lc,
                                                    constant::TunnelPtr tunnel, Additions additions) {
  auto pc = ListenUDP(ex, lc, addr);
  if (!pc) return pc.error();
  auto t = transport::socks5::ParseAddr(target);
  if (t.empty()) {
    (*pc)->Close();
    return Error::Format("invalid target address {}", target);
  }
  std::shared_ptr<PacketConn> p(new PacketConn());
  p->conn_ = *pc;
  p->ex_ = ex;
  p->addr_ = addr;
  p->target_ = t;
  p->proxy_ = proxy;
  auto st = std::make_shared<UDPState>();
  st->conn = p->conn_;
  st->writer = net::packet::NewThreadSafePacketConn(p->conn_);
  st->tunnel = std::move(tunnel);
  st->target = t;
  st->additions = WithProxy(proxy, std::move(additions));
  st->closed = p->closed_;
  runtime::Spawn(ex, readLoop(std::move(st)), "tunnel udp");
  return p;
}

std::string PacketConn::Address() const { return conn_->LocalAddr().String(); }

Error PacketConn::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = conn_->Close();
  SyncWith(ex_);
  return FromCode(ec);
}

}  // namespace veltrane::listener::tunnel
