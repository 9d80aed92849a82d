#include "core/transport/hysteria2/udp.h"

#include "core/common/net/session_parts.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace veltrane::transport::hysteria2 {

UDPSessionConn::UDPSessionConn(quic::ConnectionPtr qc, uint32_t id, size_t mtu, std::function<void()> closed)
    : qc_(std::move(qc)),
      ex_(qc_->GetExecutor()),
      id_(id),
      mtu_(mtu ? mtu : 1197),
      closed_fn_(std::move(closed)),
      wake_(ex_, asio::steady_timer::time_point::max()) {}

UDPSessionConn::~UDPSessionConn() { Close(); }

asio::awaitable<net::PacketResult> UDPSessionConn::ReadFrom(std::span<uint8_t> b) {
  auto self = std::static_pointer_cast<UDPSessionConn>(shared_from_this());
  co_return co_await net::session_parts::On(ex_, self->read(b));
}

asio::awaitable<std::error_code> UDPSessionConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (closed_.load()) co_return make_error_code(NetErrc::closed);
  UDPMessage m;
  m.sessionID = id_;
  m.packetID = static_cast<uint16_t>(packetID_.fetch_add(1));
  m.address = to.String();
  m.data.assign(b.begin(), b.end());
  size_t mtu = mtu_;
  if (size_t max = qc_->MaxDatagramPayload(); max && max < mtu) mtu = max;
  auto frags = FragUDPMessage(m, mtu);
  if (!frags) co_return frags.error().Code();
  for (const auto& f : *frags) {
    if (Error e = qc_->SendDatagram(f.Encode())) co_return e.Code() ? e.Code() : make_error_code(NetErrc::closed);
  }
  co_return std::error_code{};
}

std::error_code UDPSessionConn::Close() {
  if (closed_.exchange(true)) return {};
  asio::post(ex_, [fn = std::move(closed_fn_), w = weak_from_this()]() {
    if (fn) fn();
    if (auto c = w.lock()) std::static_pointer_cast<UDPSessionConn>(c)->wake_.cancel();
  });
  return {};
}

void UDPSessionConn::SetReadDeadline(net::TimePoint t) {
  asio::post(ex_, [self = std::static_pointer_cast<UDPSessionConn>(shared_from_this()), t]() {
    self->deadline_ = t;
    self->wake_.cancel();
  });
}

void UDPSessionConn::Deliver(UDPMessage m) {
  auto whole = defrag_.Feed(std::move(m));
  if (!whole || queue_.size() >= kQueue) return;
  queue_.push_back(std::move(*whole));
  wake_.cancel();
}

void UDPSessionConn::End() {
  ended_ = true;
  wake_.cancel();
}

asio::awaitable<net::PacketResult> UDPSessionConn::read(std::span<uint8_t> b) {
  for (;;) {
    if (!queue_.empty()) {
      UDPMessage m = std::move(queue_.front());
      queue_.pop_front();
      const size_t n = std::min(b.size(), m.data.size());
      if (n) std::memcpy(b.data(), m.data.data(), n);
      co_return net::PacketResult{n, net::Address::ParseSocks(m.address), {}};
    }
    if (closed_.load() || ended_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    if (deadline_ != net::TimePoint{} && deadline_ <= net::TimePoint::clock::now())
      co_return net::PacketResult{0, {}, make_error_code(NetErrc::timeout)};
    wake_.expires_at(deadline_ == net::TimePoint{} ? asio::steady_timer::time_point::max() : deadline_);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> DeliverDatagrams(quic::ConnectionPtr qc,
                                       std::function<std::shared_ptr<UDPSessionConn>(const UDPMessage&)> find) {
  for (;;) {
    auto d = co_await qc->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    if (auto c = find(*m)) c->Deliver(std::move(*m));
  }
}

}  // namespace veltrane::transport::hysteria2
