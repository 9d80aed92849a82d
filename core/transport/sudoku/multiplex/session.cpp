#include "core/transport/sudoku/multiplex/session.h"

#include "core/common/net/session_parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace veltrane::sudoku::multiplex {

namespace {

class MuxCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sudoku-mux"; }
  std::string message(int c) const override {
    switch (static_cast<MuxErrc>(c)) {
      case MuxErrc::reset:
        return "reset";
      case MuxErrc::queue_full:
        return "mux receive queue full";
      case MuxErrc::protocol:
        return "mux protocol error";
    }
    return "mux error";
  }
};

std::error_code CodeOf(const Error& e) {
  if (!e) return {};
  auto c = e.Code();
  if (c) return c;
  return make_error_code(MuxErrc::protocol);
}

Error DefaultCloseError() { return Error(NetErrc::closed_pipe); }

bool Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const std::error_category& MuxCategory() noexcept {
  static MuxCategoryImpl c;
  return c;
}
std::error_code make_error_code(MuxErrc e) noexcept { return {static_cast<int>(e), MuxCategory()}; }

FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> b) {
  FrameHeader h;
  h.type = b[0];
  h.id = static_cast<uint32_t>(b[1]) << 24 | static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 8 | b[4];
  h.length = static_cast<uint32_t>(b[5]) << 24 | static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 8 | b[8];
  return h;
}

void EncodeFrameHeader(std::span<uint8_t, kFrameHeaderSize> b, uint8_t type, uint32_t id, uint32_t length) {
  b[0] = type;
  for (int i = 0; i < 4; ++i) {
    b[1 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    b[5 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::string ResetReason(std::span<const uint8_t> p) {
  size_t a = 0, z = p.size();
  while (a < z && Blank(p[a])) ++a;
  while (z > a && Blank(p[z - 1])) --z;
  if (a == z) return "reset";
  return std::string(reinterpret_cast<const char*>(p.data() + a), z - a);
}

bool CloseSignal::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void CloseSignal::Close() {
  std::vector<std::weak_ptr<runtime::Waker>> w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    w.swap(waiters_);
  }
  for (auto& x : w) {
    if (auto p = x.lock()) p->Wake();
  }
}

void CloseSignal::Subscribe(const std::shared_ptr<runtime::Waker>& w) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      std::erase_if(waiters_, [](const auto& x) { return x.expired(); });
      waiters_.push_back(w);
      return;
    }
  }
  w->Wake();
}

// Touched on the session's executor only; err is also read elsewhere.
struct Stream::State {
  State(uint32_t i, const asio::any_io_executor& ex) : id(i), readable(ex) {}
  uint32_t id;
  runtime::AsyncMutex writeMu;
  bool closed = false;
  bool localReadClosed = false;
  bool localWriteClosed = false;
  bool remoteWriteClosed = false;
  std::deque<std::vector<uint8_t>> queue;
  size_t offset = 0;  // into queue.front()
  size_t queuedBytes = 0;
  net::session_parts::Notifier readable;
  mutable std::mutex errMu;
  Error err;

  void SetErr(const Error& e) {
    std::lock_guard lk(errMu);
    if (!err) err = e;
  }
  Error GetErr() const {
    std::lock_guard lk(errMu);
    return err;
  }
  void Drop() {
    queue.clear();
    offset = 0;
    queuedBytes = 0;
  }
  // Closed without a frame; buffered data stays readable.
  void CloseNoSend(const Error& e) {
    if (closed) return;
    closed = true;
    SetErr(e ? e : Error(NetErrc::eof));
    readable.Notify();
  }
};

namespace {
std::error_code StreamCode(const Stream::State& st) {
  Error e = st.GetErr();
  if (!e) e = DefaultCloseError();
  return CodeOf(e);
}
}  // namespace

Stream::Stream(std::shared_ptr<Session> s, std::shared_ptr<State> st) : s_(std::move(s)), st_(std::move(st)) {}
Stream::~Stream() { Close(); }

asio::any_io_executor Stream::GetExecutor() const { return s_->ex_; }
uint32_t Stream::ID() const { return st_->id; }
Error Stream::Err() const { return st_->GetErr(); }
net::Address Stream::LocalAddr() const { return net::Address::TCP({netip::IPAddr::V4(0, 0, 0, 0), 0}); }
net::Address Stream::RemoteAddr() const { return net::Address::TCP({netip::IPAddr::V4(0, 0, 0, 0), 0}); }

asio::awaitable<net::IoResult> Stream::Read(std::span<uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  auto task = Session::ReadOn(s_, st_, b);
  if (cur != s_->ex_) co_return co_await net::session_parts::On(s_->ex_, std::move(task));
  co_return co_await std::move(task);
}

asio::awaitable<net::IoResult> Stream::Write(std::span<const uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  auto task = Session::WriteOn(s_, st_, b);
  if (cur != s_->ex_) co_return co_await net::session_parts::On(s_->ex_, std::move(task));
  co_return co_await std::move(task);
}

std::error_code Stream::Close() {
  asio::co_spawn(s_->ex_, Session::CloseStreamOn(s_, st_), asio::detached);
  return {};
}

std::error_code Stream::CloseWrite() {
  asio::co_spawn(s_->ex_, Session::CloseWriteOn(s_, st_), asio::detached);
  return {};
}

void Stream::CloseRead() {
  auto s = s_;
  auto st = st_;
  asio::dispatch(s->ex_, [s, st] { s->CloseReadOn(st); });
}

Result<std::shared_ptr<Session>> Session::NewClient(net::ConnPtr carrier, SessionOptions opt) {
  if (!carrier) return Error::New("nil conn");
  auto s = std::make_shared<Session>(std::move(carrier), false, std::move(opt));
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Session::NewServer(net::ConnPtr carrier, SessionOptions opt) {
  if (!carrier) return Error::New("nil conn");
  auto s = std::make_shared<Session>(std::move(carrier), true, std::move(opt));
  s->Start();
  return s;
}

Session::Session(net::ConnPtr carrier, bool server, SessionOptions opt)
    : conn_(std::move(carrier)), ex_(conn_->GetExecutor()), server_(server), opt_(std::move(opt)) {
  acceptReady_ = std::make_unique<net::session_parts::Notifier>(ex_);
  keepaliveTimer_ = std::make_unique<asio::steady_timer>(ex_);
  lastWrite_.store(Now());
}

Session::~Session() = default;

int64_t Session::Now() const {
  if (opt_.Clock.NowNanos) return opt_.Clock.NowNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Session::Start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, ReadLoop(self), asio::detached);
  if (opt_.KeepaliveInterval.count() > 0) asio::co_spawn(ex_, Keepalive(self), asio::detached);
}

Error Session::CloseErr() const {
  std::lock_guard lk(errMu_);
  if (closeErr_) return closeErr_;
  return DefaultCloseError();
}

size_t Session::StreamsForTest() const { return numStreams_.load(); }

Error Session::Close() {
  CloseWithError(DefaultCloseError());
  return {};
}

void Session::CloseWithError(Error e) {
  closing_.store(true, std::memory_order_release);
  auto self = shared_from_this();
  asio::dispatch(ex_, [self, e = std::move(e)] { self->CloseOnExecutor(e); });
}

void Session::CloseOnExecutor(Error e) {
  if (closed_) return;
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  if (!e) e = DefaultCloseError();
  {
    std::lock_guard lk(errMu_);
    if (!closeErr_) closeErr_ = e;
  }
  auto all = std::move(streams_);
  streams_.clear();
  numStreams_.store(0);
  for (auto& [id, st] : all) st->CloseNoSend(e);
  // Streams nobody accepted end with the session.
  auto pending = std::move(accepted_);
  accepted_.clear();
  acceptReady_->Notify();
  keepaliveTimer_->cancel();
  done_.Close();
  conn_->Close();
  pending.clear();
}

uint32_t Session::NextStreamID() {
  // Ids still in use are skipped when the counter wraps.
  for (;;) {
    nextID_ = nextID_ == UINT32_MAX ? 1 : nextID_ + 1;
    if (!streams_.contains(nextID_)) return nextID_;
  }
}

void Session::Remove(uint32_t id, const StatePtr& st) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second == st) {
    streams_.erase(it);
    numStreams_.store(streams_.size());
  }
}

asio::awaitable<Error> Session::SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (closed_) co_return CloseErr();
  if (payload.size() > kMaxFramePayload) co_return Error::Format("mux payload too large: {}", payload.size());
  std::array<uint8_t, kFrameHeaderSize> h{};
  EncodeFrameHeader(h, type, id, static_cast<uint32_t>(payload.size()));
  if (auto ec = co_await writeMu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard g(writeMu_);
  if (closed_) co_return CloseErr();
  auto r = co_await conn_->Write(h);
  if (!r.ec && !payload.empty()) r = co_await conn_->Write(payload);
  if (r.ec) {
    Error e(r.ec);
    CloseOnExecutor(e);
    co_return e;
  }
  lastWrite_.store(Now());
  co_return Error{};
}

asio::awaitable<void> Session::SendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  auto p = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  if (auto e = co_await SendFrame(FrameReset, id, p)) co_return;
  (void)co_await SendFrame(FrameFin, id, {});
}

asio::awaitable<void> Session::ResetTask(std::shared_ptr<Session> self, uint32_t id, std::string reason) {
  co_await self->SendReset(id, std::move(reason));
}

asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  std::array<uint8_t, kFrameHeaderSize> hb{};
  for (;;) {
    if (auto ec = co_await net::ReadFull(*self->conn_, hb); ec) {
      self->CloseOnExecutor(Error(ec));
      co_return;
    }
    FrameHeader h = DecodeFrameHeader(hb);
    if (h.length > kMaxFramePayload) {
      self->CloseOnExecutor(Error::WithCause(fmt::format("invalid mux frame length: {}", h.length),
                                             Error(MuxErrc::protocol)));
      co_return;
    }
    std::vector<uint8_t> p(h.length);
    if (!p.empty()) {
      if (auto ec = co_await net::ReadFull(*self->conn_, p); ec) {
        self->CloseOnExecutor(Error(ec));
        co_return;
      }
    }
    auto e = co_await self->HandleFrame(h.type, h.id, std::move(p));
    if (e) {
      self->CloseOnExecutor(e);
      co_return;
    }
    if (self->closed_) co_return;
  }
}

asio::awaitable<Error> Session::HandleFrame(uint8_t type, uint32_t id, std::vector<uint8_t> payload) {
  switch (type) {
    case FrameOpen: {
      if (!server_) {
        co_await SendReset(id, "unexpected open");
        co_return Error{};
      }
      if (id == 0) {
        co_await SendReset(id, "invalid stream id");
        co_return Error{};
      }
      if (streams_.contains(id)) {
        co_await SendReset(id, "stream already exists");
        co_return Error{};
      }
      if (streams_.size() >= kMaxStreams) {
        co_await SendReset(id, "too many streams");
        co_return Error{};
      }
      auto st = std::make_shared<Stream::State>(id, ex_);
      streams_[id] = st;
      numStreams_.store(streams_.size());
      accepted_.push_back(Accepted{std::make_shared<Stream>(shared_from_this(), st), std::move(payload)});
      acceptReady_->Notify();
      co_return Error{};
    }
    case FrameData: {
      auto it = streams_.find(id);
      if (it == streams_.end() || payload.empty()) co_return Error{};
      auto st = it->second;
      if (st->closed || st->localReadClosed || st->remoteWriteClosed) co_return Error{};
      if (st->queuedBytes + payload.size() > kMaxQueuedBytes) {
        st->CloseNoSend(Error(MuxErrc::queue_full));
        Remove(id, st);
        asio::co_spawn(ex_, ResetTask(shared_from_this(), id, "mux receive queue full"), asio::detached);
        co_return Error{};
      }
      st->queuedBytes += payload.size();
      st->queue.push_back(std::move(payload));
      st->readable.Notify();
      co_return Error{};
    }
    case FrameFin: {
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return Error{};
      auto st = it->second;
      if (st->closed) co_return Error{};
      st->remoteWriteClosed = true;
      st->readable.Notify();
      if (st->localWriteClosed) Remove(id, st);
      co_return Error{};
    }
    case FrameReset: {
      auto it = streams_.find(id);
      if (it == streams_.end()) co_return Error{};
      auto st = it->second;
      st->CloseNoSend(Error::WithCause(ResetReason(payload), Error(MuxErrc::reset)));
      Remove(id, st);
      co_return Error{};
    }
    default:
      co_return Error::WithCause(fmt::format("unknown mux frame type: {}", type), Error(MuxErrc::protocol));
  }
}

asio::awaitable<void> Session::Keepalive(std::shared_ptr<Session> self) {
  const int64_t interval = self->opt_.KeepaliveInterval.count();
  int64_t next = self->Now() + interval;
  for (;;) {
    // A close while a keepalive was being written left no wait to cancel.
    if (self->closed_) co_return;
    bool ok = false;
    if (self->opt_.Clock.SleepUntil) {
      ok = co_await self->opt_.Clock.SleepUntil(next);
    } else {
      auto wait = std::chrono::nanoseconds(next - self->Now());
      self->keepaliveTimer_->expires_after(wait);
      boost::system::error_code ec;
      co_await self->keepaliveTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ok = !ec;
    }
    if (!ok || self->closed_) co_return;
    next += interval;
    if (self->Now() - self->lastWrite_.load() >= interval) {
      if (auto e = co_await self->SendFrame(FrameData, 0, {})) co_return;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::OpenStream(std::vector<uint8_t> payload) {
  auto self = shared_from_this();
  auto cur = co_await asio::this_coro::executor;
  auto task = OpenOn(self, std::move(payload));
  if (cur != ex_) co_return co_await net::session_parts::On(ex_, std::move(task));
  co_return co_await std::move(task);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::OpenOn(std::shared_ptr<Session> self,
                                                                 std::vector<uint8_t> payload) {
  if (self->closed_) co_return self->CloseErr();
  uint32_t id = self->NextStreamID();
  auto st = std::make_shared<Stream::State>(id, self->ex_);
  // Registered before the OPEN goes out, so the peer's first frames find it.
  self->streams_[id] = st;
  self->numStreams_.store(self->streams_.size());
  auto e = co_await self->SendFrame(FrameOpen, id, payload);
  if (e) {
    st->CloseNoSend(e);
    self->Remove(id, st);
    co_return Error::Wrap("mux open failed", e);
  }
  co_return std::make_shared<Stream>(self, st);
}

asio::awaitable<Result<Session::Accepted>> Session::AcceptStream() {
  if (!server_) co_return Error::New("accept is not supported on client sessions");
  auto self = shared_from_this();
  auto cur = co_await asio::this_coro::executor;
  auto task = AcceptOn(self);
  if (cur != ex_) co_return co_await net::session_parts::On(ex_, std::move(task));
  co_return co_await std::move(task);
}

asio::awaitable<Result<Session::Accepted>> Session::AcceptOn(std::shared_ptr<Session> self) {
  for (;;) {
    if (!self->accepted_.empty()) {
      Accepted a = std::move(self->accepted_.front());
      self->accepted_.pop_front();
      co_return a;
    }
    if (self->closed_) co_return self->CloseErr();
    if (bool ok = co_await self->acceptReady_->Wait(); !ok) co_return Error(std::make_error_code(std::errc::operation_canceled));
  }
}

asio::awaitable<net::IoResult> Session::ReadOn(std::shared_ptr<Session> self, StatePtr st, std::span<uint8_t> b) {
  (void)self;
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (st->queuedBytes > 0) {
      // A read copies out of the first chunk only.
      auto& c = st->queue.front();
      size_t n = std::min(b.size(), c.size() - st->offset);
      std::memcpy(b.data(), c.data() + st->offset, n);
      st->offset += n;
      if (st->offset == c.size()) {
        st->queue.pop_front();
        st->offset = 0;
      }
      st->queuedBytes -= std::min(st->queuedBytes, n);
      co_return net::IoResult{n, {}};
    }
    if (st->closed) co_return net::IoResult{0, StreamCode(*st)};
    if (st->localReadClosed) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    if (st->remoteWriteClosed) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (bool ok = co_await st->readable.Wait(); !ok) {
      co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
  }
}

asio::awaitable<net::IoResult> Session::WriteOn(std::shared_ptr<Session> self, StatePtr st,
                                                std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (auto ec = co_await st->writeMu.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard g(st->writeMu);
  if (self->closed_) co_return net::IoResult{0, CodeOf(self->CloseErr())};
  if (st->closed) co_return net::IoResult{0, StreamCode(*st)};
  if (st->localWriteClosed) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
  size_t sent = 0;
  while (sent < b.size()) {
    size_t n = std::min(kMaxDataPayload, b.size() - sent);
    if (auto e = co_await self->SendFrame(FrameData, st->id, b.subspan(sent, n))) {
      co_return net::IoResult{sent, CodeOf(e)};
    }
    sent += n;
  }
  co_return net::IoResult{sent, {}};
}

asio::awaitable<void> Session::CloseStreamOn(std::shared_ptr<Session> self, StatePtr st) {
  if (st->closed) {
    self->Remove(st->id, st);
    co_return;
  }
  if (auto ec = co_await st->writeMu.Lock()) co_return;
  runtime::AsyncLockGuard g(st->writeMu);
  if (st->closed) {
    self->Remove(st->id, st);
    co_return;
  }
  bool finSent = st->localWriteClosed;
  st->closed = st->localReadClosed = st->localWriteClosed = true;
  st->SetErr(DefaultCloseError());
  st->Drop();
  st->readable.Notify();
  if (!finSent) (void)co_await self->SendFrame(FrameFin, st->id, {});
  self->Remove(st->id, st);
}

asio::awaitable<void> Session::CloseWriteOn(std::shared_ptr<Session> self, StatePtr st) {
  if (auto ec = co_await st->writeMu.Lock()) co_return;
  runtime::AsyncLockGuard g(st->writeMu);
  if (st->closed || st->localWriteClosed) co_return;
  st->localWriteClosed = true;
  bool finished = st->remoteWriteClosed || st->localReadClosed;
  (void)co_await self->SendFrame(FrameFin, st->id, {});
  if (finished) self->Remove(st->id, st);
}

void Session::CloseReadOn(const StatePtr& st) {
  if (st->closed || st->localReadClosed) return;
  st->localReadClosed = true;
  st->Drop();
  st->readable.Notify();
  if (st->localWriteClosed) Remove(st->id, st);
}

}  // namespace veltrane::sudoku::multiplex
