#include "core/listener/mieru/mieru.h"

#include "core/common/net/packet/enhance.h"
#include "core/log/log.h"
#include "core/transport/mieru/packet.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::listener::mieru {

namespace {

namespace ai = adapter::inbound;
namespace mt = transport::mieru;
namespace s5 = transport::socks5;

// One datagram of an association; answers go back over the same stream.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Address addr, buf::Buffer storage, std::span<uint8_t> payload)
      : pc_(std::move(pc)), addr_(std::move(addr)), storage_(std::move(storage)), payload_(payload) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& from) override {
    auto frame = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(from), b);
    if (!frame) co_return frame.error();
    if (auto ec = co_await pc_->WriteTo(*frame, addr_)) co_return Error(ec);
    co_return frame->size();
  }
  void Drop() override {
    storage_ = buf::Buffer();
    payload_ = {};
  }
  net::Address LocalAddr() const override { return addr_; }
  net::Address InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Address addr_;
  buf::Buffer storage_;
  std::span<uint8_t> payload_;
};

bool EndsAssociation(const std::error_code& ec) {
  return ec == make_error_code(NetErrc::eof) || ec == make_error_code(NetErrc::unexpected_eof) ||
         ec == make_error_code(NetErrc::closed_pipe);
}

}  // namespace

constant::MetadataPtr ConnectMetadata(const net::Conn& conn, const std::string& user, const mt::Request& request,
                                      const ai::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kMieru;
  m->DstPort = request.port;
  if (!request.fqdn.empty()) {
    m->Host = request.fqdn;
  } else if (request.ip.size() == 4) {
    m->DstIP = netip::IPAddr::V4(request.ip[0], request.ip[1], request.ip[2], request.ip[3]);
  } else if (request.ip.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(request.ip.begin(), request.ip.end(), a.begin());
    m->DstIP = netip::IPAddr::V6(a).Unmap();
  }
  ai::WithInUser(user)(*m);
  ai::WithSrcAddr(conn.RemoteAddr())(*m);
  ai::WithInAddr(conn.LocalAddr())(*m);
  ai::ApplyAdditions(*m, additions);
  return m;
}

asio::awaitable<void> Handle(mt::SessionPtr conn, constant::TunnelPtr tunnel, mt::Request request,
                             ai::Additions additions) {
  auto w = co_await conn->Write(mt::kSuccessReply);
  if (w.ec) {
    conn->Close();
    co_return;
  }
  const std::string user = conn->UserName();
  if (request.command == mt::kCmdConnect) {
    auto md = ConnectMetadata(*conn, user, request, additions);
    co_await tunnel->HandleTCPConn(conn, std::move(md));
    co_return;
  }
  if (request.command != mt::kCmdUDPAssociate) {
    conn->Close();
    co_return;
  }
  ai::Additions per = additions;
  per.push_back(ai::WithInUser(user));
  auto pc = net::packet::NewEnhancePacketConn(mt::NewPacketOverStreamTunnel(conn));
  int failures = 0;
  for (;;) {
    net::Datagram d = co_await pc->WaitReadFrom();
    if (d.ec) {
      d.payload = buf::Buffer();
      if (EndsAssociation(d.ec)) break;
      if (++failures >= kMaxReadErrors) {
        log::Debugln("[Mieru] association of {} ended after {} failed reads: {}", user, failures, d.ec.message());
        break;
      }
      continue;
    }
    failures = 0;
    auto decoded = s5::DecodeUDPPacket(d.payload.Bytes());
    if (!decoded) break;
    s5::Addr target(decoded->addr.begin(), decoded->addr.end());
    auto payload = decoded->payload;
    auto pkt = std::make_shared<packet>(pc, d.from, std::move(d.payload), payload);
    auto md = ai::NewPacket(target, *pkt, constant::Type::kMieru, per);
    tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
  }
  pc->Close();
}

asio::awaitable<void> Serve(mt::ServerPtr server, constant::TunnelPtr tunnel, ai::Additions additions) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) co_return;
    auto ex = a->conn->GetExecutor();
    asio::co_spawn(ex, Handle(std::move(a->conn), tunnel, std::move(a->request), additions), asio::detached);
  }
}

}  // namespace veltrane::listener::mieru
