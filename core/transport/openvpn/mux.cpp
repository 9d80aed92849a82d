#include "core/transport/openvpn/mux.h"

#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/codec.h"

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

constexpr size_t kDatagramRead = 65536;

Error ClosedError() { return Error(NetErrc::closed); }

bool IsRefused(const std::error_code& ec) { return ec == std::errc::connection_refused; }

bool IsUnreachable(const Error& e) {
  for (Error cur = e; cur; cur = cur.Cause()) {
    if (cur.Code() == std::errc::network_unreachable) return true;
  }
  return false;
}

// Stops an after-function when the scope ends.
struct StopOnExit {
  std::shared_ptr<Context::AfterFuncHandle> h;
  ~StopOnExit() {
    if (h) h->Stop();
  }
};

std::shared_ptr<Context::AfterFuncHandle> WakeOnDone(const Context::Ptr& ctx, const asio::any_io_executor& ex,
                                                     const std::shared_ptr<runtime::Waker>& w) {
  if (!ctx || !ctx->CanEnd()) return nullptr;
  std::weak_ptr<runtime::Waker> weak = w;
  return ctx->AfterFunc(ex, [weak] {
    if (auto s = weak.lock()) s->Wake();
  });
}

}  // namespace

const Error& ErrRetransmitterStopped() {
  static const Error e = Error::New("openvpn control retransmitter stopped");
  return e;
}

bool IsOwnUDPSocket(const net::PacketConnPtr& c) {
  for (net::PacketConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (std::dynamic_pointer_cast<net::UdpConn>(cur)) return true;
  }
  return false;
}

bool terminalPacketIOError(const Error& err) {
  if (!err) return false;
  if (err.Is(NetErrc::closed) || err.IsTimeout()) return true;
  std::error_code ec = err.Code();
  return ec == std::errc::bad_file_descriptor ||
         ec == std::errc::operation_canceled;
}

datagramPacketIO::datagramPacketIO(net::PacketConnPtr conn, net::Address remote, bool recoverableUDP)
    : conn_(std::move(conn)), remote_(std::move(remote)), recoverableUDP_(recoverableUDP) {}

asio::awaitable<Result<Packet>> datagramPacketIO::ReadPacket() {
  if (buf_.empty()) buf_.resize(kDatagramRead);
  for (;;) {
    net::PacketResult r = co_await conn_->ReadFrom(buf_);
    // A port-unreachable answer to an earlier datagram: the server may
    // simply not be up yet.
    if (r.ec && IsRefused(r.ec) && r.n == 0) continue;
    if (r.ec && r.n == 0) co_return Error(r.ec);
    // Queued packets keep only their own bytes, not the read buffer.
    co_return Packet(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(r.n));
  }
}

asio::awaitable<Error> datagramPacketIO::WritePacket(std::span<const uint8_t> p) {
  std::error_code ec = co_await conn_->WriteTo(p, remote_);
  if (!ec) co_return Error();
  Error err(ec);
  if (IsRefused(ec) || (recoverableUDP_ && !terminalPacketIOError(err))) co_return packetDroppedError(err);
  co_return err;
}

asio::awaitable<Result<Packet>> streamPacketIO::ReadPacket() {
  uint8_t len[2];
  std::error_code ec = co_await net::ReadFull(*conn_, len);
  if (ec) co_return Error(ec);
  size_t n = size_t{len[0]} << 8 | len[1];
  if (n == 0) co_return Error::New("empty openvpn TCP packet");
  Packet p(n);
  ec = co_await net::ReadFull(*conn_, p);
  if (ec) co_return Error(ec);
  co_return p;
}

asio::awaitable<Error> streamPacketIO::WritePacket(std::span<const uint8_t> p) {
  if (p.size() > 65535) co_return Error::Format("openvpn TCP packet too large: {}", p.size());
  pool::Slice frame = pool::Get(static_cast<int64_t>(p.size() + 2));
  frame.data[0] = static_cast<uint8_t>(p.size() >> 8);
  frame.data[1] = static_cast<uint8_t>(p.size());
  std::copy(p.begin(), p.end(), frame.data + 2);
  std::span<const uint8_t> bytes(frame.data, p.size() + 2);
  net::IoResult r = co_await conn_->Write(bytes);
  (void)pool::Put(frame);
  if (r.ec) co_return Error(r.ec);
  co_return Error();
}

PacketMux::PacketMux(asio::any_io_executor ex, std::shared_ptr<PacketIO> io, size_t controlCap, size_t dataCap)
    : ex_(std::move(ex)), io_(std::move(io)) {
  control_.cap = controlCap;
  data_.cap = dataCap;
}

PacketMux::~PacketMux() = default;

void PacketMux::WakeAllLocked() {
  for (Queue* q : {&control_, &data_}) {
    for (auto& w : q->readers) w->Wake();
    if (q->space) q->space->Wake();
  }
  for (auto* l : {&gateControl_, &gateData_}) {
    for (auto& w : *l) w->ready->Wake();
  }
}

void PacketMux::closeWithErrorMode(Error err, bool drain) {
  if (!err) err = ClosedError();
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return;
    closeErr_ = std::move(err);
    drainReads_ = drain;
    closed_.store(true);
    WakeAllLocked();
  }
  (void)io_->Close();
}

Error PacketMux::Close() {
  closeWithErrorMode(ClosedError(), false);
  return {};
}

Error PacketMux::terminalError() const {
  std::lock_guard lk(mu_);
  if (closeErr_) return closeErr_;
  return ClosedError();
}

bool PacketMux::shouldDrainReads() const {
  std::lock_guard lk(mu_);
  return drainReads_;
}

asio::awaitable<void> PacketMux::Run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Result<Packet> r = co_await io_->ReadPacket();
    if (!r) {
      closeWithErrorMode(r.error(), true);
      co_return;
    }
    if (r->empty()) continue;
    Queue& q = IsControlOpcode((*r)[0] >> 3) ? control_ : data_;
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        std::lock_guard lk(mu_);
        if (closed_.load()) co_return;
        if (q.items.size() < q.cap) {
          q.items.push_back(std::move(*r));
          for (auto& reader : q.readers) reader->Wake();
          break;
        }
        // Nothing is dropped for a full queue: the reader waits, and no
        // packet of either kind is read meanwhile.
        w = std::make_shared<runtime::Waker>(ex);
        q.space = w;
      }
      co_await w->Wait();
      std::lock_guard lk(mu_);
      if (q.space == w) q.space.reset();
    }
  }
}

Result<Packet> PacketMux::afterCloseRead(Queue& q) {
  if (drainReads_ && !q.items.empty()) {
    Packet p = std::move(q.items.front());
    q.items.pop_front();
    return p;
  }
  return closeErr_ ? closeErr_ : ClosedError();
}

asio::awaitable<Result<Packet>> PacketMux::read(Context::Ptr ctx, Queue& q) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<runtime::Waker>(ex);
  StopOnExit stop{WakeOnDone(ctx, ex, w)};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      q.readers.remove(w);
      if (closed_.load()) co_return afterCloseRead(q);
      if (!q.items.empty()) {
        Packet p = std::move(q.items.front());
        q.items.pop_front();
        if (q.space) q.space->Wake();
        co_return p;
      }
      if (ctx && ctx->Done()) co_return ctx->Err();
      q.readers.push_back(w);
    }
    co_await w->Wait();
  }
}

asio::awaitable<Result<Packet>> PacketMux::ReadPacket(Context::Ptr ctx) { return read(std::move(ctx), control_); }
asio::awaitable<Result<Packet>> PacketMux::ReadData(Context::Ptr ctx) { return read(std::move(ctx), data_); }

asio::awaitable<Result<std::shared_ptr<PacketMux::GateWaiter>>> PacketMux::acquire(const Context::Ptr& ctx,
                                                                                   bool control) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<GateWaiter> w;
  {
    std::lock_guard lk(mu_);
    if (!active_) {
      active_ = true;
      co_return std::shared_ptr<GateWaiter>();
    }
    w = std::make_shared<GateWaiter>();
    w->ready = std::make_shared<runtime::Waker>(ex);
    (control ? gateControl_ : gateData_).push_back(w);
  }
  StopOnExit stop{WakeOnDone(ctx, ex, w->ready)};
  for (;;) {
    co_await w->ready->Wait();
    bool granted = false;
    {
      std::lock_guard lk(mu_);
      granted = w->state == GateWaiter::kGranted;
    }
    if (closed_.load() || (ctx && ctx->Done())) break;
    if (granted) co_return w;
  }
  abandon(w);
  if (closed_.load()) co_return ClosedError();
  co_return ctx->Err();
}

void PacketMux::grantNextLocked() {
  std::list<std::shared_ptr<GateWaiter>>* from = !gateControl_.empty() ? &gateControl_ : &gateData_;
  if (from->empty()) {
    active_ = false;
    return;
  }
  auto w = from->front();
  from->pop_front();
  w->state = GateWaiter::kGranted;
  w->ready->Wake();
}

void PacketMux::release(const std::shared_ptr<GateWaiter>& w) {
  std::lock_guard lk(mu_);
  if (!w) {
    grantNextLocked();
  } else if (w->state == GateWaiter::kGranted) {
    w->state = GateWaiter::kFinished;
    grantNextLocked();
  }
}

void PacketMux::abandon(const std::shared_ptr<GateWaiter>& w) {
  std::lock_guard lk(mu_);
  if (w->state == GateWaiter::kWaiting) {
    for (auto* l : {&gateControl_, &gateData_}) {
      auto it = std::find(l->begin(), l->end(), w);
      if (it != l->end()) l->erase(it);
    }
    w->state = GateWaiter::kFinished;
  } else if (w->state == GateWaiter::kGranted) {
    // Granted while its owner gave up: the grant passes on.
    w->state = GateWaiter::kFinished;
    grantNextLocked();
  }
}

asio::awaitable<Error> PacketMux::write(Context::Ptr ctx, std::span<const uint8_t> p, bool control, CancelMode mode) {
  auto self = shared_from_this();
  if (closed_.load()) co_return terminalError();
  Result<std::shared_ptr<GateWaiter>> held = co_await acquire(ctx, control);
  if (!held) {
    if (held.error().Is(NetErrc::closed) && closed_.load()) co_return terminalError();
    co_return held.error();
  }
  struct Release {
    PacketMux* m;
    std::shared_ptr<GateWaiter> w;
    ~Release() { m->release(w); }
  } release{this, *held};

  if (ctx && ctx->Done()) co_return ctx->Err();
  if (closed_.load()) co_return terminalError();

  // A watched write: a cancellation while the packet is in the connection
  // closes the mux (and so the connection), which ends the blocked write.
  struct Watch {
    std::mutex mu;
    bool writing = false;
  };
  std::shared_ptr<Watch> watch;
  std::shared_ptr<Context::AfterFuncHandle> handle;
  if (mode != CancelMode::kNone && ctx && ctx->CanEnd()) {
    watch = std::make_shared<Watch>();
    std::weak_ptr<PacketMux> weakMux = self;
    Context::Ptr c = ctx;
    handle = ctx->AfterFunc(ex_, [watch, weakMux, c, mode] {
      std::lock_guard lk(watch->mu);
      if (!watch->writing) return;
      Error cause = c->Cause();
      if (!cause) cause = c->Err();
      if (mode == CancelMode::kAllowActiveStop && cause.Is(ErrRetransmitterStopped())) return;
      if (auto m = weakMux.lock()) m->closeWithErrorMode(cause, false);
    });
    std::unique_lock lk(watch->mu);
    if (ctx->Done()) {
      lk.unlock();
      handle->Stop();
      co_return ctx->Err();
    }
    watch->writing = true;
  }
  Error err = co_await io_->WritePacket(p);
  if (watch) {
    std::lock_guard lk(watch->mu);
    watch->writing = false;
  }
  if (handle) handle->Stop();
  if (closed_.load()) co_return terminalError();
  if (!err.Is(ErrPacketDropped())) {
    if (err) closeWithErrorMode(err, false);
    co_return err;
  }
  if (initialPacketReceived_.load() || !IsUnreachable(err)) co_return err;
  // Before the server's first reply an unreachable network ends the
  // session with the underlying cause.
  Error cause = err.Cause();
  if (!cause || cause.Is(ErrPacketDropped())) cause = Error(std::make_error_code(std::errc::network_unreachable));
  closeWithErrorMode(cause, false);
  co_return cause;
}

asio::awaitable<Error> PacketMux::WritePacket(Context::Ptr ctx, std::span<const uint8_t> p) {
  return write(std::move(ctx), p, true, CancelMode::kClose);
}

asio::awaitable<Error> PacketMux::WritePacketAllowActiveStop(Context::Ptr ctx, std::span<const uint8_t> p) {
  return write(std::move(ctx), p, true, CancelMode::kAllowActiveStop);
}

asio::awaitable<Error> PacketMux::WriteData(Context::Ptr ctx, std::span<const uint8_t> p) {
  return write(std::move(ctx), p, false, CancelMode::kNone);
}

}  // namespace veltrane::transport::openvpn
