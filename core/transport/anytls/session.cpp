#include "core/transport/anytls/session.h"

#include "core/common/crypto/cipher.h"
#include "core/common/net/session_parts.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <unordered_map>

namespace veltrane::transport::anytls::session {

namespace {

// The texts of refused opens; bounded, so a server cannot grow it without
// end (later texts share one code).
class RemoteCategory final : public std::error_category {
 public:
  static constexpr size_t kMaxTexts = 1024;
  const char* name() const noexcept override { return "anytls"; }
  std::string message(int c) const override {
    std::lock_guard lk(mu_);
    if (c >= 1 && size_t(c) <= texts_.size()) return texts_[size_t(c) - 1];
    return "remote: error";
  }
  int Intern(const std::string& t) {
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(t); it != ids_.end()) return it->second;
    if (texts_.size() >= kMaxTexts) return int(kMaxTexts) + 1;
    texts_.push_back(t);
    const int id = int(texts_.size());
    ids_.emplace(t, id);
    return id;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, int> ids_;
};

RemoteCategory& Remote() {
  static RemoteCategory c;
  return c;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A version number out of settings: "v" as a decimal integer.
bool SettingsVersion(const StringMap& m, int64_t& v) { return ParseInt64(m.Get("v"), v); }

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  const uint8_t h[kHeaderSize] = {cmd,           uint8_t(sid >> 24),        uint8_t(sid >> 16), uint8_t(sid >> 8),
                                  uint8_t(sid),  uint8_t(data.size() >> 8), uint8_t(data.size())};
  out.insert(out.end(), h, h + kHeaderSize);
  out.insert(out.end(), data.begin(), data.end());
}

std::error_code RemoteError(const std::string& text) {
  return {Remote().Intern("remote: " + text), Remote()};
}

// ---- Stream ----

namespace {

// The receive loop's read buffer, and the room at its end that is read only
// to complete the frame cut there, so that a buffer ends where a frame does.
constexpr size_t kReadBuffer = 128 << 10;
constexpr size_t kMinRead = kHeaderSize + kMaxFrameData;
// Payloads this large stay in the read buffer until read; smaller ones are
// copied into the stream's own blocks, so that a few bytes never hold a
// read buffer.
constexpr size_t kRefMin = 8 << 10;
// Read buffers left and still held by queued payloads, beyond which
// payloads are copied out again.
constexpr size_t kMaxPinned = 16;
// Queued bytes of all streams at which the loop stops reading.
constexpr size_t kMaxQueued = 1 << 20;
// Payloads, and readers' buffers, this large go straight from the
// connection into the buffer.
constexpr size_t kDirectMin = 16 << 10;
// Payloads this large stay pieces of their own for a lending reader.
constexpr size_t kJoinMax = 16 << 10;

// Whether a frame of cmd carries its length's bytes after the header;
// the others are the header alone, whatever their length field says.
bool CarriesData(uint8_t cmd, uint16_t len) {
  switch (cmd) {
    case cmdWaste:
    case cmdPSH:
    case cmdSettings:
    case cmdUpdatePaddingScheme:
    case cmdServerSettings:
      return true;
    case cmdAlert:
    case cmdSYNACK:
      return len != 0;
    default:
      return false;
  }
}

}  // namespace

Stream::Stream(std::shared_ptr<Session> sess, uint32_t id)
    : sess_(std::move(sess)),
      id_(id),
      readable_(sess_->ex_, asio::steady_timer::time_point::max()),
      wake_(sess_->ex_) {}

Stream::~Stream() {
  // Bytes nobody will read no longer hold the receive loop back.
  sess_->consumed(recv_.size());
}

asio::any_io_executor Stream::GetExecutor() const { return sess_->ex_; }

std::error_code Stream::dieErr() const {
  std::lock_guard lk(mu_);
  return dieErr_;
}

void Stream::wakeReader() {
  auto self = std::static_pointer_cast<Stream>(shared_from_this());
  asio::dispatch(sess_->ex_, [self] {
    if (self->dropped_.load(std::memory_order_acquire)) self->dropQueued();
    self->wake();
  });
}

void Stream::wake() {
  if (timed_) readable_.cancel();
  wake_.Notify();
}

asio::awaitable<bool> Stream::sleep(net::TimePoint until) {
  // A wait with no deadline sets no timer: arming one costs the reactor's
  // lock and a timerfd update at every wait.
  if (until == net::kNoDeadline) return wake_.Wait();
  return sleepTimed(until);
}

asio::awaitable<bool> Stream::sleepTimed(net::TimePoint until) {
  struct Timed {
    bool& on;
    explicit Timed(bool& b) : on(b) { on = true; }
    ~Timed() { on = false; }
  } timed(timed_);
  readable_.expires_at(until);
  boost::system::error_code tec;
  co_await readable_.async_wait(asio::redirect_error(asio::use_awaitable, tec));
  co_return true;
}

void Stream::dropQueued() {
  sess_->consumed(recv_.size());
  recv_.Clear(sess_->pool_);
}

asio::awaitable<bool> Stream::waitReadable(std::error_code& err, bool direct, std::span<uint8_t> b, size_t& directN) {
  for (;;) {
    if (dropped_.load(std::memory_order_acquire)) {
      dropQueued();
      err = dieErr();
      co_return false;
    }
    if (!recv_.empty()) co_return true;
    net::TimePoint deadline;
    {
      std::lock_guard lk(mu_);
      if (dead_) {
        err = dieErr_;
        co_return false;
      }
      deadline = readDeadline_;
    }
    if (deadline != net::kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      err = make_error_code(NetErrc::timeout);
      co_return false;
    }
    if (direct) {
      rdirect_ = b;
      rdirectN_ = 0;
    }
    waiting_ = true;
    co_await sleep(deadline);
    // The loop may be reading into b right now: b is the caller's again
    // only once that read is over. A reader that has to end (its deadline,
    // its cancellation, the stream's end) has the read cut short; the
    // connection's reads take nothing when they time out. A cancelled
    // caller's waits here must not throw: that would give b back early.
    bool throws = true;
    if (filling_) {
      throws = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
    }
    while (filling_) {
      auto cs = co_await asio::this_coro::cancellation_state;
      bool end = cs.cancelled() != asio::cancellation_type::none || dropped_.load(std::memory_order_acquire);
      net::TimePoint dl;
      {
        std::lock_guard lk(mu_);
        end = end || dead_;
        dl = readDeadline_;
      }
      end = end || (dl != net::kNoDeadline && std::chrono::steady_clock::now() >= dl);
      if (end && !abortFill_) {
        abortFill_ = true;
        sess_->conn_->SetReadDeadline(std::chrono::steady_clock::now());
      }
      co_await sleep(abortFill_ ? net::kNoDeadline : dl);
      if (!filling_) co_await asio::this_coro::throw_if_cancelled(throws);
    }
    waiting_ = false;
    directN = rdirectN_;
    rdirect_ = {};
    rdirectN_ = 0;
    // Delivered, even to a reader cancelled or timed out meanwhile.
    if (directN > 0) co_return true;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      err = std::make_error_code(std::errc::operation_canceled);
      co_return false;
    }
  }
}

// Both reads run on the session's executor; called elsewhere, they call
// themselves there. On it, the read is this coroutine alone.
asio::awaitable<net::IoResult> Stream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  // A read may outlast the caller's hold of the stream.
  auto self = std::static_pointer_cast<Stream>(shared_from_this());
  auto here = co_await asio::this_coro::executor;
  if (here != sess_->ex_) {
    auto aw = [](std::shared_ptr<Stream> s, std::span<uint8_t> b) -> asio::awaitable<net::IoResult> {
      co_return co_await s->Read(b);
    }(self, b);
    co_return co_await net::session_parts::On(sess_->ex_, std::move(aw));
  }
  std::error_code err;
  size_t n = 0;
  if (!co_await waitReadable(err, true, b, n)) co_return net::IoResult{0, err};
  if (n == 0) {
    n = recv_.Read(sess_->pool_, b);
    sess_->consumed(n);
  }
  co_return net::IoResult{n, {}};
}

asio::awaitable<std::error_code> Stream::ReadBuffer(buf::Buffer& b) {
  if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
  auto self = std::static_pointer_cast<Stream>(shared_from_this());
  auto here = co_await asio::this_coro::executor;
  if (here != sess_->ex_) {
    auto aw = [](std::shared_ptr<Stream> s, buf::Buffer* b) -> asio::awaitable<std::error_code> {
      co_return co_await s->ReadBuffer(*b);
    }(self, &b);
    co_return co_await net::session_parts::On(sess_->ex_, std::move(aw));
  }
  lends_ = true;
  std::error_code err;
  size_t n = 0;
  if (!co_await waitReadable(err, false, {}, n)) co_return err;
  auto front = recv_.TakeFront();
  sess_->consumed(front.second.size());
  sess_->pool_.Lend(front.first);
  b = buf::Buffer::AsShared(front.second, std::move(front.first));
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> Stream::Write(std::span<const uint8_t> b) {
  if (writeDeadline_.Wait()->Fired()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  if (auto e = dieErr()) co_return net::IoResult{0, e};
  if (b.empty()) co_return net::IoResult{};
  // On the session's executor the frame goes out from here, with no
  // coroutine in between.
  auto here = co_await asio::this_coro::executor;
  if (here == sess_->ex_) co_return co_await sess_->writeDataOn(id_, b);
  co_return co_await net::session_parts::On(sess_->ex_, sess_->writeDataOn(id_, b));
}

net::Address Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::Address Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

void Stream::SetReadDeadline(net::TimePoint t) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
  }
  wakeReader();
}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

void Stream::runDieHook() {
  std::function<void()> h;
  {
    std::lock_guard lk(mu_);
    if (hookRan_) return;
    hookRan_ = true;
    h = std::move(dieHook_);
  }
  if (h) h();
}

std::error_code Stream::closeWithError(std::error_code ec) {
  bool was = false;
  std::error_code prev;
  {
    std::lock_guard lk(mu_);
    was = dead_;
    if (!dead_) {
      dead_ = true;
      dieErr_ = ec;
    }
    prev = dieErr_;
  }
  // Closed here: what was queued is dropped, also after the peer's end.
  if (!dropped_.exchange(true, std::memory_order_acq_rel)) wakeReader();
  if (was) return prev;
  auto r = sess_->streamClosed(id_);
  runDieHook();
  return r;
}

void Stream::closeLocally() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    dead_ = true;
    dieErr_ = make_error_code(NetErrc::closed);
  }
  wakeReader();
  runDieHook();
}

asio::awaitable<std::error_code> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return std::error_code{};
  if (sess_->PeerVersion() >= 2) co_return co_await sess_->writeControlFrame(cmdSYNACK, id_, {});
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Stream::HandshakeFailure(const Error& err) {
  if (reported_.exchange(true)) co_return std::error_code{};
  if (err && sess_->PeerVersion() >= 2) co_return co_await sess_->writeControlFrame(cmdSYNACK, id_, Bytes(err.Message()));
  co_return std::error_code{};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, PaddingHolderPtr padding, bool client)
    : conn_(std::move(conn)), ex_(conn_->GetExecutor()), padding_(std::move(padding)), isClient_(client),
      sendPadding_(client), directOk_(conn_->HonoursDeadlines()), resume_(ex_) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::NewClient(net::ConnPtr conn, PaddingHolderPtr padding, std::string clientMetadata) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), true);
  s->clientMetadata_ = std::move(clientMetadata);
  return s;
}

std::shared_ptr<Session> Session::NewServer(net::ConnPtr conn, PaddingHolderPtr padding, NewStreamHandler onNewStream) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), false);
  s->onNewStream_ = std::move(onNewStream);
  return s;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(streamLock_);
  return streams_.size();
}

asio::awaitable<Error> Session::Run() {
  if (!isClient_) co_return co_await net::session_parts::On(ex_, recvLoop());
  StringMap settings;
  settings.Set("v", "2");
  settings.Set("client", clientMetadata_);
  settings.Set("padding-md5", padding_->Load()->Md5);
  auto self = shared_from_this();
  co_await net::session_parts::On(ex_, [](std::shared_ptr<Session> s, std::vector<uint8_t> b) -> asio::awaitable<int> {
    s->buffering_ = true;
    co_await s->writeControlFrame(cmdSettings, 0, b);
    asio::co_spawn(s->ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->recvLoop(); }(s),
                   asio::detached);
    co_return 0;
  }(self, settings.ToBytes()));
  co_return Error{};
}

std::error_code Session::Close() {
  if (die_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed_pipe);
  // Wakes a receive loop or a writer blocked on the connection.
  conn_->SetDeadline(std::chrono::steady_clock::now());
  if (auto self = weak_from_this().lock()) asio::post(ex_, [self] { self->resume_.Notify(); });
  cancelSynWatch();
  if (auto h = std::move(dieHook_)) h();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  return conn_->Close();
}

void Session::cancelSynWatch() {
  std::function<void()> done;
  {
    std::lock_guard lk(synDoneLock_);
    done = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (done) done();
}

asio::awaitable<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  co_return co_await net::session_parts::On(ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<Result<StreamPtr>> {
    if (s->IsClosed()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
    const uint32_t id = s->streamId_.fetch_add(1) + 1;
    auto st = std::make_shared<Stream>(s, id);
    if (id >= 2 && s->PeerVersion() >= 2) {
      std::weak_ptr<Session> weak = s;
      auto watch = NewDeadlineWatcher(s->ex_, kSynTimeout, [weak] {
        if (auto p = weak.lock()) p->Close();
      });
      std::function<void()> prev;
      {
        std::lock_guard lk(s->synDoneLock_);
        prev = std::move(s->synDone_);
        s->synDone_ = std::move(watch);
      }
      if (prev) prev();
    }
    if (auto ec = co_await s->writeControlFrame(cmdSYN, id, {})) co_return Result<StreamPtr>(ec);
    s->buffering_ = false;
    {
      std::lock_guard lk(s->streamLock_);
      if (s->IsClosed()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
      s->streams_.emplace(id, st);
    }
    co_return st;
  }(self));
}

std::error_code Session::streamClosed(uint32_t sid) {
  if (IsClosed()) return make_error_code(NetErrc::closed_pipe);
  {
    std::lock_guard lk(streamLock_);
    streams_.erase(sid);
  }
  // The close frame leaves on the session's executor; the caller need not
  // wait for it.
  asio::co_spawn(ex_, [](std::shared_ptr<Session> s, uint32_t sid) -> asio::awaitable<void> {
    co_await s->writeControlFrame(cmdFIN, sid, {});
  }(shared_from_this(), sid), asio::detached);
  return {};
}

asio::awaitable<net::IoResult> Session::writeDataOn(uint32_t sid, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  const size_t frames = (data.size() + kMaxFrameData - 1) / kMaxFrameData;
  {
    // Uncontended, the lock is taken with no coroutine of its own.
    if (!connLock_.TryLock()) {
      if (auto ec = co_await connLock_.Lock()) co_return net::IoResult{0, ec};
    }
    net::AsyncLockGuard guard(connLock_);
    if (!buffering_ && buffer_.empty() && !sendPadding_) {
      // Each frame's header beside its payload where it lies.
      constexpr size_t kInline = 4;
      uint8_t headsInline[kInline][kHeaderSize];
      std::span<const uint8_t> partsInline[2 * kInline];
      std::vector<std::array<uint8_t, kHeaderSize>> headsMore;
      std::vector<std::span<const uint8_t>> partsMore;
      if (frames > kInline) {
        headsMore.resize(frames);
        partsMore.resize(2 * frames);
      }
      const std::span<std::span<const uint8_t>> parts =
          frames > kInline ? std::span<std::span<const uint8_t>>(partsMore)
                           : std::span<std::span<const uint8_t>>(partsInline, 2 * frames);
      for (size_t i = 0; i < frames; i++) {
        const size_t off = i * kMaxFrameData;
        const size_t n = std::min(kMaxFrameData, data.size() - off);
        uint8_t* h = frames > kInline ? headsMore[i].data() : headsInline[i];
        h[0] = cmdPSH;
        h[1] = uint8_t(sid >> 24);
        h[2] = uint8_t(sid >> 16);
        h[3] = uint8_t(sid >> 8);
        h[4] = uint8_t(sid);
        h[5] = uint8_t(n >> 8);
        h[6] = uint8_t(n);
        parts[2 * i] = std::span<const uint8_t>(h, kHeaderSize);
        parts[2 * i + 1] = data.subspan(off, n);
      }
      auto r = co_await conn_->WriteV(parts);
      if (r.ec) co_return net::IoResult{0, r.ec};
      co_return net::IoResult{data.size(), {}};
    }
  }
  // Held or padded writes join their frames.
  std::vector<uint8_t> b;
  b.reserve(data.size() + kHeaderSize * frames);
  for (size_t off = 0; off < data.size(); off += kMaxFrameData) {
    AppendFrame(b, cmdPSH, sid, data.subspan(off, std::min(kMaxFrameData, data.size() - off)));
  }
  auto r = co_await writeConnOn(std::move(b));
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{data.size(), {}};
}

asio::awaitable<std::error_code> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> b;
  AppendFrame(b, cmd, sid, data);
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto r = co_await writeConn(std::move(b));
  if (r.ec) {
    Close();
    co_return r.ec;
  }
  conn_->SetWriteDeadline(net::TimePoint{});
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> Session::writeConn(std::vector<uint8_t> b) {
  // Named first: g++ 12 destroys the executor temporary of a co_await
  // inside the comparison twice.
  auto here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await writeConnOn(std::move(b));
  co_return co_await net::session_parts::On(ex_, writeConnOn(std::move(b)));
}

asio::awaitable<net::IoResult> Session::writeConnOn(std::vector<uint8_t> b) {
  auto self = shared_from_this();
  if (auto ec = co_await connLock_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(connLock_);
  const size_t n = b.size();
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return net::IoResult{n, {}};
  }
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b = std::move(buffer_);
    buffer_ = {};
  }
  if (sendPadding_) {
    const uint32_t pkt = ++pktCounter_;
    auto f = padding_->Load();
    if (pkt < f->Stop) {
      auto sizes = f->GenerateRecordPayloadSizes(pkt, sizeSource_ ? &sizeSource_ : nullptr);
      co_return co_await WritePadded(*conn_, b, sizes);
    }
    sendPadding_ = false;
  }
  co_return co_await conn_->Write(b);
}

void Session::consumed(size_t n) {
  if (n == 0) return;
  const size_t left = queued_.fetch_sub(n, std::memory_order_acq_rel) - n;
  if (left < kMaxQueued && paused_.exchange(false, std::memory_order_acq_rel)) {
    if (auto self = weak_from_this().lock()) asio::post(ex_, [self] { self->resume_.Notify(); });
  }
}

void Session::deliver(Stream& st, std::span<const uint8_t> payload) {
  if (st.dropped_.load(std::memory_order_acquire)) return;
  if (payload.size() >= kDirectMin) directSid_ = st.id_;
  if (!st.rdirect_.empty() && st.recv_.empty()) {
    const size_t n = std::min(payload.size(), st.rdirect_.size());
    std::memcpy(st.rdirect_.data(), payload.data(), n);
    st.rdirectN_ += n;
    st.rdirect_ = st.rdirect_.subspan(n);
    payload = payload.subspan(n);
  }
  if (!payload.empty()) {
    queued_.fetch_add(payload.size(), std::memory_order_acq_rel);
    if (payload.size() >= kRefMin && pool_.Pinned(kMaxPinned) < kMaxPinned) {
      // Moved back over its header when it follows the last piece: a
      // lending reader then takes a run of frames in one piece. Not a bulk
      // payload: it is a write of its own worth, and moving it copied
      // half of a bulk stream's bytes once more.
      if (!st.lends_ || payload.size() >= kJoinMax || !st.recv_.AppendJoined(rbuf_, payload, kHeaderSize)) {
        st.recv_.AppendRef(rbuf_, payload);
      }
    } else {
      st.recv_.AppendCopy(pool_, payload);
    }
  }
  if (st.waiting_) {
    st.wake();
    woke_ = true;
  }
}

// After a header alone at the front of the read buffer: a data frame of
// the waiting direct reader's stream is read straight into its buffer (as
// much as fits; the header left in front then says what is still to come),
// any other frame stays for the parser.
asio::awaitable<std::error_code> Session::fillDirect(const StreamPtr& st, bool& whole) {
  uint8_t* h = rbuf_->d.data();
  const uint32_t sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  size_t left = size_t(h[5]) << 8 | h[6];
  whole = false;
  if (h[0] != cmdPSH || sid != st->id_ || left < kDirectMin || !st->waiting_ || st->rdirect_.size() < kDirectMin ||
      !st->recv_.empty() || st->dropped_.load(std::memory_order_acquire)) {
    co_return std::error_code{};
  }
  std::error_code ec;
  st->filling_ = true;
  while (left > 0 && !st->rdirect_.empty() && !st->abortFill_) {
    auto r = co_await conn_->Read(st->rdirect_.first(std::min(left, st->rdirect_.size())));
    st->rdirectN_ += r.n;
    st->rdirect_ = st->rdirect_.subspan(r.n);
    left -= r.n;
    if (r.ec) {
      ec = r.ec;
      break;
    }
  }
  st->filling_ = false;
  if (st->abortFill_) {
    st->abortFill_ = false;
    if (!IsClosed()) conn_->SetReadDeadline(net::kNoDeadline);
    if (ec == make_error_code(NetErrc::timeout)) ec = {};
  }
  st->wake();
  whole = left == 0;
  h[5] = uint8_t(left >> 8);
  h[6] = uint8_t(left);
  co_return ec;
}

// One buffer read into at its free end; whole frames are handled where
// they lie and only the tail of a partial frame moves to the front. A
// buffer that stream queues still hold is left to them: the tail goes to a
// fresh one.
asio::awaitable<Error> Session::recvLoop() {
  auto self = shared_from_this();
  Error result;
  try {
    rbuf_ = pool_.Take(kReadBuffer);
    size_t beg = 0, end = 0;
    for (;;) {
      bool stop = false;
      while (end - beg >= kHeaderSize) {
        const uint8_t* h = rbuf_->d.data() + beg;
        const uint8_t cmd = h[0];
        const uint32_t sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
        const uint16_t len = uint16_t(h[5] << 8 | h[6]);
        const size_t dataLen = CarriesData(cmd, len) ? len : 0;
        if (end - beg < kHeaderSize + dataLen) break;
        auto data = std::span<const uint8_t>(h + kHeaderSize, dataLen);
        beg += kHeaderSize + dataLen;
        bool fin = false;
        result = co_await handleFrame(cmd, sid, data, fin);
        if (result || fin) {
          stop = true;
          break;
        }
      }
      if (stop) break;
      if (IsClosed()) {
        result = Error(NetErrc::closed_pipe);
        break;
      }
      const bool shared = rbuf_.use_count() > 1;
      if (beg == end) {
        if (shared) {
          pool_.Pin(rbuf_);
          pool_.Give(std::move(rbuf_));
          rbuf_ = pool_.Take(kReadBuffer);
        }
        beg = end = 0;
      } else if (rbuf_->d.size() - end < kMinRead) {
        auto tail = std::span<const uint8_t>(rbuf_->d.data() + beg, end - beg);
        if (shared) {
          auto next = pool_.Take(kReadBuffer);
          std::memcpy(next->d.data(), tail.data(), tail.size());
          pool_.Pin(rbuf_);
          pool_.Give(std::move(rbuf_));
          rbuf_ = std::move(next);
        } else {
          std::memmove(rbuf_->d.data(), tail.data(), tail.size());
        }
        end -= beg;
        beg = 0;
      }
      // The streams have no windows: stop reading while their queues are
      // full.
      while (queued_.load(std::memory_order_acquire) >= kMaxQueued && !IsClosed()) {
        paused_.store(true, std::memory_order_release);
        if (queued_.load(std::memory_order_acquire) < kMaxQueued) break;
        co_await resume_.Wait();
      }
      paused_.store(false, std::memory_order_release);
      if (IsClosed()) {
        result = Error(NetErrc::closed_pipe);
        break;
      }
      // A reader just woken runs first: it takes what reached its buffer and
      // waits again before the loop reads on, so the next payload can go
      // straight to it rather than queue.
      if (woke_ && beg == end && directOk_) {
        woke_ = false;
        co_await asio::post(ex_, asio::use_awaitable);
      }
      woke_ = false;
      // The reader of the last bulk stream waits with room and nothing is
      // pending: the next header alone first, so that a payload of that
      // stream can go straight into the reader's buffer.
      StreamPtr direct;
      if (beg == end && directSid_ != 0 && directOk_) {
        {
          std::lock_guard lk(streamLock_);
          if (auto it = streams_.find(directSid_); it != streams_.end()) direct = it->second;
        }
        if (direct && !(direct->waiting_ && direct->rdirect_.size() >= kDirectMin && direct->recv_.empty())) {
          direct = nullptr;
        }
      }
      size_t room = rbuf_->d.size() - end;
      if (direct) {
        beg = end = 0;
        room = kHeaderSize;
      } else if (room > kMinRead) {
        room -= kMinRead;
      } else if (end - beg >= kHeaderSize) {
        const uint8_t* h = rbuf_->d.data() + beg;
        const uint16_t len = uint16_t(h[5] << 8 | h[6]);
        room = std::min(room, kHeaderSize + (CarriesData(h[0], len) ? len : 0) - (end - beg));
      } else if (end > beg) {
        room = std::min(room, kHeaderSize - (end - beg));
      }
      auto r = co_await conn_->Read(std::span(rbuf_->d).subspan(end, room));
      end += r.n;
      if (r.ec) {
        result = Error(r.ec);
        break;
      }
      if (direct && end == kHeaderSize) {
        bool whole = false;
        if (auto ec = co_await fillDirect(direct, whole); ec) {
          result = Error(ec);
          break;
        }
        if (whole) end = 0;
      }
    }
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "");
  }
  Close();
  co_return result;
}

asio::awaitable<Error> Session::handleFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data, bool& end) {
  switch (cmd) {
    case cmdWaste:
      break;
    case cmdSYN: {
      if (!isClient_ && !receivedSettings_) {
        auto ec = co_await writeControlFrame(cmdAlert, 0, Bytes(kNoSettingsAlert));
        (void)ec;
        end = true;
        break;
      }
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (!streams_.count(sid)) {
          st = std::make_shared<Stream>(shared_from_this(), sid);
          streams_.emplace(sid, st);
        }
      }
      if (st) {
        asio::co_spawn(ex_, [](std::shared_ptr<Session> s, StreamPtr st) -> asio::awaitable<void> {
          if (s->onNewStream_) {
            co_await s->onNewStream_(st);
          } else {
            st->closeWithError(make_error_code(NetErrc::closed_pipe));
          }
        }(shared_from_this(), st), asio::detached);
      }
      break;
    }
    case cmdPSH: {
      if (data.empty()) break;
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
      }
      if (st) deliver(*st, data);
      break;
    }
    case cmdFIN: {
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) {
          st = std::move(it->second);
          streams_.erase(it);
        }
      }
      if (st) st->closeLocally();
      break;
    }
    case cmdSettings: {
      if (isClient_ || data.empty()) break;
      auto m = StringMapFromBytes(data);
      auto f = padding_->Load();
      if (!m.Has("padding-md5") || m.Get("padding-md5") != f->Md5) {
        if (auto ec = co_await writeControlFrame(cmdUpdatePaddingScheme, 0, f->RawScheme)) co_return Error(ec);
      }
      int64_t v = 0;
      if (SettingsVersion(m, v) && v >= 2) {
        peerVersion_.store(uint8_t(v), std::memory_order_release);
        StringMap reply;
        reply.Set("v", "2");
        if (auto ec = co_await writeControlFrame(cmdServerSettings, 0, reply.ToBytes())) co_return Error(ec);
      }
      receivedSettings_ = true;
      break;
    }
    case cmdAlert:
      if (data.empty()) break;
      if (isClient_) log::Errorln("[Alert from server] {}", std::string(data.begin(), data.end()));
      end = true;
      break;
    case cmdUpdatePaddingScheme: {
      if (!isClient_) break;
      std::vector<uint8_t> raw(data.begin(), data.end());
      uint8_t d[16];
      crypto::MD5(raw, d);
      if (UpdatePaddingScheme(raw, *padding_)) {
        log::Debugln("[Update padding succeed] {}\n", Hex(d));
      } else {
        log::Warnln("[Update padding failed] {}\n", Hex(d));
      }
      break;
    }
    case cmdSYNACK: {
      cancelSynWatch();
      if (data.empty()) break;
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
      }
      if (st) st->closeWithError(RemoteError(std::string(data.begin(), data.end())));
      break;
    }
    case cmdHeartRequest:
      if (auto ec = co_await writeControlFrame(cmdHeartResponse, sid, {})) co_return Error(ec);
      break;
    case cmdHeartResponse:
      break;
    case cmdServerSettings: {
      if (!isClient_ || data.empty()) break;
      auto m = StringMapFromBytes(data);
      int64_t v = 0;
      if (SettingsVersion(m, v)) peerVersion_.store(uint8_t(v), std::memory_order_release);
      break;
    }
    default:
      break;
  }
  co_return Error{};
}

// ---- Client (the session pool) ----

namespace {
std::chrono::steady_clock::duration AtLeast5s(std::chrono::steady_clock::duration d) {
  return d <= std::chrono::seconds(5) ? std::chrono::steady_clock::duration(std::chrono::seconds(30)) : d;
}
}  // namespace

Client::Client(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt) : dialOut_(std::move(dialOut)), opt_(std::move(opt)) {
  opt_.idleSessionTimeout = AtLeast5s(opt_.idleSessionTimeout);
  opt_.idleSessionCheckInterval = AtLeast5s(opt_.idleSessionCheckInterval);
  auto [c, cancel] = Context::WithCancel(ctx);
  die_ = std::move(c);
  dieCancel_ = std::move(cancel);
}

Client::~Client() { dieCancel_(); }

std::shared_ptr<Client> Client::New(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt) {
  auto c = std::make_shared<Client>(std::move(ctx), std::move(dialOut), std::move(opt));
  if (!c->opt_.disableReuse) {
    std::weak_ptr<Client> weak = c;
    StartRoutine(c->die_, c->opt_.idleSessionCheckInterval, [weak] {
      if (auto p = weak.lock()) p->idleCleanup();
    });
  }
  return c;
}

size_t Client::NumSessions() const {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

std::vector<uint64_t> Client::IdleSeqs() const {
  std::lock_guard lk(idleSessionLock_);
  std::vector<uint64_t> out;
  for (const auto& [k, s] : idleSession_) out.push_back(s->seq);
  return out;
}

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  if (idleSession_.empty()) return nullptr;
  auto it = idleSession_.begin();
  auto s = std::move(it->second);
  idleSession_.erase(it);
  return s;
}

asio::awaitable<Result<SessionPtr>> Client::createSession(Context::Ptr ctx) {
  auto conn = co_await dialOut_(std::move(ctx));
  if (!conn) co_return conn.error();
  auto s = Session::NewClient(*conn, opt_.padding, opt_.clientMetadata);
  if (sizeSource_) s->SetSizeSource(sizeSource_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<Client> weak = weak_from_this();
  const uint64_t seq = s->seq;
  s->SetDieHook([weak, seq] {
    auto c = weak.lock();
    if (!c) return;
    if (!c->opt_.disableReuse) {
      std::lock_guard lk(c->idleSessionLock_);
      c->idleSession_.erase(~seq);
    }
    std::lock_guard lk(c->sessionsLock_);
    c->sessions_.erase(seq);
  });
  {
    std::lock_guard lk(sessionsLock_);
    sessions_.emplace(s->seq, s);
  }
  co_await s->Run();
  co_return s;
}

void Client::streamClosedHook(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (!opt_.disableReuse && !die_->Done()) {
    std::lock_guard lk(idleSessionLock_);
    s->idleSince = std::chrono::steady_clock::now();
    idleSession_[~s->seq] = s;
    return;
  }
  s->Close();
}

asio::awaitable<Result<StreamPtr>> Client::CreateStream(Context::Ptr ctx) {
  if (die_->Done()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
  SessionPtr s;
  if (!opt_.disableReuse) s = getIdleSession();
  if (!s) {
    auto made = co_await createSession(std::move(ctx));
    if (!made) co_return Error::Wrap("failed to create session", made.error());
    s = *made;
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    s->Close();
    co_return Error::Wrap("failed to create stream", st.error());
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto c = weak.lock();
    auto sess = ws.lock();
    if (c && sess) c->streamClosedHook(sess);
  });
  co_return *st;
}

void Client::idleCleanupExpTime(std::chrono::steady_clock::time_point limit) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      auto& s = it->second;
      if (!(s->idleSince < limit)) {
        kept++;
        ++it;
      } else if (kept < opt_.minIdleSession) {
        s->idleSince = std::chrono::steady_clock::now();
        kept++;
        ++it;
      } else {
        expired.push_back(std::move(s));
        it = idleSession_.erase(it);
      }
    }
  }
  for (auto& s : expired) s->Close();
}

Error Client::Close() {
  dieCancel_();
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessionsLock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) s->Close();
  return {};
}

}  // namespace veltrane::transport::anytls::session
