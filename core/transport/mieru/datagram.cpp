#include "core/transport/mieru/datagram.h"

#include "core/common/crypto/cipher.h"
#include "core/common/runtime/sync.h"
#include "core/common/sockopt/sockopt.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::mieru {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Segments a sender has in flight at most (the peer's window may be less).
constexpr uint32_t kSendWindow = 256;
// Segments past the next expected one a receiver keeps at most.
constexpr uint32_t kRecvWindow = 512;
// Bytes a session's inbox holds before the window closes; twice this and
// data is not taken at all.
constexpr size_t kMaxInbox = 1 << 20;
// Retransmission timeout: its first value, floor and ceiling; a segment
// sent this often without an answer ends its session.
constexpr auto kInitialRTO = 500ms;
constexpr auto kMinRTO = 100ms;
constexpr auto kMaxRTO = 3s;
constexpr int kMaxTries = 12;
// A session that has sent nothing this long sends an acknowledgement.
constexpr auto kKeepAlive = 5s;
// With sessions, an underlay that heard nothing this long is dead; a
// server forgets a client without sessions after kForget.
constexpr auto kDeadAfter = 30s;
constexpr auto kForget = 60s;
// A server refuses to open a session id again this long after closing it
// (a late copy of its open request must not open it twice).
constexpr auto kClosedIDs = 60s;
// Timer ticks while segments are in flight, and otherwise.
constexpr auto kBusyTick = 20ms;
constexpr auto kIdleTick = 1s;
constexpr size_t kPaddedPayload = 1024;
constexpr size_t kMaxDatagram = 2048;

std::error_code ClosedPipe() { return make_error_code(NetErrc::closed_pipe); }

bool FromClient(ProtocolType t) {
  return t != ProtocolType::kOpenSessionResponse && t != ProtocolType::kDataServerToClient &&
         t != ProtocolType::kAckServerToClient;
}

bool SameEndpoint(const net::Address& a, const net::Address& b) {
  return a.Port() == b.Port() && a.IP().Unmap() == b.IP().Unmap();
}

// b - a as a signed distance, so sequence numbers may wrap.
int32_t SeqDiff(uint32_t b, uint32_t a) { return int32_t(b - a); }

}  // namespace

// ---- DatagramSender ----

DatagramSender::DatagramSender(net::PacketConnPtr pc) : pc_(std::move(pc)), wake_(pc_->GetExecutor()) {
  sockopt::WidenUDPBuffers(pc_, 4 << 20);
}

void DatagramSender::Send(std::vector<uint8_t> d, const net::Address& to) {
  if (stopped_) return;
  q_.emplace_back(std::move(d), to);
  if (q_.size() == 1) wake_.Notify();
}

void DatagramSender::Start() {
  asio::co_spawn(pc_->GetExecutor(),
                 [](std::shared_ptr<DatagramSender> s) -> asio::awaitable<void> { co_await s->run(); }(
                     shared_from_this()),
                 asio::detached);
}

void DatagramSender::CloseWhenSent() {
  closeWhenSent_ = true;
  wake_.Notify();
}

void DatagramSender::Stop() {
  stopped_ = true;
  q_.clear();
  wake_.Notify();
}

asio::awaitable<void> DatagramSender::run() {
  auto self = shared_from_this();
  std::vector<std::pair<std::vector<uint8_t>, net::Address>> batch;
  std::vector<std::span<const uint8_t>> spans;
  while (!stopped_) {
    if (q_.empty()) {
      if (closeWhenSent_) break;
      co_await wake_.Wait();
      continue;
    }
    // A run of datagrams to one address goes out in one call.
    batch.clear();
    spans.clear();
    while (!q_.empty() && batch.size() < 64 && (batch.empty() || q_.front().second == batch.front().second)) {
      batch.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    for (const auto& e : batch) spans.emplace_back(e.first);
    const net::Address to = batch.front().second;
    auto ec = co_await pc_->WriteBatchTo(spans, to);
    // A datagram that does not go out is a loss like any other.
    if (ec) log::Debugln("[Mieru] send to {}: {}", to.String(), ec.message());
  }
  if (closeWhenSent_) pc_->Close();
}

// ---- PacketUnderlay ----

PacketUnderlay::PacketUnderlay(asio::any_io_executor ex, bool client, UnderlayOptions opt)
    : SessionHost(ex), client_(client), opt_(std::move(opt)), tick_(ex) {
  if (!opt_.random) opt_.random = [](std::span<uint8_t> b) { crypto::RandomBytes(b); };
  if (!opt_.clock) opt_.clock = SystemUnixTime;
  lastHeard_ = lastActive_ = SteadyClock::now();
  scratch_.resize(kMaxDatagram);
}

PacketUnderlay::~PacketUnderlay() = default;

PacketUnderlayPtr PacketUnderlay::NewClient(net::PacketConnPtr pc, net::Address server, std::string user,
                                            const std::array<uint8_t, 32>& hashedPassword, UnderlayOptions opt) {
  auto u = std::make_shared<PacketUnderlay>(pc->GetExecutor(), true, std::move(opt));
  u->sender_ = std::make_shared<DatagramSender>(std::move(pc));
  u->peer_ = std::move(server);
  u->user_ = std::move(user);
  u->hashed_ = hashedPassword;
  return u;
}

net::Address PacketUnderlay::localAddr() const { return sender_->Conn()->LocalAddr(); }

void PacketUnderlay::Start() {
  auto self = shared_from_this();
  if (client_) {
    sender_->Start();
    asio::co_spawn(ex_, [](PacketUnderlayPtr u) -> asio::awaitable<void> { co_await u->recvLoop(); }(self),
                   asio::detached);
  }
  asio::co_spawn(ex_, [](PacketUnderlayPtr u) -> asio::awaitable<void> { co_await u->tickLoop(); }(self),
                 asio::detached);
}

bool PacketUnderlay::HasRoom() const {
  if (IsClosed()) return false;
  if (opt_.maxSessions == 1) return opened_.load() == 0;
  return opt_.maxSessions == 0 || flowCount_.load() < opt_.maxSessions;
}

void PacketUnderlay::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [self = shared_from_this()] { self->closeOn(); });
}

void PacketUnderlay::closeOn() {
  auto all = std::move(flows_);
  flows_.clear();
  flowCount_.store(0);
  for (auto& [id, f] : all) {
    f->s->endLocally(ClosedPipe());
    f->room.Notify();
  }
  tick_.cancel();
  if (client_) {
    // Tells the server, once; it forgets us anyway when we fall silent.
    send(base(ProtocolType::kCloseConnRequest, 0), {});
    sender_->CloseWhenSent();
  } else if (auto srv = server_.lock()) {
    srv->forget(serverKey_, this);
  }
}

Metadata PacketUnderlay::base(ProtocolType t, uint32_t sid) const {
  Metadata m;
  m.type = t;
  m.timestamp = uint32_t(opt_.clock() / 60);
  m.sessionID = sid;
  return m;
}

uint8_t PacketUnderlay::padding(size_t payload) {
  if (payload > kPaddedPayload) return 0;
  uint8_t r = 0;
  opt_.random(std::span<uint8_t>(&r, 1));
  const unsigned max = MaxPadding(opt_.pattern);
  return uint8_t(r % (max + 1));
}

Cipher& PacketUnderlay::sendCipher() {
  if (!client_) return *key_;
  const int64_t now = opt_.clock();
  const int64_t kt = KeyTime(now);
  if (!cur_ || kt != keyTime_) {
    prev_ = std::move(cur_);
    cur_ = std::make_unique<Cipher>(DeriveKey(hashed_, now), Nonce{});
    keyTime_ = kt;
  }
  return *cur_;
}

void PacketUnderlay::send(Metadata m, std::span<const uint8_t> payload) {
  if (!sender_) return;
  Nonce n;
  opt_.random(n);
  if (client_) {
    if (!sentFirst_ || opt_.pattern.applyToAllUDPPacket) ApplyNoncePattern(opt_.pattern, n, opt_.random);
    if (opt_.userHint) SetUserHint(user_, n);
    sentFirst_ = true;
  }
  m.suffixPadding = padding(payload.size());
  std::vector<uint8_t> d;
  d.reserve(kDatagramMTU);
  AppendDatagram(d, sendCipher(), n, m, payload, opt_.random);
  sender_->Send(std::move(d), peer_);
}

void PacketUnderlay::sendControl(ProtocolType t) { send(base(t, 0), {}); }

uint32_t PacketUnderlay::window(const Flow& f) const {
  const size_t held = f.s->inbox_.size();
  size_t free = held < kMaxInbox ? (kMaxInbox - held) / kMaxDatagramPayload : 0;
  free = free > f.early.size() ? free - f.early.size() : 0;
  return uint32_t(std::min<size_t>(free, kRecvWindow));
}

void PacketUnderlay::transmit(Flow& f, Outgoing& o) {
  Metadata m = base(o.type, f.id);
  m.seq = o.seq;
  if (IsDataType(o.type)) {
    m.unAckSeq = f.recvNext;
    m.windowSize = uint16_t(window(f));
    f.lastWindow = m.windowSize;
  }
  o.sent = SteadyClock::now();
  o.tries++;
  f.lastSent = o.sent;
  send(m, o.payload);
}

void PacketUnderlay::sendReliable(const FlowPtr& f, ProtocolType t, std::span<const uint8_t> payload) {
  Outgoing o{t, f->nextSeq++, std::vector<uint8_t>(payload.begin(), payload.end()), {}, 0};
  f->unacked.push_back(std::move(o));
  transmit(*f, f->unacked.back());
  if (f->unacked.size() == 1) tick_.cancel();  // the timer ticks fast from now on
}

void PacketUnderlay::sendAck(Flow& f) {
  Metadata m = base(client_ ? ProtocolType::kAckClientToServer : ProtocolType::kAckServerToClient, f.id);
  m.seq = f.nextSeq;
  m.unAckSeq = f.recvNext;
  m.windowSize = uint16_t(window(f));
  f.lastWindow = m.windowSize;
  f.lastSent = SteadyClock::now();
  f.ackDue = false;
  send(m, {});
}

void PacketUnderlay::sendStatelessAck(uint32_t sid, uint32_t unAck) {
  Metadata m = base(client_ ? ProtocolType::kAckClientToServer : ProtocolType::kAckServerToClient, sid);
  m.unAckSeq = unAck;
  send(m, {});
}

void PacketUnderlay::markAck(Flow& f) {
  f.ackDue = true;
  ackDue_.insert(f.id);
}

void PacketUnderlay::flushAcks() {
  ackPosted_ = false;
  auto due = std::move(ackDue_);
  ackDue_.clear();
  for (uint32_t id : due)
    if (auto f = find(id); f && f->ackDue) sendAck(*f);
}

PacketUnderlay::FlowPtr PacketUnderlay::find(uint32_t id) const {
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

std::chrono::steady_clock::duration PacketUnderlay::rto() const {
  if (!rttKnown_) return kInitialRTO;
  auto r = std::chrono::duration_cast<SteadyClock::duration>(srtt_ + 4 * rttvar_);
  return std::clamp<SteadyClock::duration>(r, kMinRTO, kMaxRTO);
}

void PacketUnderlay::rttSample(std::chrono::steady_clock::duration d) {
  const std::chrono::duration<double> s = d;
  if (!rttKnown_) {
    srtt_ = s;
    rttvar_ = s / 2;
    rttKnown_ = true;
    return;
  }
  rttvar_ = 0.75 * rttvar_ + 0.25 * std::chrono::duration<double>(std::abs((srtt_ - s).count()));
  srtt_ = 0.875 * srtt_ + 0.125 * s;
}

void PacketUnderlay::input(std::span<uint8_t> d) {
  sendCipher();  // the keys follow the clock
  for (Cipher* c : {cur_.get(), prev_.get()}) {
    if (!c) continue;
    auto m = OpenDatagramMetadata(*c, d);
    if (!m) continue;
    onDatagram(*m, d, *c);
    return;
  }
}

void PacketUnderlay::onDatagram(const Metadata& m, std::span<uint8_t> d, Cipher& c) {
  if (IsClosed()) return;
  auto payload = OpenDatagramPayload(c, m, d);
  if (!payload) return;
  if (FromClient(m.type) != !client_ && m.type != ProtocolType::kCloseConnRequest &&
      m.type != ProtocolType::kCloseConnResponse && m.type != ProtocolType::kCloseSessionRequest &&
      m.type != ProtocolType::kCloseSessionResponse)
    return;
  lastHeard_ = SteadyClock::now();
  switch (m.type) {
    case ProtocolType::kCloseConnRequest:
      if (!client_) sendControl(ProtocolType::kCloseConnResponse);
      Close();
      return;
    case ProtocolType::kCloseConnResponse:
      return;
    case ProtocolType::kAckClientToServer:
    case ProtocolType::kAckServerToClient:
      if (auto f = find(m.sessionID)) onAck(f, m.unAckSeq, m.windowSize, true);
      return;
    case ProtocolType::kDataClientToServer:
    case ProtocolType::kDataServerToClient:
      if (auto f = find(m.sessionID)) {
        onAck(f, m.unAckSeq, m.windowSize, false);
        if (find(m.sessionID) == f) onSeq(f, m, *payload);
      }
      return;
    case ProtocolType::kOpenSessionRequest: {
      if (auto f = find(m.sessionID)) {
        onSeq(f, m, *payload);
        return;
      }
      if (recentlyClosed_.count(m.sessionID) || m.sessionID == 0) {
        sendStatelessAck(m.sessionID, m.seq + 1);
        return;
      }
      auto s = std::make_shared<Session>(shared_from_this(), m.sessionID);
      auto f = std::make_shared<Flow>(m.sessionID, s, ex_);
      f->peerWindow = kSendWindow;
      f->recvNext = m.seq;
      flows_.emplace(m.sessionID, f);
      flowCount_.store(flows_.size());
      opened_++;
      lastActive_ = SteadyClock::now();
      onSeq(f, m, *payload);
      return;
    }
    case ProtocolType::kOpenSessionResponse:
    case ProtocolType::kCloseSessionRequest:
    case ProtocolType::kCloseSessionResponse:
      if (auto f = find(m.sessionID)) {
        onSeq(f, m, *payload);
      } else if (m.type != ProtocolType::kOpenSessionResponse) {
        sendStatelessAck(m.sessionID, m.seq + 1);
      }
      return;
  }
}

void PacketUnderlay::onAck(const FlowPtr& f, uint32_t unAck, uint16_t window, bool pure) {
  const uint32_t before = f->peerWindow;
  f->peerWindow = window;
  bool advanced = false;
  const auto now = SteadyClock::now();
  while (!f->unacked.empty() && SeqDiff(unAck, f->unacked.front().seq) > 0) {
    if (f->unacked.front().tries == 1) rttSample(now - f->unacked.front().sent);
    f->unacked.pop_front();
    advanced = true;
  }
  if (advanced) {
    f->dupAcks = 0;
    f->room.Notify();
    maybeRemove(f);
    return;
  }
  if (window > before) f->room.Notify();
  // Three acknowledgements that stop at the same segment: it was lost.
  if (pure && !f->unacked.empty() && unAck == f->unacked.front().seq && ++f->dupAcks == 3)
    transmit(*f, f->unacked.front());
}

void PacketUnderlay::onSeq(const FlowPtr& f, const Metadata& m, std::span<const uint8_t> payload) {
  markAck(*f);
  const int32_t ahead = SeqDiff(m.seq, f->recvNext);
  if (ahead < 0 || ahead >= int32_t(kRecvWindow)) return;  // a copy, or beyond the window
  if (ahead > 0) {
    f->early.try_emplace(m.seq, Early{m.type, std::vector<uint8_t>(payload.begin(), payload.end())});
    return;
  }
  if (!process(f, m.type, payload)) return;
  f->recvNext++;
  for (auto it = f->early.find(f->recvNext); it != f->early.end(); it = f->early.find(f->recvNext)) {
    Early e = std::move(it->second);
    f->early.erase(it);
    if (!process(f, e.type, e.payload)) {
      f->early.emplace(f->recvNext, std::move(e));
      break;
    }
    f->recvNext++;
  }
  maybeRemove(f);
}

bool PacketUnderlay::process(const FlowPtr& f, ProtocolType t, std::span<const uint8_t> payload) {
  Session& s = *f->s;
  switch (t) {
    case ProtocolType::kOpenSessionRequest: {
      if (client_) return true;
      auto req = DecodeRequest(payload);
      if (!req) {
        log::Debugln("[Mieru] {} refused a session: {}", peer_.String(), req.error().Message());
        f->localClosed = true;
        sendReliable(f, ProtocolType::kCloseSessionRequest, {});
        return true;
      }
      sendReliable(f, ProtocolType::kOpenSessionResponse, {});
      const size_t used = req->second;
      if (onSession_) {
        onSession_(f->s, std::move(req->first));
      } else {
        s.Close();
      }
      if (payload.size() > used) s.deliverNow(payload.subspan(used));
      return true;
    }
    case ProtocolType::kOpenSessionResponse:
      s.openAnswered_.store(true);
      if (s.opened_) s.opened_->Wake();
      return true;
    case ProtocolType::kDataClientToServer:
    case ProtocolType::kDataServerToClient:
      if (s.inbox_.size() >= 2 * kMaxInbox && !s.closed_.load()) return false;
      if (!payload.empty()) s.deliverNow(payload);
      return true;
    case ProtocolType::kCloseSessionRequest:
      if (!f->peerClosed) {
        f->peerClosed = true;
        s.endLocally(make_error_code(NetErrc::eof));
        sendReliable(f, ProtocolType::kCloseSessionResponse, {});
      }
      return true;
    case ProtocolType::kCloseSessionResponse:
      f->peerClosed = true;
      return true;
    default:
      return true;
  }
}

void PacketUnderlay::maybeRemove(const FlowPtr& f) {
  if ((f->localClosed || f->peerClosed) && f->unacked.empty()) removeFlow(f, make_error_code(NetErrc::eof));
}

void PacketUnderlay::removeFlow(const FlowPtr& f, std::error_code ec) {
  if (find(f->id) != f) return;
  flows_.erase(f->id);
  flowCount_.store(flows_.size());
  if (!client_) recentlyClosed_[f->id] = SteadyClock::now();
  lastActive_ = SteadyClock::now();
  f->s->endLocally(ec);
  f->room.Notify();
  // Without multiplexing an underlay carries one session.
  if (client_ && opt_.maxSessions == 1 && flows_.empty()) Close();
}

void PacketUnderlay::sessionClosed(uint32_t id, bool tellPeer) {
  asio::post(ex_, [self = shared_from_this(), id, tellPeer] {
    auto f = self->find(id);
    if (!f) return;
    if (!f->localClosed && (tellPeer || !f->peerClosed)) {
      f->localClosed = true;
      self->sendReliable(f, ProtocolType::kCloseSessionRequest, {});
    }
    f->room.Notify();
    self->maybeRemove(f);
  });
}

void PacketUnderlay::sessionDrained(Session& s) {
  auto f = find(s.id_);
  if (!f || f->lastWindow >= kSendWindow / 2 || window(*f) <= f->lastWindow) return;
  // The window opens again: tell the sender, which may be waiting.
  markAck(*f);
  if (ackPosted_) return;
  ackPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] { self->flushAcks(); });
}

asio::awaitable<net::IoResult> PacketUnderlay::writeData(Session& s, std::span<const uint8_t> data) {
  if (data.empty()) co_return net::IoResult{};
  auto self = shared_from_this();
  const uint32_t id = s.id_;
  auto on = [](PacketUnderlayPtr u, uint32_t id, std::span<const uint8_t> data) -> asio::awaitable<net::IoResult> {
    auto f = u->find(id);
    if (!f) co_return net::IoResult{0, ClosedPipe()};
    co_return co_await u->writeDataOn(std::move(f), data);
  };
  auto here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await on(self, id, data);
  co_return co_await net::session_parts::On(ex_, on(self, id, data));
}

asio::awaitable<net::IoResult> PacketUnderlay::writeDataOn(FlowPtr f, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  const auto type = client_ ? ProtocolType::kDataClientToServer : ProtocolType::kDataServerToClient;
  size_t off = 0;
  while (off < data.size()) {
    if (IsClosed() || f->localClosed || f->peerClosed || find(f->id) != f) co_return net::IoResult{off, ClosedPipe()};
    const uint32_t limit = std::min(f->peerWindow, kSendWindow);
    if (f->unacked.size() >= limit) {
      const bool woken = co_await f->room.Wait();
      if (!woken) co_return net::IoResult{off, make_error_code(std::errc::operation_canceled)};
      continue;
    }
    const size_t n = std::min(kMaxDatagramPayload, data.size() - off);
    sendReliable(f, type, data.subspan(off, n));
    off += n;
  }
  co_return net::IoResult{data.size(), {}};
}

asio::awaitable<Result<SessionPtr>> PacketUnderlay::OpenSession(std::vector<uint8_t> request, bool wait) {
  auto self = shared_from_this();
  co_return co_await net::session_parts::On(
      ex_, [](PacketUnderlayPtr u, std::vector<uint8_t> request, bool wait) -> asio::awaitable<Result<SessionPtr>> {
        if (u->IsClosed()) co_return Result<SessionPtr>(ClosedPipe());
        const uint32_t id = NewSessionID(u->opt_.random, [&u](uint32_t i) { return u->flows_.count(i) > 0; });
        auto s = std::make_shared<Session>(u, id);
        if (wait) s->opened_ = std::make_shared<runtime::Waker>(u->ex_);
        auto f = std::make_shared<Flow>(id, s, u->ex_);
        f->peerWindow = kSendWindow;
        u->flows_.emplace(id, f);
        u->flowCount_.store(u->flows_.size());
        u->opened_++;
        u->lastActive_ = SteadyClock::now();
        u->sendReliable(f, ProtocolType::kOpenSessionRequest, request);
        if (wait) {
          if (Error e = co_await s->awaitOpenAnswer()) co_return e;
        }
        co_return s;
      }(self, std::move(request), wait));
}

asio::awaitable<void> PacketUnderlay::recvLoop() {
  auto self = shared_from_this();
  net::PacketBatch batch;
  int failures = 0;
  while (!IsClosed()) {
    auto ec = co_await sender_->Conn()->ReadBatch(batch);
    if (ec) {
      if (IsClosed() || ++failures >= 8) break;
      continue;
    }
    failures = 0;
    for (const auto& item : batch.Items()) {
      // Only the server's datagrams, and none longer than a peer sends.
      if (item.bytes.empty() || item.bytes.size() > scratch_.size() || !SameEndpoint(item.from, peer_)) continue;
      std::memcpy(scratch_.data(), item.bytes.data(), item.bytes.size());
      input(std::span<uint8_t>(scratch_.data(), item.bytes.size()));
    }
    flushAcks();
  }
  Close();
}

asio::awaitable<void> PacketUnderlay::tickLoop() {
  auto self = shared_from_this();
  while (!IsClosed()) {
    bool busy = false;
    for (const auto& [id, f] : flows_) busy = busy || !f->unacked.empty();
    tick_.expires_after(busy ? SteadyClock::duration(kBusyTick) : SteadyClock::duration(kIdleTick));
    boost::system::error_code ec;
    co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (IsClosed()) break;
    const auto now = SteadyClock::now();
    const auto timeout = rto();
    std::vector<FlowPtr> all;
    for (const auto& [id, f] : flows_) all.push_back(f);
    for (const auto& f : all) {
      bool dead = false;
      for (auto& o : f->unacked) {
        const auto wait = std::min<SteadyClock::duration>(timeout * (1 << std::min(o.tries - 1, 4)), kMaxRTO);
        if (now - o.sent < wait) continue;
        if (o.tries >= kMaxTries) {
          dead = true;
          break;
        }
        transmit(*f, o);
      }
      if (dead) {
        removeFlow(f, make_error_code(NetErrc::timeout));
        continue;
      }
      if (now - f->lastSent >= kKeepAlive) markAck(*f);
    }
    flushAcks();
    if (!flows_.empty() && now - lastHeard_ >= kDeadAfter) {
      Close();
      break;
    }
    if (client_ && flows_.empty() && opened_.load() > 0 && now - lastActive_ >= opt_.idleTimeout) {
      Close();
      break;
    }
    if (!client_) {
      if (flows_.empty() && now - lastHeard_ >= kForget) {
        Close();
        break;
      }
      std::erase_if(recentlyClosed_, [&](const auto& kv) { return now - kv.second >= kClosedIDs; });
    }
  }
}

// ---- PacketServer ----

PacketServer::PacketServer(net::PacketConnPtr pc, UserTablePtr users, std::shared_ptr<ReplayCache> replay,
                           NewSessionHandler onSession, UnderlayOptions opt)
    : pc_(std::move(pc)),
      users_(std::move(users)),
      replay_(std::move(replay)),
      onSession_(std::move(onSession)),
      opt_(std::move(opt)),
      sender_(std::make_shared<DatagramSender>(pc_)) {
  if (!opt_.random) opt_.random = [](std::span<uint8_t> b) { crypto::RandomBytes(b); };
  if (!opt_.clock) opt_.clock = SystemUnixTime;
}

void PacketServer::Start() {
  sender_->Start();
  asio::co_spawn(pc_->GetExecutor(),
                 [](PacketServerPtr s) -> asio::awaitable<void> { co_await s->recvLoop(); }(shared_from_this()),
                 asio::detached);
}

void PacketServer::Close() {
  if (closed_.exchange(true)) return;
  asio::post(pc_->GetExecutor(), [self = shared_from_this()] {
    auto peers = std::move(self->peers_);
    self->peers_.clear();
    for (auto& [k, u] : peers) u->Close();
    self->sender_->Stop();
    self->pc_->Close();
  });
}

void PacketServer::forget(const PeerKey& k, const PacketUnderlay* u) {
  auto it = peers_.find(k);
  if (it != peers_.end() && it->second.get() == u) peers_.erase(it);
}

void PacketServer::refreshKeys(int64_t now) {
  const int64_t kt = KeyTime(now);
  if (!keys_.empty() && kt == keyTime_) return;
  keyTime_ = kt;
  keys_.clear();
  for (const auto& u : users_->users) {
    UserKeys k;
    auto cands = CandidateKeys(u.hashedPassword, now);
    for (size_t i = 0; i < cands.size(); i++) {
      k.keys[i] = cands[i];
      k.ciphers[i] = std::make_unique<Cipher>(cands[i], Nonce{});
    }
    keys_.push_back(std::move(k));
  }
}

void PacketServer::Input(std::span<uint8_t> d, const net::Address& from) {
  if (closed_.load()) return;
  const PeerKey pk{from.IP(), from.Port()};
  auto it = peers_.find(pk);
  PacketUnderlayPtr peer = it == peers_.end() ? nullptr : it->second;
  if (peer && peer->IsClosed()) peer = nullptr;
  if (peer && peer->key_) {
    if (auto m = OpenDatagramMetadata(*peer->key_, d)) {
      if (m->type == ProtocolType::kOpenSessionRequest && replay_) {
        Nonce n;
        std::memcpy(n.data(), d.data(), kNonceSize);
        if (!replay_->Add(n, opt_.clock())) return;
      }
      peer->onDatagram(*m, d, *peer->key_);
      touched_.push_back(peer);
      return;
    }
  }
  if (d.size() < kNonceSize) return;
  // An unknown client, or a known one whose key moved on: the users the
  // hint names first, the others only when a hint is optional.
  const int64_t now = opt_.clock();
  refreshKeys(now);
  Nonce n;
  std::memcpy(n.data(), d.data(), kNonceSize);
  const size_t users = users_->users.size();
  std::vector<size_t> order;
  for (size_t i = 0; i < users; i++)
    if (HintMatches(users_->users[i].name, n)) order.push_back(i);
  if (!users_->hintIsMandatory) {
    for (size_t i = 0; i < users; i++)
      if (!HintMatches(users_->users[i].name, n)) order.push_back(i);
  }
  for (size_t ui : order) {
    for (size_t ki = 0; ki < keys_[ui].ciphers.size(); ki++) {
      auto m = OpenDatagramMetadata(*keys_[ui].ciphers[ki], d);
      if (!m) continue;
      if (!FromClient(m->type)) return;
      const int64_t skew = int64_t(m->timestamp) - now / 60;
      if (skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes) return;
      const std::string& name = users_->users[ui].name;
      // A replayed open starts nothing, not even the state of an address.
      if (m->type == ProtocolType::kOpenSessionRequest && replay_ && !replay_->Add(n, now)) return;
      if (!peer || peer->user_ != name) {
        // Only an open request starts a client.
        if (m->type != ProtocolType::kOpenSessionRequest) return;
        if (peer) peer->Close();
        UnderlayOptions opt = opt_;
        peer = std::make_shared<PacketUnderlay>(pc_->GetExecutor(), false, std::move(opt));
        peer->sender_ = sender_;
        peer->peer_ = from;
        peer->user_ = name;
        peer->onSession_ = onSession_;
        peer->server_ = weak_from_this();
        peer->serverKey_ = pk;
        peers_[pk] = peer;
        peer->Start();
      }
      if (!peer->key_ || peer->keyBytes_ != keys_[ui].keys[ki]) {
        peer->keyBytes_ = keys_[ui].keys[ki];
        peer->key_ = std::make_unique<Cipher>(peer->keyBytes_, Nonce{});
      }
      peer->onDatagram(*m, d, *keys_[ui].ciphers[ki]);
      touched_.push_back(peer);
      return;
    }
  }
}

void PacketServer::FlushAcks() {
  auto t = std::move(touched_);
  touched_.clear();
  for (auto& u : t) u->flushAcks();
}

asio::awaitable<void> PacketServer::recvLoop() {
  auto self = shared_from_this();
  net::PacketBatch batch;
  std::vector<uint8_t> scratch(kMaxDatagram);
  int failures = 0;
  while (!closed_.load()) {
    auto ec = co_await pc_->ReadBatch(batch);
    if (ec) {
      if (closed_.load() || ++failures >= 8) break;
      continue;
    }
    failures = 0;
    for (const auto& item : batch.Items()) {
      if (item.bytes.empty() || item.bytes.size() > scratch.size()) continue;
      std::memcpy(scratch.data(), item.bytes.data(), item.bytes.size());
      Input(std::span<uint8_t>(scratch.data(), item.bytes.size()), item.from);
    }
    FlushAcks();
  }
}

}  // namespace veltrane::transport::mieru
