#include "core/transport/shadowquic/udp.h"

#include "core/common/net/session_parts.h"
#include "core/common/quic/congestion_adapter.h"
#include "core/transport/tuic/common/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace veltrane::transport::shadowquic {

namespace {

std::atomic<uint64_t> g_associations{0};

}  // namespace

ConnState::ConnState(quic::ConnectionPtr conn) : conn_(std::move(conn)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ConnState::~ConnState() { cancel_(); }

std::shared_ptr<ConnState> ConnState::New(quic::ConnectionPtr conn) {
  auto s = std::shared_ptr<ConnState>(new ConnState(std::move(conn)));
  auto ex = s->conn_->GetExecutor();
  // Straight from the connection's receive path to the association's
  // queue: no task wakes, nothing is allocated per datagram.
  s->conn_->HandleDatagrams([weak = std::weak_ptr<ConnState>(s)](std::span<const uint8_t> d) {
    auto s = weak.lock();
    if (!s || s->ctx_->Done() || d.size() < 2) return;
    s->FeedDatagram(uint16_t(d[0] << 8 | d[1]), d.subspan(2));
  });
  asio::co_spawn(ex, uniStreams(s), asio::detached);
  asio::co_spawn(ex, watch(s), asio::detached);
  return s;
}

void ConnState::Cancel() {
  cancel_();
  // Wakes every wait for a binding: it sees the end.
  std::vector<std::shared_ptr<runtime::AsyncEvent>> wake;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, slot] : recv_) wake.push_back(slot.ready);
  }
  for (auto& e : wake) e->Set();
}

Error ConnState::CloseWithError(uint64_t code, std::string reason) {
  Cancel();
  return conn_->CloseWithError(code, std::move(reason));
}

asio::awaitable<void> ConnState::watch(std::shared_ptr<ConnState> s) {
  (void)co_await s->conn_->Done();
  s->Cancel();
}

Result<uint16_t> ConnState::AllocSendID() {
  std::lock_guard lk(mu_);
  const uint16_t start = nextID_;
  do {
    const uint16_t id = nextID_++;
    if (activeSend_.insert(id).second) return id;
  } while (nextID_ != start);
  return ErrTooManyUDPContexts;
}

void ConnState::ReleaseSendIDs(const std::vector<uint16_t>& ids) {
  std::lock_guard lk(mu_);
  for (uint16_t id : ids) activeSend_.erase(id);
}

void ConnState::deliver(const Target& t, std::span<const uint8_t> payload) {
  auto a = t.assoc.lock();
  if (!a || a->Closed()) return;
  auto b = buf::Buffer::NewSize(payload.size());
  std::error_code ec;
  b.Write(payload, ec);
  a->Offer(ReceivedPacket{std::move(b), t.net, t.addr});
}

void ConnState::StoreRecv(uint16_t id, const AssociationPtr& a, socks5::Addr addr) {
  Target t{a, std::make_shared<const socks5::Addr>(addr), AddrToNetAddr(addr)};
  std::vector<std::vector<uint8_t>> held;
  std::shared_ptr<runtime::AsyncEvent> ready;
  {
    std::lock_guard lk(mu_);
    auto& slot = recv_[id];
    const bool had = slot.target.has_value();
    slot.target = t;
    held.swap(slot.pending);
    held_ -= held.size();
    if (!had) ready = slot.ready;
  }
  if (ready) ready->Set();
  for (auto& p : held) deliver(t, p);
}

void ConnState::RemoveRecvIDs(const Association* a, const std::vector<uint16_t>& ids) {
  std::lock_guard lk(mu_);
  for (uint16_t id : ids) {
    auto it = recv_.find(id);
    if (it == recv_.end() || !it->second.target) continue;
    auto owner = it->second.target->assoc.lock();
    if (!owner || owner.get() == a) recv_.erase(it);
  }
}

void ConnState::FeedDatagram(uint16_t id, std::span<const uint8_t> payload) {
  std::optional<Target> t;
  {
    std::lock_guard lk(mu_);
    auto it = recv_.find(id);
    if (it != recv_.end() && it->second.target) {
      t = it->second.target;
    } else {
      // Past the connection's bound nothing is held, and no slot is made
      // for a new id either.
      if (held_ >= kHeldPerConnection) return;
      auto& slot = it != recv_.end() ? it->second : recv_[id];
      if (slot.pending.size() < kHeldPerID) {
        slot.pending.emplace_back(payload.begin(), payload.end());
        held_++;
      }
      return;
    }
  }
  deliver(*t, payload);
}

void ConnState::UseController(std::string_view name, int64_t window, std::string_view profile) {
  auto cc = tuic::common::NewCongestionController(name, window, profile, static_cast<int64_t>(conn_->InitialPacketSize()));
  if (!cc) return;
  quic::InstallCongestionControl(*conn_, std::move(cc));
  std::lock_guard lk(mu_);
  controller_ = {std::string(name), 0};
}

void ConnState::UseBrutal(uint64_t rate) {
  if (rate == 0) return;
  tuic::common::SetBrutalCongestionController(*conn_, rate);
  std::lock_guard lk(mu_);
  controller_ = {"brutal", rate};
}

ConnState::Controller ConnState::CurrentController() const {
  std::lock_guard lk(mu_);
  return controller_;
}

size_t ConnState::HeldBack() const {
  std::lock_guard lk(mu_);
  return held_;
}

asio::awaitable<std::optional<ConnState::Target>> ConnState::waitRecvTarget(uint16_t id) {
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> ready;
    {
      std::lock_guard lk(mu_);
      if (ctx_->Done()) co_return std::nullopt;
      auto& slot = recv_[id];
      if (slot.target) co_return slot.target;
      ready = slot.ready;
    }
    if (auto awaited = co_await ready->Wait()) co_return std::nullopt;
    // A slot removed and made again has a fresh event: look again.
    if (ctx_->Done()) co_return std::nullopt;
  }
}

asio::awaitable<void> ConnState::uniStreams(std::shared_ptr<ConnState> s) {
  for (;;) {
    auto st = co_await s->conn_->AcceptUniStream();
    if (!st || s->ctx_->Done()) {
      s->Cancel();
      co_return;
    }
    asio::co_spawn(s->conn_->GetExecutor(), uniStream(s, std::move(*st)), asio::detached);
  }
}

asio::awaitable<void> ConnState::uniStream(std::shared_ptr<ConnState> s, quic::StreamPtr st) {
  auto id = co_await ReadUint16(*st);
  std::optional<Target> t;
  if (id) {
    bool admitted = false;
    {
      std::lock_guard lk(s->mu_);
      auto it = s->recv_.find(*id);
      if (it != s->recv_.end() && it->second.target) t = it->second.target;
      else if (s->waitingStreams_ < kWaitingUniStreams) {
        s->waitingStreams_++;
        admitted = true;
      }
    }
    if (admitted) {
      t = co_await s->waitRecvTarget(*id);
      std::lock_guard lk(s->mu_);
      s->waitingStreams_--;
    }
  }
  if (t) {
    std::vector<uint8_t> b;
    for (;;) {
      auto n = co_await ReadUint16(*st);
      if (!n) break;
      b.assign(*n, 0);
      if (auto awaited = co_await net::ReadFull(*st, b)) break;
      deliver(*t, b);
    }
  }
  st->CancelRead(0);
}

PacketRing::PacketRing(asio::any_io_executor ex, size_t capacity) : ex_(std::move(ex)), wake_(ex_), slots_(capacity) {}

bool PacketRing::Here() const {
  const auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

template <class F>
void PacketRing::Run(F f) {
  if (Here()) {
    f();
    return;
  }
  asio::post(ex_, [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
}

void PacketRing::Push(ReceivedPacket p) {
  // Offers come from the connection's tasks, on this executor: no post.
  Run([this, p = std::move(p)]() mutable {
    if (closed_ || count_ == slots_.size()) return;
    slots_[(head_ + count_++) % slots_.size()] = std::move(p);
    if (waiting_) wake_.cancel();
  });
}

void PacketRing::Close() {
  Run([this] {
    closed_ = true;
    wake_.cancel();
  });
}

void PacketRing::SetReadDeadline(net::TimePoint t) {
  Run([this, t] {
    deadline_ = t;
    wake_.cancel();
  });
}

std::optional<ReceivedPacket> PacketRing::TryPop() {
  if (count_ == 0 || !Here()) return std::nullopt;
  ReceivedPacket p = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  count_--;
  return p;
}

asio::awaitable<Result<ReceivedPacket>> PacketRing::Pop() {
  auto self = shared_from_this();
  auto cur = co_await asio::this_coro::executor;
  if (cur != ex_) co_return co_await net::session_parts::On(ex_, Pop());
  for (;;) {
    if (count_ > 0) {
      ReceivedPacket p = std::move(slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      count_--;
      co_return p;
    }
    if (closed_) co_return Error(make_error_code(NetErrc::closed));
    if (deadline_ != net::kNoDeadline && net::Clock::now() >= deadline_) co_return Error(NetErrc::timeout);
    wake_.expires_at(deadline_ == net::kNoDeadline ? net::TimePoint::max() : deadline_);
    waiting_ = true;
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting_ = false;
  }
}

Association::Association(ConnStatePtr parent, quic::StreamPtr control, UDPMode mode)
    : parent_(std::move(parent)),
      control_(std::move(control)),
      mode_(mode),
      id_(fmt::format("{:#x}", ++g_associations)),
      input_(std::make_shared<PacketRing>(parent_->Conn()->GetExecutor(), kQueue)) {}

Association::~Association() { Close(); }

AssociationPtr Association::New(ConnStatePtr parent, quic::StreamPtr control, UDPMode mode) {
  auto a = AssociationPtr(new Association(std::move(parent), std::move(control), mode));
  auto ex = a->GetExecutor();
  asio::co_spawn(ex, readControl(a), asio::detached);
  std::weak_ptr<Association> weak = a;
  auto watch = a->parent_->Ctx()->AfterFunc(ex, [weak] {
    if (auto self = weak.lock()) self->Close();
  });
  std::lock_guard lk(a->mu_);
  a->watch_ = std::move(watch);
  return a;
}

void Association::Offer(ReceivedPacket p) {
  if (closed_.load()) return;
  if (take_) {
    take_(p);
    return;
  }
  input_->Push(std::move(p));
}

asio::awaitable<void> Association::readControl(std::shared_ptr<Association> a) {
  std::weak_ptr<Association> weak = a;
  auto control = a->control_;
  auto parent = a->parent_;
  a.reset();  // a control stream left open does not keep the association
  for (;;) {
    auto rec = co_await ReadUDPControl(*control);
    auto self = weak.lock();
    if (!self) co_return;
    if (!rec) {
      self->Close();
      co_return;
    }
    {
      std::lock_guard lk(self->mu_);
      self->recvIDs_.push_back(rec->id);
    }
    parent->StoreRecv(rec->id, self, std::move(rec->addr));
  }
}

std::optional<ReceivedPacket> Association::TryReadPacket() { return input_->TryPop(); }

// No frame of its own: the ring's Pop keeps what it needs alive.
asio::awaitable<Result<ReceivedPacket>> Association::ReadPacket() { return input_->Pop(); }

asio::awaitable<net::PacketResult> Association::ReadFrom(std::span<uint8_t> b) {
  std::optional<ReceivedPacket> p = TryReadPacket();
  if (!p) {
    auto r = co_await ReadPacket();
    if (!r) {
      const auto& e = r.error();
      co_return net::PacketResult{
          0, {}, e.IsTimeout() ? make_error_code(NetErrc::timeout) : make_error_code(NetErrc::closed)};
    }
    p = std::move(*r);
  }
  const size_t n = std::min(b.size(), p->data.Len());
  std::copy_n(p->data.Bytes().begin(), n, b.begin());
  co_return net::PacketResult{n, std::move(p->addr), {}};
}

namespace {
std::error_code WriteCode(const Error& e) {
  if (!e) return {};
  if (auto ec = e.Code()) return ec;
  return make_error_code(Errc::invalid_address);
}
}  // namespace

std::optional<std::error_code> Association::TryWriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (b.size() > MaxPacketSize) return WriteCode(ErrPacketTooLarge);
  const auto dl = writeDeadline_.load();
  if (dl != net::kNoDeadline && net::Clock::now() >= dl) return make_error_code(NetErrc::timeout);
  if (closed_.load()) return make_error_code(NetErrc::closed);
  if (mode_ != UDPMode::Datagram || !writeMu_.TryLock()) return std::nullopt;
  net::AsyncLockGuard guard(writeMu_);
  if (lastAddr_.empty() || !(lastTo_ == to)) return std::nullopt;
  std::optional<uint16_t> id;
  {
    std::lock_guard lk(mu_);
    if (auto it = sendIDs_.find(lastAddr_); it != sendIDs_.end()) id = it->second;
  }
  if (!id) return std::nullopt;
  return WriteCode(sendDatagram(*id, b));
}

asio::awaitable<std::error_code> Association::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  auto keep = self();
  if (auto done = TryWriteTo(b, to)) co_return *done;
  co_return WriteCode(co_await writeTo(b, to));
}

Error Association::sendDatagram(uint16_t id, std::span<const uint8_t> b) {
  datagram_.resize(2 + b.size());
  datagram_[0] = uint8_t(id >> 8);
  datagram_[1] = uint8_t(id);
  std::copy(b.begin(), b.end(), datagram_.begin() + 2);
  return parent_->Conn()->SendDatagram(datagram_);
}

asio::awaitable<Error> Association::writeTo(std::span<const uint8_t> b, const net::Address& to) {
  if (auto ec = co_await writeMu_.Lock()) co_return Error(ec);
  net::AsyncLockGuard guard(writeMu_);
  // A flow writes to one destination over and over: it is encoded once.
  if (lastAddr_.empty() || !(lastTo_ == to)) {
    auto a = AddrFromNetAddr(to);
    if (!a) co_return a.error();
    lastAddr_ = std::move(*a);
    lastTo_ = to;
  }
  const socks5::Addr* addr = &lastAddr_;
  std::optional<uint16_t> id;
  {
    std::lock_guard lk(mu_);
    if (auto it = sendIDs_.find(*addr); it != sendIDs_.end()) id = it->second;
  }
  if (!id) {
    auto fresh = parent_->AllocSendID();
    if (!fresh) co_return fresh.error();
    if (Error e = co_await WriteUDPControl(*control_, *addr, *fresh)) {
      parent_->ReleaseSendIDs({*fresh});
      co_return e;
    }
    std::lock_guard lk(mu_);
    if (closed_.load()) {
      // Close ran meanwhile and released what it knew of.
      parent_->ReleaseSendIDs({*fresh});
      co_return Error(make_error_code(NetErrc::closed));
    }
    sendIDs_[*addr] = *fresh;
    id = *fresh;
  }
  if (mode_ == UDPMode::Stream) {
    quic::StreamPtr s;
    {
      std::lock_guard lk(mu_);
      if (auto it = uniStreams_.find(*addr); it != uniStreams_.end()) s = it->second;
    }
    if (!s) {
      auto opened = co_await parent_->Conn()->OpenUniStream();
      if (!opened) co_return opened.error();
      s = *opened;
      const uint8_t head[2] = {uint8_t(*id >> 8), uint8_t(*id)};
      if (auto w = co_await s->Write(head); w.ec) {
        s->Close();
        co_return Error(w.ec);
      }
      std::lock_guard lk(mu_);
      uniStreams_[*addr] = s;
    }
    co_return co_await WritePacketStreamPayload(*s, b);
  }
  co_return sendDatagram(*id, b);
}

std::error_code Association::Close() {
  std::call_once(closeOnce_, [&] {
    closed_.store(true);
    std::shared_ptr<Context::AfterFuncHandle> watch;
    {
      std::lock_guard lk(mu_);
      watch = std::move(watch_);
    }
    if (watch) watch->Stop();  // the connection's context keeps no entry for us
    input_->Close();
    control_->CancelRead(0);
    control_->SetWriteDeadline(net::Clock::now());
    std::vector<uint16_t> send, recv;
    std::vector<quic::StreamPtr> streams;
    {
      std::lock_guard lk(mu_);
      for (auto& [a, id] : sendIDs_) send.push_back(id);
      recv = recvIDs_;
      for (auto& [a, s] : uniStreams_) streams.push_back(s);
    }
    for (auto& s : streams) s->CloseWrite();
    parent_->ReleaseSendIDs(send);
    parent_->RemoveRecvIDs(this, recv);
    closeErr_ = control_->CloseWrite();
  });
  return closeErr_;
}

}  // namespace veltrane::transport::shadowquic
