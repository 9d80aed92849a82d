// The sender wrapper that sniffs a UDP flow's QUIC Initial packets on their
// way out; every datagram is forwarded unchanged.
#pragma once

#include "core/component/sniffer/dispatcher.h"
#include "core/component/sniffer/proto/quic.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltrane::sniffer {

class QuicPacketSender final : public constant::PacketSender {
 public:
  QuicPacketSender(constant::PacketSenderPtr inner, ReplaceDomain replace,
                   std::chrono::milliseconds wait = std::chrono::seconds(3));

  void Send(constant::PacketAdapterPtr packet) override;
  // Waits for a name (at most the wait given), applies it, then asks the inner sender.
  Error DoSniff(constant::Metadata& metadata) override;
  void Close() override;
  void AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) override {
    inner_->AddMapping(origin, resolved);
  }
  asio::awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
    return inner_->Process(std::move(conn), std::move(proxy));
  }
  netip::IPAddr RestoreReadFrom(const netip::IPAddr& addr) override { return inner_->RestoreReadFrom(addr); }

  bool Ended();

 private:
  void EndLocked();

  constant::PacketSenderPtr inner_;
  ReplaceDomain replace_;
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::unique_ptr<QuicInitialReader> reader_;  // null once sniffing has ended
  std::string result_;
};

}  // namespace veltrane::sniffer
