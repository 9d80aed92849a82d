#include "core/listener/base/session.h"

#include "core/common/utils/uuid.h"
#include "core/transport/socks5/socks5.h"

namespace veltrane::listener {
namespace {

// One datagram of a session; replies go back on the session's connection.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Address rAddr, net::Address inAddr, buf::Buffer payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_.Bytes(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    if (!addr.IsValid()) co_return Error::New("address is invalid");
    if (auto ec = co_await pc_->WriteTo(b, addr)) co_return Error(ec);
    co_return b.size();
  }
  net::Address LocalAddr() const override { return rAddr_; }
  void Drop() override { payload_ = buf::Buffer(); }
  net::Address InAddr() const override { return inAddr_; }

 private:
  net::PacketConnPtr pc_;
  net::Address rAddr_;
  net::Address inAddr_;
  buf::Buffer payload_;
};

}  // namespace

asio::awaitable<void> ServePacketSession(constant::Tunnel& tunnel, net::PacketConnPtr pc, constant::Type type,
                                         adapter::inbound::Additions additions, net::Address remote,
                                         net::Address local) {
  const net::Address rAddr = net::Address::Custom(std::string(constant::String(type)), utils::NewUUIDV4().String(), remote);
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) break;
    auto target = transport::socks5::ParseAddrToSocksAddr(d.from);
    auto pkt = std::make_shared<packet>(pc, rAddr, local, std::move(d.payload));
    auto md = adapter::inbound::NewPacket(target, *pkt, type, additions);
    tunnel.HandleUDPPacket(std::move(pkt), std::move(md));
  }
  pc->Close();
}

}  // namespace veltrane::listener
