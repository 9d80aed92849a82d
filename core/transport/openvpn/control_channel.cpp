#include "core/transport/openvpn/control_channel.h"

#include "core/common/crypto/cipher.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/control_crypt.h"

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

constexpr size_t kReorderWindow = 12;
constexpr int64_t kReplayExpiry = int64_t{15} * 1000 * 1000 * 1000;  // ns

bool IsReliable(Opcode op) { return CarriesMessage(op); }

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct StopOnExit {
  std::shared_ptr<Context::AfterFuncHandle> h;
  ~StopOnExit() {
    if (h) h->Stop();
  }
};

}  // namespace

const Error& ErrParkedTLSControlPayload() {
  static const Error e = Error::New("parked tls control payload");
  return e;
}

void ControlReplayWindow::reap(int64_t now) {
  bool expiring = false;
  for (auto& s : slots_) {
    if (s == 1) return;
    if (!expiring && s != 0 && s + kReplayExpiry < now) expiring = true;
    if (expiring) s = 1;
  }
}

Error ControlReplayWindow::Check(uint32_t p, uint32_t t, std::chrono::system_clock::time_point nowTime) {
  int64_t now = UnixNanos(nowTime);
  if (p == 0) return Error::New("openvpn control replay: packet id 0");
  if (!seen_ || t > time_) {
    slots_.fill(0);
    time_ = t;
    highID_ = p;
    seen_ = true;
    slots_[0] = now;
    return {};
  }
  if (t < time_) return Error::Format("openvpn control replay: timestamp backtrack {} < {}", t, time_);
  reap(now);
  if (p > highID_) {
    uint32_t d = p - highID_;
    if (d >= 64) {
      slots_.fill(0);
    } else {
      for (size_t i = 63; i >= d; i--) slots_[i] = slots_[i - d];
      for (size_t i = 0; i < d; i++) slots_[i] = 0;
    }
    highID_ = p;
    slots_[0] = now;
    return {};
  }
  uint32_t d = highID_ - p;
  if (d >= 64) return Error::Format("openvpn control replay: stale packet id {}", p);
  if (slots_[d] != 0) return Error::Format("openvpn control replay: replayed or expired packet id {}", p);
  slots_[d] = now;
  return {};
}

ControlChannel::ControlChannel(asio::any_io_executor ex, std::shared_ptr<ControlIO> io,
                               std::shared_ptr<ControlCryptor> crypt, WallClock clock, WallClock replayClock)
    : ex_(std::move(ex)),
      io_(std::move(io)),
      crypt_(std::move(crypt)),
      clock_(std::move(clock)),
      replayClock_(std::move(replayClock)),
      ackWake_(std::make_shared<runtime::Waker>(ex_)) {
  v2_ = dynamic_cast<const TLSCryptV2*>(crypt_.get());
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!replayClock_) replayClock_ = [] { return std::chrono::system_clock::now(); };
  crypto::RandomBytes(local_);
}

ControlChannel::~ControlChannel() {
  if (writeTimer_) writeTimer_->cancel();
}

uint8_t ControlChannel::nextKeyIDLocked() const {
  uint8_t n = static_cast<uint8_t>((keyID_ + 1) % 8);
  return n == 0 ? 1 : n;
}

std::vector<uint32_t> ControlChannel::takeAcksLocked(size_t m) {
  size_t a = std::min(m, ackPending_.size());
  for (size_t i = a; i-- > 0;) {
    uint32_t id = ackPending_[i];
    auto it = std::find(lruAcks_.begin(), lruAcks_.end(), id);
    if (it != lruAcks_.end()) lruAcks_.erase(it);
    lruAcks_.insert(lruAcks_.begin(), id);
  }
  ackPending_.erase(ackPending_.begin(), ackPending_.begin() + static_cast<ptrdiff_t>(a));
  if (lruAcks_.size() > kMaxAckIDs) lruAcks_.resize(kMaxAckIDs);
  size_t n = std::min(m, lruAcks_.size());
  return std::vector<uint32_t>(lruAcks_.begin(), lruAcks_.begin() + static_cast<ptrdiff_t>(n));
}

void ControlChannel::queueAckLocked(uint32_t id) {
  if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end()) ackPending_.push_back(id);
  ackWake_->Wake();
}

void ControlChannel::QueueAck(uint32_t id) {
  std::lock_guard lk(mu_);
  queueAckLocked(id);
}

void ControlChannel::MarkReceived(uint32_t id) {
  std::lock_guard lk(mu_);
  if (MessageIDAfter(id + 1, recvMessage_)) recvMessage_ = id + 1;
  recvPending_.erase(id);
}

size_t ControlChannel::PendingACKs() const {
  std::lock_guard lk(mu_);
  return ackPending_.size();
}

uint8_t ControlChannel::KeyID() const {
  std::lock_guard lk(mu_);
  return keyID_;
}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void ControlChannel::AdoptKeyID(uint8_t keyID) {
  std::lock_guard lk(mu_);
  keyID_ = keyID % 8;
  sendMessage_ = 0;
  recvMessage_ = 0;
  ackPending_.clear();
  lruAcks_.clear();
  parkedTLS_.clear();
  pending_.clear();
  recvPending_.clear();
}

asio::awaitable<std::error_code> ControlChannel::WaitAckWake() { return ackWake_->Wait(); }

void ControlChannel::WakeAck() { ackWake_->Wake(); }

asio::awaitable<Error> ControlChannel::acquireGate(const Context::Ptr& ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<GateWaiter> w;
  {
    std::lock_guard lk(mu_);
    if (!gateHeld_) {
      gateHeld_ = true;
      co_return Error();
    }
    w = std::make_shared<GateWaiter>();
    w->wake = std::make_shared<runtime::Waker>(ex);
    gateWaiters_.push_back(w);
  }
  StopOnExit stop;
  if (ctx->CanEnd()) {
    std::weak_ptr<runtime::Waker> weak = w->wake;
    stop.h = ctx->AfterFunc(ex, [weak] {
      if (auto s = weak.lock()) s->Wake();
    });
  }
  for (;;) {
    co_await w->wake->Wait();
    bool granted = false;
    {
      std::lock_guard lk(mu_);
      granted = w->granted;
      if (!granted && ctx->Done()) {
        gateWaiters_.remove(w);
        co_return ctx->Err();
      }
    }
    if (granted) {
      if (!ctx->Done()) co_return Error();
      releaseGate();  // granted as its owner gave up: pass it on
      co_return ctx->Err();
    }
  }
}

void ControlChannel::releaseGate() {
  std::lock_guard lk(mu_);
  if (gateWaiters_.empty()) {
    gateHeld_ = false;
    return;
  }
  auto w = gateWaiters_.front();
  gateWaiters_.pop_front();
  w->granted = true;
  w->wake->Wake();
}

void ControlChannel::scheduleWriteDeadlineLocked() {
  writeDeadlineGeneration_++;
  if (writeTimer_) {
    writeTimer_->cancel();
    writeTimer_.reset();
  }
  if (!writeCancel_ || writeDeadline_ == TimePoint{}) return;
  if (writeDeadline_ <= std::chrono::steady_clock::now()) {
    writeCancel_(ErrDeadlineExceeded);
    return;
  }
  writeTimer_ = std::make_shared<asio::steady_timer>(ex_, writeDeadline_);
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  uint64_t wg = writeGeneration_, dg = writeDeadlineGeneration_;
  writeTimer_->async_wait([weak, wg, dg](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (self->writeGeneration_ == wg && self->writeDeadlineGeneration_ == dg && self->writeCancel_) {
      self->writeCancel_(ErrDeadlineExceeded);
    }
  });
}

void ControlChannel::finishWrite(uint64_t generation) {
  std::lock_guard lk(mu_);
  if (writeGeneration_ != generation) return;
  if (writeTimer_) {
    writeTimer_->cancel();
    writeTimer_.reset();
  }
  writeCancel_ = nullptr;
}

void ControlChannel::interruptWrite() {
  std::lock_guard lk(mu_);
  if (writeCancel_) writeCancel_(ErrCanceled);
}

// Gives the send gate back when the write that holds it ends.
struct ControlChannel::GateRelease {
  ControlChannel* c;
  ~GateRelease() { c->releaseGate(); }
};

asio::awaitable<Error> ControlChannel::writeWithAbort(Context::Ptr ctx, ControlPacket p, bool retransmission) {
  auto self = shared_from_this();
  Error err = co_await acquireGate(ctx);
  if (err) co_return err;
  GateRelease release{this};
  if (ctx->Done()) co_return ctx->Err();
  Error out = co_await writeGranted(ctx, std::move(p), retransmission);
  co_return out;
}

asio::awaitable<Error> ControlChannel::writeGranted(Context::Ptr ctx, ControlPacket p, bool retransmission) {
  uint32_t pid = 0, time = 0;
  uint64_t gen = 0;
  Context::Ptr wctx;
  Context::CancelCauseFunc wcancel;
  {
    std::lock_guard lk(mu_);
    if (crypt_ && sendPacketID_ == 0xFFFFFFFF) {
      co_return Error::New("openvpn control packet id exhausted; new session required");
    }
    if (crypt_ && sendPacketTime_ == 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
      sendPacketTime_ = static_cast<uint32_t>(secs);
    }
    pid = ++sendPacketID_;
    time = sendPacketTime_;
    auto made = Context::WithCancelCause(ctx);
    wctx = made.first;
    wcancel = made.second;
    gen = ++writeGeneration_;
    writeCancel_ = wcancel;
    scheduleWriteDeadlineLocked();
  }
  struct Finish {
    ControlChannel* c;
    Context::CancelCauseFunc cancel;
    uint64_t gen;
    ~Finish() {
      cancel(ErrCanceled);
      c->finishWrite(gen);
    }
  } finish{this, wcancel, gen};

  auto wire = Encode(p, crypt_.get(), pid, time);
  if (!wire) co_return wire.error();
  if (wctx->Done()) co_return wctx->Cause();
  if (v2_ && p.opcode == P_CONTROL_HARD_RESET_CLIENT_V3 && p.messageID == 0) {
    const auto& wkc = v2_->wrappedClientKey();
    wire->insert(wire->end(), wkc.begin(), wkc.end());
  }
  Error err;
  if (retransmission) {
    err = co_await io_->WritePacketAllowActiveStop(wctx, *wire);
  } else {
    err = co_await io_->WritePacket(wctx, *wire);
  }
  if (err && wctx->Done()) co_return wctx->Cause();
  if (err.Is(ErrPacketDropped())) co_return Error();
  co_return err;
}

asio::awaitable<Error> ControlChannel::SendReset(Context::Ptr ctx) {
  Opcode op = v2_ ? P_CONTROL_HARD_RESET_CLIENT_V3 : P_CONTROL_HARD_RESET_CLIENT_V2;
  Result<uint32_t> r = co_await Send(std::move(ctx), op, {});
  if (!r) co_return r.error();
  co_return Error();
}

asio::awaitable<Result<uint32_t>> ControlChannel::Send(Context::Ptr ctx, Opcode op, std::vector<uint8_t> payload) {
  auto self = shared_from_this();
  if (!IsReliable(op)) co_return Error::Format("opcode {} cannot carry a reliable message", OpcodeString(op));
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    p.opcode = op;
    p.keyID = keyID_;
    p.localSession = local_;
    p.ackIDs = takeAcksLocked(4);
    p.ackRemoteSession = remote_;
    p.messageID = sendMessage_++;
    p.payload = std::move(payload);
    pending_[p.messageID] = p;
  }
  uint32_t id = p.messageID;
  Error err = co_await writeWithAbort(ctx, std::move(p), false);
  if (err) co_return err;
  co_return id;
}

asio::awaitable<Error> ControlChannel::SendAck(Context::Ptr ctx) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (ackPending_.empty()) co_return Error();
  }
  Error err = co_await acquireGate(ctx);
  if (err) co_return err;
  GateRelease release{this};
  if (ctx->Done()) co_return ctx->Err();
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    if (ackPending_.empty()) co_return Error();
    p.opcode = P_ACK_V1;
    p.keyID = keyID_;
    p.localSession = local_;
    p.ackIDs = takeAcksLocked(crypt_ ? 8 : 4);
    p.ackRemoteSession = remote_;
  }
  Error out = co_await writeGranted(ctx, std::move(p), false);
  co_return out;
}

asio::awaitable<Error> ControlChannel::RetransmitPending(Context::Ptr ctx) {
  auto self = shared_from_this();
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) co_return Error();
    auto acks = takeAcksLocked(4);
    for (const auto& [id, p] : pending_) {
      ControlPacket c = p;
      c.ackIDs = acks;
      c.ackRemoteSession = remote_;
      copies.push_back(std::move(c));
    }
  }
  for (auto& c : copies) {
    Error err = co_await writeWithAbort(ctx, std::move(c), true);
    if (err) co_return err;
  }
  co_return Error();
}

bool ControlChannel::replayOKLocked(uint32_t packetID, uint32_t time) {
  if (!crypt_) return true;
  return !replay_.Check(packetID, time, replayClock_());
}

asio::awaitable<Result<Packet>> ControlChannel::readRawControlPacket(Context::Ptr ctx) {
  for (;;) {
    uint64_t gen = 0;
    TimePoint dl{};
    {
      std::lock_guard lk(mu_);
      gen = readGeneration_;
      dl = readDeadline_;
    }
    Context::Ptr rctx;
    Context::CancelFunc rcancel;
    if (dl != TimePoint{}) {
      auto made = Context::WithDeadline(ctx, dl, ex_);
      rctx = made.first;
      rcancel = made.second;
    } else {
      auto made = Context::WithCancel(ctx);
      rctx = made.first;
      rcancel = made.second;
    }
    {
      std::lock_guard lk(mu_);
      if (readGeneration_ != gen) {
        rcancel();
        continue;
      }
      readCancel_ = rcancel;
    }
    Result<Packet> r = co_await io_->ReadPacket(rctx);
    rcancel();
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      changed = readGeneration_ != gen;
      if (!changed) readCancel_ = nullptr;
    }
    if (r) co_return r;
    // The read deadline moved meanwhile: read again under the new one.
    if (changed && !ctx->Done()) continue;
    co_return r.error();
  }
}

asio::awaitable<Result<ControlPacket>> ControlChannel::read(Context::Ptr ctx, bool softResetMode) {
  auto self = shared_from_this();
  for (;;) {
    if (ctx->Done()) co_return ctx->Err();
    {
      std::lock_guard lk(mu_);
      auto it = recvPending_.find(recvMessage_);
      if (it != recvPending_.end()) {
        ControlPacket p = std::move(it->second);
        recvPending_.erase(it);
        if (!softResetMode) {
          recvMessage_++;
          co_return p;
        }
        if (p.opcode == P_CONTROL_SOFT_RESET_V1 && p.keyID == nextKeyIDLocked() && p.messageID == 0) co_return p;
        if (p.opcode != P_CONTROL_SOFT_RESET_V1 && p.keyID == keyID_) {
          recvMessage_++;
          co_return p;
        }
        continue;
      }
    }
    Result<Packet> raw = co_await readRawControlPacket(ctx);
    if (!raw) co_return raw.error();
    auto decoded = DecodeControlPacket(crypt_.get(), *raw);
    if (!decoded) continue;
    ControlPacket& p = decoded->packet;
    if (p.localSession == SessionID{}) continue;
    if (!p.ackIDs.empty() && p.ackRemoteSession != local_) continue;

    std::lock_guard lk(mu_);
    bool checked = false;
    if (remote_ == SessionID{}) {
      bool serverReset = p.opcode == P_CONTROL_HARD_RESET_SERVER_V2 || p.opcode == P_CONTROL_HARD_RESET_SERVER_V1;
      if (!serverReset || p.keyID != keyID_ || p.messageID != 0) continue;
      if (!replayOKLocked(decoded->packetID, decoded->time)) continue;
      checked = true;
      remote_ = p.localSession;
      io_->markInitialPacketReceived();
    }
    if (p.localSession != remote_) continue;
    uint8_t next = nextKeyIDLocked();
    bool softReset = p.opcode == P_CONTROL_SOFT_RESET_V1;
    bool serverSoftReset = softReset && p.keyID == next && p.messageID == 0;
    if (!softResetMode) {
      if (serverSoftReset) {
        if (!replayOKLocked(decoded->packetID, decoded->time)) continue;
        p.receivedAt = std::chrono::steady_clock::now();
        for (uint32_t id : p.ackIDs) pending_.erase(id);
        if (!pendingSoftReset_) pendingSoftReset_ = std::move(p);
        continue;
      }
      if (softReset || p.keyID != keyID_) continue;
      if (!checked && !replayOKLocked(decoded->packetID, decoded->time)) continue;
    } else {
      if (serverSoftReset) {
        if (!replayOKLocked(decoded->packetID, decoded->time)) continue;
        p.receivedAt = std::chrono::steady_clock::now();
        co_return std::move(p);
      }
      if (softReset || p.keyID != keyID_) continue;
      if (!checked && !replayOKLocked(decoded->packetID, decoded->time)) continue;
    }
    for (uint32_t id : p.ackIDs) pending_.erase(id);
    if (p.opcode == P_ACK_V1) continue;
    uint32_t i = p.messageID, r = recvMessage_;
    if (MessageIDAfter(r, i)) {
      queueAckLocked(i);
      continue;
    }
    if (i == r) {
      queueAckLocked(i);
      recvMessage_++;
      co_return std::move(p);
    }
    if (recvPending_.count(i)) {
      queueAckLocked(i);
      continue;
    }
    if (i - r < kReorderWindow && recvPending_.size() < kReorderWindow) {
      recvPending_[i] = std::move(p);
      queueAckLocked(i);
    }
  }
}

asio::awaitable<Result<ControlPacket>> ControlChannel::waitForSoftReset(Context::Ptr ctx) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    std::optional<ControlPacket> held = std::move(pendingSoftReset_);
    pendingSoftReset_.reset();
    if (held && held->keyID == nextKeyIDLocked() && held->messageID == 0) co_return std::move(*held);
  }
  for (;;) {
    Result<ControlPacket> r = co_await read(ctx, true);
    if (!r) co_return r.error();
    if (r->opcode == P_CONTROL_SOFT_RESET_V1) co_return std::move(*r);
    if (r->opcode == P_CONTROL_V1 && !r->payload.empty()) {
      std::lock_guard lk(mu_);
      parkedTLS_.push_back(r->payload);
      co_return ErrParkedTLSControlPayload();
    }
    ackWake_->Wake();
  }
}

std::vector<ControlPacket> ControlChannel::ReadAll() {
  std::lock_guard lk(mu_);
  std::vector<ControlPacket> out;
  if (parkedTLS_.empty() && recvPending_.empty()) return out;
  for (auto& payload : parkedTLS_) {
    ControlPacket p;
    p.opcode = P_CONTROL_V1;
    p.payload = std::move(payload);
    out.push_back(std::move(p));
  }
  parkedTLS_.clear();
  for (;;) {
    auto it = recvPending_.find(recvMessage_);
    if (it == recvPending_.end()) break;
    out.push_back(std::move(it->second));
    recvPending_.erase(it);
    recvMessage_++;
  }
  return out;
}

Error ControlChannel::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  readGeneration_++;
  if (readCancel_) {
    readCancel_();
    readCancel_ = nullptr;
  }
  return {};
}

Error ControlChannel::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
  scheduleWriteDeadlineLocked();
  return {};
}

Error ControlChannel::SetDeadline(TimePoint t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

}  // namespace veltrane::transport::openvpn
