#include "core/tunnel/packet_sender.h"

#include "core/common/net/try_write.h"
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
  std::vector<constant::PacketAdapterPtr> batch;
  std::vector<std::span<const uint8_t>> run;
  batch.reserve(kBatch);
  run.reserve(kBatch);
  // Tried first for each datagram (the tracker over the outbound's
  // connection, where that can write at once).
  auto* now = dynamic_cast<net::TryPacketWriter*>(conn.get());
  while (!ctx_->Done()) {
    std::optional<constant::PacketAdapterPtr> next = co_await ch_.Next();
    if (!next) co_return;
    // What queued up behind it goes along, up to a batch.
    batch.clear();
    batch.push_back(std::move(*next));
    while (batch.size() < kBatch) {
      std::optional<constant::PacketAdapterPtr> more = ch_.TryNext();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    struct Dropper {
      std::vector<constant::PacketAdapterPtr>& b;
      ~Dropper() {
        for (auto& p : b) p->Drop();
        b.clear();
      }
    } dropper{batch};
    // Runs of consecutive datagrams to one address, each run one batch
    // send; a datagram with no usable address is left out. An error of a
    // send (an unreachable network, a refused address) belongs to the
    // address, so the rest of its run would have failed alike. The
    // datagrams the connection takes at once go first with no coroutine.
    net::Address runTo;
    bool sent = false;
    for (size_t i = 0; i <= batch.size(); ++i) {
      net::Address to;
      if (i < batch.size()) {
        proxy->UpdateWriteBack(batch[i]);
        to = mappedTarget(*batch[i]->Metadata());
        if (!to.IsValid()) to = co_await targetOf(conn, batch[i]);
        if (!to.IsValid()) continue;
      }
      if (!run.empty() && (i == batch.size() || !(to == runTo))) {
        size_t done = 0;
        std::error_code ec;
        for (; now && done < run.size(); ++done) {
          auto r = now->TryWriteTo(run[done], runTo);
          if (!r) break;
          if (*r) {
            ec = *r;
            break;
          }
        }
        if (!ec && done < run.size()) ec = co_await conn->WriteBatchTo(std::span(run).subspan(done), runTo);
        if (!ec) sent = true;
        run.clear();
      }
      if (i < batch.size()) {
        runTo = to;
        run.push_back(batch[i]->Data());
      }
    }
    if (sent) conn->SetReadDeadline(net::Clock::now() + kUDPTimeout);
  }
}

net::Address queuedPacketSender::mappedTarget(const constant::Metadata& m) {
  std::shared_lock lk(mappingMutex_);
  auto it = originToTarget_.find(m.String());
  if (it == originToTarget_.end() || !it->second.IsValid()) return net::Address();
  return net::Address::UDP({it->second, m.DstPort});
}

asio::awaitable<net::Address> queuedPacketSender::targetOf(const constant::PacketConnPtr& conn,
                                                          const constant::PacketAdapterPtr& packet) {
  constant::MetadataPtr m = packet->Metadata();
  if (auto mapped = mappedTarget(*m); mapped.IsValid()) co_return mapped;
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
      co_return net::Address();
    }
  }
  if (!copy->DstIP.IsValid()) {
    log::Warnln("[UDP] Destination ip not valid: {}", MetadataGoString(*copy));
    co_return net::Address();
  }
  AddMapping(*m, *copy);
  co_return net::Address::UDP({copy->DstIP, m->DstPort});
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
