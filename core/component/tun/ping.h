// Echo requests sent on from sockets of ours (the DIRECT ping route): one
// socket per client, target and identifier, an ICMP ping socket where
// ping_group_range admits us, a raw socket otherwise, which sends an
// identifier of ours in place of the client's. Replies come back as built
// echo replies from the target to the client, with the client's identifier.
#pragma once

#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/component/tun/system.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

namespace veltrane::tun {

class PingForwarder : public std::enable_shared_from_this<PingForwarder> {
 public:
  // reply gets each built reply packet, on the executor its request was forwarded on.
  using Reply = std::function<void(std::span<const uint8_t> pkt)>;
  PingForwarder(StackHandlerPtr handler, std::chrono::seconds idle, Reply reply)
      : handler_(std::move(handler)), idle_(idle), reply_(std::move(reply)) {}

  // Sends the ICMP message (an echo request) on; runs on ex, a worker.
  void Forward(const asio::any_io_executor& ex, const netip::IPAddr& client, const netip::IPAddr& target, uint16_t id,
               std::span<const uint8_t> icmp);
  // Closes the routes idle longer than the time-out, or all of them.
  void Sweep(bool all);
  void Close() {
    closed_.store(true);
    Sweep(true);
  }
  struct Way;

 private:
  std::shared_ptr<Way> Open(const asio::any_io_executor& ex, const netip::IPAddr& client, const netip::IPAddr& target,
                            uint16_t id);
  asio::awaitable<void> Replies(std::shared_ptr<Way> w);

  StackHandlerPtr handler_;
  std::chrono::seconds idle_;
  Reply reply_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Way>> ways_;
  // Identifiers of the raw sockets' ways, handed out from a random start.
  std::set<uint16_t> rawIds_;
  uint16_t nextWire_ = RandomWire();
  static uint16_t RandomWire();
};

}  // namespace veltrane::tun
