#include "core/adapter/outbound/wireguard/tunnel.h"

#include "core/common/pool/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace veltrane::adapter::outbound::wireguard {

namespace wg = transport::wireguard;

namespace {

// Packets held per peer while its handshake runs.
constexpr size_t kStagedMax = 128;
// The timers' resolution.
constexpr auto kTick = std::chrono::milliseconds(100);

std::optional<netip::IPAddr> Destination(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), p.data() + 16, 4);
    return netip::IPAddr::V4(a);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), p.data() + 24, 16);
    return netip::IPAddr::V6(a);
  }
  return std::nullopt;
}

std::chrono::milliseconds Jitter() {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return std::chrono::milliseconds(r % 334);
}

}  // namespace

Tunnel::Tunnel(wg::Generation gen, ipstack::ipStackPtr stack, std::shared_ptr<Bind> bind, DeviceLogger log,
               asio::any_io_executor ex, int mtu)
    : stack_(std::move(stack)),
      bind_(std::move(bind)),
      log_(std::move(log)),
      ex_(std::move(ex)),
      mtu_(size_t(std::clamp(mtu, 576, 65535))),
      dev_(gen) {}

Tunnel::~Tunnel() { Close(); }

Error Tunnel::IpcSet(std::string_view text) {
  std::lock_guard lk(mu_);
  if (Error e = dev_.IpcSet(text)) return e;
  // Peers that are gone take their timers with them; the others follow
  // the new settings.
  for (auto it = states_.begin(); it != states_.end();) {
    auto p = dev_.PeerByKey(it->first);
    if (!p) {
      it = states_.erase(it);
      continue;
    }
    it->second.timers->SetPersistentKeepalive(std::chrono::seconds(p->persistentKeepalive));
    ++it;
  }
  return {};
}

Tunnel::PeerState& Tunnel::state(wg::Peer& p) {
  auto it = states_.find(p.keys.remoteStatic);
  if (it == states_.end()) {
    PeerState st;
    st.timers = std::make_unique<wg::PeerTimers>(dev_.GetTimers(), std::chrono::seconds(p.persistentKeepalive));
    it = states_.emplace(p.keys.remoteStatic, std::move(st)).first;
  }
  return it->second;
}

void Tunnel::initiate(wg::Peer& p, PeerState& st, Clock::time_point now, bool retry, std::vector<Out>& out) {
  if (!retry && st.lastInitiation && now - *st.lastInitiation < dev_.GetTimers().rekeyTimeout) return;
  auto msgs = dev_.Initiate(p, std::chrono::system_clock::now());
  if (!msgs) {
    if (log_.Errorf) log_.Errorf("Failed to create initiation message: " + msgs.error().Message());
    return;
  }
  st.timers->HandshakeInitiated(now, Jitter(), retry);
  st.lastInitiation = now;
  st.awaitingResponse = true;
  if (log_.Verbosef) log_.Verbosef("Sending handshake initiation");
  const netip::AddrPort to = p.endpoint ? *p.endpoint : netip::AddrPort{};
  for (auto& m : *msgs) out.push_back(Out{std::move(m), to});
}

void Tunnel::seal(wg::Peer& p, PeerState& st, std::span<const uint8_t> payload, Clock::time_point now,
                  std::vector<Out>& out) {
  auto m = dev_.Seal(p, payload);
  if (!m) return;
  st.timers->Sent(now, !payload.empty());
  out.push_back(Out{std::move(*m), p.endpoint ? *p.endpoint : netip::AddrPort{}, true});
}

asio::awaitable<void> Tunnel::send(std::vector<Out>& out) {
  // Runs of sealed packets for one endpoint leave together (sendmmsg, UDP
  // segmentation); handshakes and junk go one by one, each its own
  // datagram wherever it is seen.
  std::vector<std::span<uint8_t>> run;
  for (size_t i = 0; i < out.size();) {
    size_t j = i + 1;
    run.assign(1, out[i].d);
    for (; out[i].transport && j < out.size() && out[j].transport && out[j].to == out[i].to; j++)
      run.emplace_back(out[j].d);
    auto ec = run.size() == 1 ? co_await bind_->Send(run[0], out[i].to) : co_await bind_->SendBatch(run, out[i].to);
    if (ec && log_.Verbosef && !closed_.load()) log_.Verbosef("Failed to send datagram: " + ec.message());
    i = j;
  }
  out.clear();
}

void Tunnel::Start() {
  auto self = shared_from_this();
  std::vector<Out> out;
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    for (auto& p : dev_.Peers())
      if (p->persistentKeepalive > 0) initiate(*p, state(*p), now, false, out);
  }
  asio::co_spawn(ex_, StackLoop(self), asio::detached);
  asio::co_spawn(ex_, BindLoop(self), asio::detached);
  asio::co_spawn(ex_, TimerLoop(self), asio::detached);
  if (!out.empty())
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Tunnel> self, std::vector<Out> out) -> asio::awaitable<void> { co_await self->send(out); }(
            self, std::move(out)),
        asio::detached);
}

void Tunnel::Close() {
  if (closed_.exchange(true)) return;
  bind_->Close();
  stack_->Close();
}

void Tunnel::route(std::span<const uint8_t> pkt, Clock::time_point now, std::vector<Out>& out) {
  auto dst = Destination(pkt);
  if (!dst) return;
  auto peer = dev_.Route(*dst);
  if (!peer) return;  // no peer takes it: dropped as WireGuard does
  auto& st = state(*peer);
  if (peer->current && !st.timers->KeypairExpired(now)) {
    seal(*peer, st, pkt, now, out);
    if (st.timers->RekeyOnSend(now, peer->current ? peer->current->NextCounter() : 0))
      initiate(*peer, st, now, false, out);
  } else {
    if (st.staged.size() < kStagedMax) st.staged.emplace_back(pkt.begin(), pkt.end());
    initiate(*peer, st, now, false, out);
  }
}

asio::awaitable<void> Tunnel::StackLoop(std::shared_ptr<Tunnel> self) {
  // What waits in the stack is taken, sealed under one lock and sent
  // together: a full window costs a few system calls, not one a packet.
  // The first slot takes any length, the others an MTU's worth.
  const size_t slots = std::max<size_t>(1, self->stack_->BatchSize());
  std::vector<uint8_t> buf(65536 + (slots - 1) * self->mtu_);
  std::vector<std::span<uint8_t>> views{std::span<uint8_t>(buf).first(65536)};
  for (size_t i = 1; i < slots; i++)
    views.push_back(std::span<uint8_t>(buf).subspan(65536 + (i - 1) * self->mtu_, self->mtu_));
  std::vector<size_t> sizes(slots);
  std::vector<Out> out;
  while (!self->closed_.load()) {
    auto n = co_await self->stack_->ReadBatch(views, sizes);
    if (!n) break;
    {
      std::lock_guard lk(self->mu_);
      const auto now = Clock::now();
      for (size_t i = 0; i < *n; i++) self->route(std::span<const uint8_t>(views[i].data(), sizes[i]), now, out);
    }
    co_await self->send(out);
  }
}

asio::awaitable<void> Tunnel::BindLoop(std::shared_ptr<Tunnel> self) {
  auto bind = self->bind_;
  co_await bind->Run(self);
}

asio::awaitable<void> Tunnel::OnDatagrams(std::span<const Datagram> ds) {
  std::vector<Out> out;
  std::vector<std::span<const uint8_t>> packets;
  {
    std::lock_guard lk(mu_);
    for (const auto& d : ds) receive(d.d, d.from, packets, out);
  }
  // Opened packets enter the stack in one hand-off to its thread.
  if (!packets.empty()) stack_->WriteBatch(packets);
  co_await send(out);
}

void Tunnel::receive(std::span<uint8_t> d, netip::AddrPort from, std::vector<std::span<const uint8_t>>& packets,
                     std::vector<Out>& out) {
  {
    auto in = dev_.Receive(d, from);
    if (!in) {
      if (log_.Verbosef) log_.Verbosef("Dropped datagram: " + in.error().Message());
      return;
    }
    for (auto& r : in->replies) out.push_back(Out{std::move(r), from});
    if (in->peer) {
      auto& p = *in->peer;
      auto& st = state(p);
      const auto now = Clock::now();
      if (!in->replies.empty()) {
        // Our response (or a cookie reply) goes back.
        st.timers->Sent(now, false);
      }
      if (in->handshakeDone) {
        const bool ours = st.awaitingResponse && in->packet.empty() && in->replies.empty();
        if (ours) st.awaitingResponse = false;
        st.timers->HandshakeComplete(now, ours);
        lastHandshake_.store(now.time_since_epoch().count());
        if (log_.Verbosef) log_.Verbosef(ours ? "Received handshake response" : "Handshake confirmed by the initiator");
        auto staged = std::move(st.staged);
        st.staged.clear();
        for (auto& s : staged) seal(p, st, s, now, out);
        // The responder needs a message under the new keypair before it
        // may send with it.
        if (ours && staged.empty()) seal(p, st, {}, now, out);
      }
      if (in->replies.empty() && !in->handshakeDone && in->packet.empty() && p.current) {
        st.timers->Received(now, false);  // a keep-alive, or a cookie reply
      } else if (!in->packet.empty()) {
        st.timers->Received(now, true);
        if (st.timers->RekeyOnReceive(now)) initiate(p, st, now, false, out);
      } else if (in->handshakeDone) {
        st.timers->Received(now, false);
      }
      if (!in->packet.empty()) packets.push_back(in->packet);
    }
  }
}

asio::awaitable<void> Tunnel::TimerLoop(std::shared_ptr<Tunnel> self) {
  asio::steady_timer t(self->ex_);
  std::vector<Out> out;
  while (!self->closed_.load()) {
    t.expires_after(kTick);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->closed_.load()) break;
    {
      std::lock_guard lk(self->mu_);
      const auto now = Clock::now();
      for (auto it = self->states_.begin(); it != self->states_.end(); ++it) {
        auto p = self->dev_.PeerByKey(it->first);
        if (!p) continue;
        auto& st = it->second;
        for (auto a : st.timers->Poll(now)) {
          switch (a) {
            case wg::PeerTimers::Action::kSendInitiation: self->initiate(*p, st, now, true, out); break;
            case wg::PeerTimers::Action::kSendKeepalive:
              if (p->current && !st.timers->KeypairExpired(now)) self->seal(*p, st, {}, now, out);
              break;
            case wg::PeerTimers::Action::kGiveUp:
              st.staged.clear();
              st.awaitingResponse = false;
              break;
            case wg::PeerTimers::Action::kZeroKeys: break;  // an expired keypair is never used
          }
        }
      }
    }
    co_await self->send(out);
  }
}

}  // namespace veltrane::adapter::outbound::wireguard
