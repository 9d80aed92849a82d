#include "core/tunnel/packet_sender.h"

#include "core/log/log.h"
#include "core/tunnel/format.h"
#include "core/tunnel/match.h"

#include <mutex>

namespace veltrane::tunnel {

using namespace std::chrono_literals;

// How long a NAT entry lives after its last sent datagram or reply.
constexpr auto kUDPTimeout = 60s;

queuedPacketSender::queuedPacketSender() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

queuedPacketSender::~queuedPacketSender() { Close(); }

void queuedPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (ctx_->Done() || !ch_.TryPush(packet)) packet->Drop();
}

void queuedPacketSender::Close() {
  cancel_();
  for (auto& p : ch_.Close()) p->Drop();
}

asio::awaitable<void> queuedPacketSender::Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) {
  while (!ctx_->Done()) {
    std::optional<constant::PacketAdapterPtr> next = co_await ch_.Next();
    if (!next) co_return;
    proxy->UpdateWriteBack(*next);
    co_await processPacket(conn, *next);
  }
}

asio::awaitable<void> queuedPacketSender::processPacket(const constant::PacketConnPtr& conn,
                                                  const constant::PacketAdapterPtr& packet) {
  struct Dropper {
    const constant::PacketAdapterPtr& p;
    ~Dropper() { p->Drop(); }
  } dropper{packet};

  constant::MetadataPtr m = packet->Metadata();
  netip::IPAddr to;
  {
    std::shared_lock lk(mappingMutex_);
    auto it = originToTarget_.find(m->String());
    if (it != originToTarget_.end() && it->second.IsValid()) to = it->second;
  }
  if (!to.IsValid()) {
    constant::MetadataPtr copy = m->Clone();
    (void)preHandleMetadata(*copy);
    if ((copy->DNSMode == constant::DNSMode::kRedirHost || copy->DNSMode == constant::DNSMode::kHosts) &&
        copy->DstIP.IsValid()) {
      copy->Host.clear();
    }
    if (!copy->Host.empty()) {
      Error err = co_await conn->ResolveUDP(ctx_, copy);
      if (err) {
        log::Warnln("[UDP] Resolve Ip error: {}", err);
        co_return;
      }
    }
    if (!copy->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", MetadataGoString(*copy));
      co_return;
    }
    AddMapping(*m, *copy);
    to = copy->DstIP;
  }
  const net::Address target = net::Address::UDP({to, m->DstPort});
  (void)co_await handleUDPToRemote(packet, conn, target);
}

asio::awaitable<Error> handleUDPToRemote(const constant::PacketAdapterPtr& packet,
                                         const constant::PacketConnPtr& conn, const net::Address& target) {
  if (!target.IsValid()) co_return Error::New("udp addr invalid");
  std::error_code ec = co_await conn->WriteTo(packet->Data(), target);
  if (ec) co_return Error(ec);
  conn->SetReadDeadline(net::Clock::now() + kUDPTimeout);
  co_return Error{};
}

void queuedPacketSender::AddMapping(const constant::Metadata& origin, const constant::Metadata& dial) {
  std::unique_lock lk(mappingMutex_);
  auto& target = originToTarget_[origin.String()];
  if (!target.IsValid()) target = dial.DstIP;
  auto& back = targetToOrigin_[dial.DstIP];
  if (!back.IsValid()) back = origin.DstIP;
}

netip::IPAddr queuedPacketSender::RestoreReadFrom(const netip::IPAddr& addr) {
  std::shared_lock lk(mappingMutex_);
  auto it = targetToOrigin_.find(addr);
  if (it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
  return addr;
}

constant::PacketSenderPtr newPacketSender() { return std::make_shared<queuedPacketSender>(); }

}  // namespace veltrane::tunnel
