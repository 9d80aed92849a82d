// Several UDP sockets as one datagram conn, as a port-hopping server sees
// its ports behind the kernel's DNAT: reads take from any, a reply leaves
// by the socket its peer last sent to. All on one executor.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace veltrane::testing {

class FanInPacketConn final : public net::PacketConn {
 public:
  explicit FanInPacketConn(std::vector<std::shared_ptr<net::UdpConn>> socks)
      : socks_(std::move(socks)), wake_(std::make_shared<net::Waker>(socks_[0]->GetExecutor())) {}
  void Start() {
    for (auto& s : socks_) {
      asio::co_spawn(s->GetExecutor(), [w = weak_from_this(), s]() -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await s->WaitReadFrom();
          if (d.ec) co_return;
          auto self = std::static_pointer_cast<FanInPacketConn>(w.lock());
          if (!self) co_return;
          self->via_[d.from.String()] = s;
          self->reached_.insert(s->LocalAddr().Port());
          self->q_.push_back(std::move(d));
          self->wake_->Wake();
        }
      }, asio::detached);
    }
  }
  asio::any_io_executor GetExecutor() const override { return socks_[0]->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      if (!q_.empty()) {
        auto d = std::move(q_.front());
        q_.pop_front();
        const size_t n = std::min(b.size(), d.payload.Len());
        std::copy_n(d.payload.Bytes().data(), n, b.data());
        co_return net::PacketResult{n, d.from, {}};
      }
      if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      co_await wake_->Wait();
    }
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    auto it = via_.find(to.String());
    co_return co_await (it == via_.end() ? socks_[0] : it->second)->WriteTo(b, to);
  }
  std::error_code Close() override {
    closed_ = true;
    for (auto& s : socks_) s->Close();
    wake_->Wake();
    return {};
  }
  net::Address LocalAddr() const override { return socks_[0]->LocalAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (auto& s : socks_) out.push_back(s->LocalAddr().Port());
    return out;
  }
  // Peers seen (distinct source addresses) and ports that received.
  size_t Peers() const { return via_.size(); }
  size_t PortsReached() const { return reached_.size(); }

 private:
  std::vector<std::shared_ptr<net::UdpConn>> socks_;
  std::shared_ptr<net::Waker> wake_;
  std::deque<net::Datagram> q_;
  std::map<std::string, std::shared_ptr<net::UdpConn>> via_;
  std::set<uint16_t> reached_;
  bool closed_ = false;
};

}  // namespace veltrane::testing
