#include "core/adapter/outbound/wireguard/bind.h"

#include "core/common/sockopt/sockopt.h"

#include <vector>

namespace veltrane::adapter::outbound::wireguard {

Bind::Bind(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer, ErrorHandler onError, bool connectMode,
           std::optional<netip::AddrPort> connectAddr, transport::wireguard::ReservedBytes::Bytes defaults,
           bool reservedOn)
    : ctx_(std::move(ctx)),
      dialer_(std::move(dialer)),
      onError_(std::move(onError)),
      connectMode_(connectMode),
      reserved_(defaults, reservedOn),
      connectAddr_(connectAddr) {}

void Bind::SetConnectAddr(netip::AddrPort a) {
  net::PacketConnPtr old;
  std::shared_ptr<net::Waker> w;
  {
    std::lock_guard lk(mu_);
    if (connectAddr_ && *connectAddr_ == a) return;
    connectAddr_ = a;
    gen_++;
    old = std::move(sock_);
    w = addrWake_;
  }
  if (old) old->Close();
  if (w) w->Wake();
}

std::optional<netip::AddrPort> Bind::ConnectAddr() const {
  std::lock_guard lk(mu_);
  return connectAddr_;
}

bool Bind::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Bind::Close() {
  net::PacketConnPtr s;
  std::shared_ptr<net::Waker> w;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(sock_);
    w = addrWake_;
  }
  if (s) s->Close();
  if (w) w->Wake();
}

void Bind::drop(const net::PacketConnPtr& s) {
  {
    std::lock_guard lk(mu_);
    if (sock_ == s) sock_.reset();
  }
  s->Close();
}

asio::awaitable<Result<net::PacketConnPtr>> Bind::socket(bool wait) {
  for (;;) {
    std::optional<netip::AddrPort> target;
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Error(make_error_code(NetErrc::closed));
      if (sock_) co_return sock_;
      target = connectAddr_;
      gen = gen_;
    }
    if (connectMode_ && !target) {
      if (!wait) co_return Error::New("no endpoint to send to");
      const auto ex = co_await asio::this_coro::executor;
      std::shared_ptr<net::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (!addrWake_) addrWake_ = std::make_shared<net::Waker>(ex);
        w = addrWake_;
      }
      if (auto ec = co_await w->Wait()) co_return Error(ec);
      continue;
    }
    if (auto ec = co_await openMu_.Lock()) co_return Error(ec);
    net::AsyncLockGuard guard(openMu_);
    {
      std::lock_guard lk(mu_);
      if (sock_ || gen != gen_) continue;
    }
    netip::AddrPort remote{};
    if (connectMode_) remote = *target;
    auto pc = co_await dialer_->ListenPacket(ctx_, "udp", "", remote);
    if (!pc) co_return pc.error();
    sockopt::WidenUDPBuffers(*pc, 4 << 20);
    {
      std::lock_guard lk(mu_);
      if (!closed_ && gen == gen_) {
        sock_ = *pc;
        co_return *pc;
      }
    }
    (*pc)->Close();
  }
}

// In connect mode every datagram goes to the connected address.
netip::AddrPort Bind::destination(netip::AddrPort endpoint) const {
  if (connectMode_) {
    if (auto a = ConnectAddr()) return *a;
  }
  return endpoint;
}

asio::awaitable<std::error_code> Bind::Send(std::span<uint8_t> d, netip::AddrPort endpoint) {
  auto s = co_await socket(false);
  if (!s) co_return s.error().Code() ? s.error().Code() : make_error_code(std::errc::destination_address_required);
  endpoint = destination(endpoint);
  if (!endpoint.IsValid()) co_return make_error_code(std::errc::destination_address_required);
  reserved_.Apply(d, endpoint);
  co_return co_await (*s)->WriteTo(d, net::Address::UDP(endpoint));
}

asio::awaitable<std::error_code> Bind::SendBatch(std::span<const std::span<uint8_t>> ds, netip::AddrPort endpoint) {
  if (ds.empty()) co_return std::error_code{};
  auto s = co_await socket(false);
  if (!s) co_return s.error().Code() ? s.error().Code() : make_error_code(std::errc::destination_address_required);
  endpoint = destination(endpoint);
  if (!endpoint.IsValid()) co_return make_error_code(std::errc::destination_address_required);
  std::vector<std::span<const uint8_t>> views;
  views.reserve(ds.size());
  for (auto d : ds) {
    reserved_.Apply(d, endpoint);
    views.emplace_back(d);
  }
  co_return co_await (*s)->WriteBatchTo(views, net::Address::UDP(endpoint));
}

asio::awaitable<void> Bind::Run(std::shared_ptr<Receiver> r) {
  // Room for a full window's burst per read (recvmmsg, and UDP_GRO where
  // the socket has it), so the device opens and hands on a run at a time.
  net::PacketBatch batch(128 * 1024);
  std::vector<Receiver::Datagram> ds;
  while (!Closed()) {
    auto s = co_await socket(true);
    if (!s) {
      if (Closed()) break;
      onError_(Error::Wrap("connect to server", s.error()));
      continue;
    }
    for (;;) {
      const auto ec = co_await (*s)->ReadBatch(batch);
      if (ec) {
        if (Closed()) break;
        {
          std::lock_guard lk(mu_);
          if (sock_ != *s) break;  // replaced: a new connect address
        }
        // An ICMP port-unreachable on a connected socket shows up as
        // ECONNREFUSED on the next read: the peer may just not be up yet.
        if (ec == std::errc::connection_refused) continue;
        onError_(Error::Wrap("read packet", Error(ec)));
        drop(*s);
        break;
      }
      ds.clear();
      for (const auto& it : batch.Items()) {
        // The batch's bytes are ours until the next read: opened in place.
        std::span<uint8_t> d(const_cast<uint8_t*>(it.bytes.data()), it.bytes.size());
        reserved_.Clear(d);
        ds.push_back({d, it.from.AddrPort()});
      }
      co_await r->OnDatagrams(ds);
    }
  }
}

}  // namespace veltrane::adapter::outbound::wireguard
