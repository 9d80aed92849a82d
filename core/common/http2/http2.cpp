#include "core/common/http2/http2.h"

#include "core/common/http2/detail.h"
#include "core/common/net/pieces.h"
#include "core/common/xsync/latch.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

namespace veltrane::http2 {

using detail::Notifier;
using detail::On;
using namespace asio::experimental::awaitable_operators;

// --- error codes carrying a text -------------------------------------------

namespace {

// Texts seen so far; bounded, so a peer cannot grow it without end.
class TextCategory final : public std::error_category {
 public:
  static constexpr size_t kMaxTexts = 1024;
  const char* name() const noexcept override { return "http2"; }
  std::string message(int c) const override {
    std::lock_guard lk(mu_);
    if (c >= 1 && static_cast<size_t>(c) <= texts_.size()) return texts_[static_cast<size_t>(c) - 1];
    return "http2: error";
  }
  // A text that stands for a passed deadline still compares equal to
  // std::errc::timed_out, so callers tell it from a refusal.
  std::error_condition default_error_condition(int c) const noexcept override {
    std::lock_guard lk(mu_);
    if (c >= 1 && static_cast<size_t>(c) <= timeouts_.size() && timeouts_[static_cast<size_t>(c) - 1]) {
      return std::make_error_condition(std::errc::timed_out);
    }
    return {c, *this};
  }
  int Intern(const std::string& t, bool timeout) {
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(t); it != ids_.end()) {
      if (timeout) timeouts_[static_cast<size_t>(it->second) - 1] = true;
      return it->second;
    }
    if (texts_.size() >= kMaxTexts) return static_cast<int>(kMaxTexts) + 1;
    texts_.push_back(t);
    timeouts_.push_back(timeout);
    int id = static_cast<int>(texts_.size());
    ids_.emplace(t, id);
    return id;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<bool> timeouts_;
  std::unordered_map<std::string, int> ids_;
};

TextCategory& Texts() {
  static TextCategory* c = new TextCategory;  // outlives every error code
  return *c;
}

}  // namespace

std::error_code ErrorCode(const Error& err) {
  if (!err) return {};
  if (auto c = err.Code(); c && c.message() == err.Message()) return c;
  return {Texts().Intern(err.Message(), err.IsTimeout()), Texts()};
}

// --- the session -------------------------------------------------------------

namespace {
constexpr size_t kSendBuffer = 512 * 1024;
constexpr size_t kMinQueue = 16 * 1024;
// Bytes queued in all streams' send queues before writers wait.
constexpr size_t kWriteQueue = 4 << 20;
// One write of the connection carries about this much.
constexpr size_t kBatch = 256 * 1024;
constexpr size_t kReadBuffer = 128 * 1024;
// DATA this large stays in the read buffer it arrived in until its reader
// takes it (copied out, or lent whole); smaller DATA is copied into blocks
// of the stream's own, so a few bytes hold no read buffer.
constexpr size_t kRefMin = 8 * 1024;
// Read buffers left behind and still held by unread DATA, beyond which DATA
// is copied again: what slow readers hold stays bounded.
constexpr size_t kMaxPinned = 16;
// Held read buffers at which the read loop lets the readers run before it
// reads more.
constexpr size_t kYieldPinned = 4;

// Below this a write is queued (and the writer goes on at once); above it
// the frames are cut straight from the writer's buffer while it waits,
// behind what is queued when that is less than this. A batch's worth: a
// writer that waited for the connection's write after each of its 32 KiB
// writes cost a send, a wake-up and a reader's empty read per write,
// more than copying them into the queue does.
constexpr size_t kDirectWrite = kBatch;
// A managed buffer this large is kept as it is (WriteBuffer).
constexpr size_t kOwnedMin = 16 * 1024;
// Bytes of handed-over buffers a session keeps at once (queued or being
// written); past them a buffer is written as by Write and its writer
// waits. 64 relay buffers: enough for a batch to carry a stream's next
// buffers while the last ones go out (8 held one stream to a 32 KiB write
// a relay read), and a stream whose peer reads nothing holds no more.
constexpr size_t kMaxOwned = 2 << 20;

// DATA a client takes and drops on a stream it closed before it resets it.
constexpr size_t kLingerDiscard = 64 * 1024;
// Resets of lingering streams: a burst, then so many a second.
constexpr double kResetBurst = 500;
constexpr double kResetRate = 25;

// The connection's write buffer: grows without zero-filling, since every
// byte is written before it is sent.
class OutBuf {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  void Release() {
    p_.reset();
    n_ = cap_ = 0;
  }
  uint8_t* Grow(size_t k) {
    if (n_ + k > cap_) {
      size_t cap = std::max(n_ + k, cap_ * 2);
      auto p = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (n_) std::memcpy(p.get(), p_.get(), n_);
      p_ = std::move(p);
      cap_ = cap;
    }
    uint8_t* at = p_.get() + n_;
    n_ += k;
    return at;
  }
  void Append(const uint8_t* d, size_t k) {
    if (k) std::memcpy(Grow(k), d, k);
  }
  std::span<const uint8_t> Bytes() const { return {p_.get(), n_}; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : readable(ex), writable(ex), head(ex) {}
  int32_t id = 0;
  detail::PieceQueue recv;
  detail::ByteQueue send;
  // A reader waiting with an empty queue: data goes straight into its
  // buffer; what is left of it, and rdirect_n bytes delivered so far.
  std::span<uint8_t> rdirect;
  size_t rdirect_n = 0;
  bool Unread() const { return !recv.empty(); }
  // Our receive window (0: the session's fixed one), the bytes taken since
  // it was last tuned, and whether the reader waited for data meanwhile.
  int32_t window = 0;
  size_t since_tune = 0;
  bool starved = false;
  // A writer waiting while its frames are cut from its own buffer; what is
  // left of it.
  std::span<const uint8_t> wdirect;
  size_t Pending() const { return send.size() + wdirect.size() + wq_bytes; }
  // Bytes cut from wdirect into the batch being written, which reads them
  // in place (so the writer waits for the write), and those of them the
  // connection has taken since the writer set wdirect.
  size_t winflight = 0;
  size_t wsent = 0;
  // Buffers handed over by WriteBuffer, whose writers do not wait: queued
  // (wq, wq_bytes in all) and the one wdirect is cut from (wcur); the
  // batches that write their bytes hold them too.
  std::deque<std::shared_ptr<const buf::Buffer>> wq;
  size_t wq_bytes = 0;
  std::shared_ptr<const buf::Buffer> wcur;
  bool OwnedPending() const { return wcur || !wq.empty(); }
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  bool closed = false;
  bool deferred = false;
  bool reset_after_send = false;  // closed early: RST once the written bytes are out
  // A client's stream closed before the peer ended: our END_STREAM goes
  // out (linger_after_send until it has), then the peer has closeGrace to
  // end it before a reset; late DATA is dropped up to kLingerDiscard.
  bool fin_sent = false;
  bool linger_after_send = false;
  bool lingering = false;
  size_t discarded = 0;
  bool head_done = false;
  bool responded = false;
  std::atomic<uint32_t> reset_code{0};
  RequestHead req;
  ResponseHead resp;
  Notifier readable, writable, head;
};
using StatePtr = std::shared_ptr<StreamState>;

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(net::ConnPtr conn, Settings s, bool client, Handler handler, StreamReceiver receiver = nullptr)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        settings_(s),
        client_(client),
        handler_(std::move(handler)),
        receiver_(std::move(receiver)),
        write_ready_(ex_),
        drained_(ex_),
        done_(ex_),
        ping_timer_(ex_),
        linger_timer_(ex_) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_send_callback(cb, OnSend);
    nghttp2_session_callbacks_set_send_data_callback(cb, OnSendData);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, DataLength);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows open only as the reader takes data: a stalled stream stops
    // its own sender and nobody else's.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (client_) {
      nghttp2_session_client_new2(&h2_, cb, this, opt);
    } else {
      nghttp2_session_server_new2(&h2_, cb, this, opt);
    }
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> e{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(s.streamWindow)}};
    uint32_t concurrent = s.maxConcurrentStreams;
    if (concurrent == 0 && !client_) concurrent = 1000;
    if (concurrent) e.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, concurrent});
    e.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, s.maxFrame});
    if (client_ && s.sendEnablePush) e.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, e.data(), e.size());
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, s.connWindow);
  }
  ~SessionImpl() override { nghttp2_session_del(h2_); }

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, WriteLoop(self), asio::detached);
    asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    if (settings_.pingInterval.count() > 0) asio::co_spawn(ex_, PingLoop(self), asio::detached);
    if (settings_.idleTimeout.count() > 0) asio::co_spawn(ex_, IdleLoop(self), asio::detached);
  }

  template <typename T>
  asio::awaitable<T> Here(asio::awaitable<T> a) {
    return net::session_parts::Here(ex_, std::move(a));
  }

  asio::awaitable<Result<StreamPtr>> Open(RequestHead req, bool body) override {
    co_return co_await Here(OpenOn(shared_from_this(), std::move(req), body));
  }

  static asio::awaitable<Result<StreamPtr>> OpenOn(std::shared_ptr<SessionImpl> s, RequestHead req, bool body) {
    if (!s->client_) co_return Error::New("http2: requests go from the client side");
    if (s->dead_) co_return s->err_;
    if (!nghttp2_session_check_request_allowed(s->h2_)) co_return Error::New("http2: connection is going away");
    auto block = httphead::OutBlock::Request(httphead::Version::h2,
                                             {req.method, req.scheme, req.authority, req.path, {}}, req.headers);
    auto nv = block.As<nghttp2_nv>();
    auto st = std::make_shared<StreamState>(s->ex_);
    nghttp2_data_provider prd{};
    prd.read_callback = ReadSource;
    int32_t id = nghttp2_submit_request(s->h2_, nullptr, nv.data(), nv.size(), body ? &prd : nullptr, st.get());
    if (id < 0) co_return Error::Format("http2: request: {}", nghttp2_strerror(id));
    st->id = id;
    st->local_fin = !body;
    st->req = std::move(req);
    s->Add(st);
    s->write_ready_.Notify();
    co_return std::make_shared<Stream>(s, st);
  }

  bool Available() const override { return available_.load(std::memory_order_acquire); }
  size_t InFlight() const override { return num_streams_.load(std::memory_order_relaxed); }
  uint32_t PeerStreamWindow() const override { return peer_window_.load(std::memory_order_relaxed); }
  Error Err() const override {
    std::lock_guard lk(err_mu_);
    return err_;
  }
  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->Fail(Error::New("http2: connection closed")); });
  }
  asio::awaitable<void> Wait() override { co_await Here(WaitOn(shared_from_this())); }
  static asio::awaitable<bool> WaitOn(std::shared_ptr<SessionImpl> s) {
    while (!s->dead_) {
      bool woke = co_await s->done_.Wait();
      if (!woke) co_return false;
    }
    co_return true;
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  const net::ConnPtr& Conn() const override { return conn_; }

  // --- stream operations, on ex_ ---

  // Why a stream with nothing queued has nothing more to read, if so.
  std::error_code ReadEnd(const StreamState& st) const {
    if (st.reset) return std::make_error_code(std::errc::connection_reset);
    if (st.remote_fin) return make_error_code(NetErrc::eof);
    if (st.closed) return make_error_code(NetErrc::closed);
    if (dead_) return DeadCode();
    return {};
  }

  asio::awaitable<net::IoResult> StreamRead(StatePtr st, std::span<uint8_t> b) {
    if (b.empty()) co_return net::IoResult{};
    size_t n = 0;
    for (;;) {
      if (!st->recv.empty()) {
        n = st->recv.Read(blocks_, b);
        break;
      }
      if (auto ec = ReadEnd(*st)) co_return net::IoResult{0, ec};
      st->rdirect = b;
      st->rdirect_n = 0;
      st->starved = true;
      bool woke = co_await st->readable.Wait();
      n = st->rdirect_n;
      st->rdirect = {};
      st->rdirect_n = 0;
      if (n) break;  // delivered, even to a reader cancelled meanwhile
      if (!woke) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
    Consumed(st, n);
    co_return net::IoResult{n, {}};
  }

  // The front piece of the queue, lent as it lies in place of b. A reader
  // cancelled while it waits takes nothing: the bytes stay queued.
  asio::awaitable<std::error_code> StreamReadBuffer(StatePtr st, buf::Buffer& b) {
    while (st->recv.empty()) {
      if (auto ec = ReadEnd(*st)) co_return ec;
      st->starved = true;
      const bool woke = co_await st->readable.Wait();
      if (!woke) co_return std::make_error_code(std::errc::operation_canceled);
    }
    auto front = st->recv.TakeFront();
    const size_t n = front.second.size();
    blocks_.Lend(front.first);
    b = buf::Buffer::AsShared(front.second, std::move(front.first));
    Consumed(st, n);
    co_return std::error_code{};
  }

  // n bytes left the stream's queue for its reader: the windows get the
  // room back.
  void Consumed(const StatePtr& st, size_t n) {
    unconsumed_ -= std::min(unconsumed_, n);
    if (!dead_ && !st->closed) {
      nghttp2_session_consume(h2_, st->id, n);
      TuneWindow(st, n);
      ReturnConnectionRoom();
      if (nghttp2_session_want_write(h2_)) write_ready_.Notify();
    } else if (!dead_) {
      // Delivered to a stream closed meanwhile: the connection's window
      // still gets the room back.
      nghttp2_session_consume_connection(h2_, n);
      ReturnConnectionRoom();
      write_ready_.Notify();
    }
  }

  // nghttp2 gives the connection's window back once half of it has been
  // consumed. Stalled streams may hold more than half of it unread, and
  // then that point never comes and every stream of the connection stops:
  // so the consumed bytes go back once they are half of the room the
  // unread ones leave.
  void ReturnConnectionRoom() {
    const int64_t window = nghttp2_session_get_effective_local_window_size(h2_);
    const int64_t received = nghttp2_session_get_effective_recv_data_length(h2_);
    const int64_t unread = static_cast<int64_t>(unconsumed_);
    const int64_t consumed = received - unread;
    if (consumed <= 0 || consumed < (window - unread) / 2) return;
    nghttp2_submit_window_update(h2_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(consumed));
  }

  asio::awaitable<net::IoResult> StreamWrite(StatePtr st, std::span<const uint8_t> b) {
    // A server's body without a head of its own answers 200.
    if (!client_ && !st->responded && !b.empty()) StreamRespond(st, 200, {});
    size_t done = 0;
    while (done < b.size()) {
      if (dead_) co_return net::IoResult{done, DeadCode()};
      if (st->reset) co_return net::IoResult{done, std::make_error_code(std::errc::connection_reset)};
      if (st->local_fin || st->closed) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      // Buffers handed over before go first.
      if (st->OwnedPending()) {
        bool woke = co_await st->writable.Wait();
        if (!woke) co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      // A few bytes queued ahead (a framing header written just before)
      // go first in the same frame: the payload is still cut from here.
      if (st->send.size() < kDirectWrite && b.size() - done >= kDirectWrite) {
        st->wdirect = b.subspan(done);
        st->wsent = 0;
        Resume(st);
        bool woke = co_await st->writable.Wait();
        if (!woke) st->wdirect = {};  // nothing more is cut from it
        // A batch may still be reading the buffer: not even a cancelled
        // writer returns before that write has ended.
        while (st->winflight > 0) {
          if (!woke) co_await asio::this_coro::reset_cancellation_state();
          const bool again = co_await st->writable.Wait();
          woke = woke && again;
          if (!woke) st->wdirect = {};
        }
        done += st->wsent;
        st->wdirect = {};
        if (!woke) co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      // Queued is no more than the peer's window takes now (a stalled
      // stream holds little here) and, for the session, kWriteQueue.
      int32_t win = st->id > 0 ? nghttp2_session_get_stream_remote_window_size(h2_, st->id) : -1;
      size_t limit = win < 0 ? kSendBuffer : std::clamp<size_t>(static_cast<size_t>(win), kMinQueue, kSendBuffer);
      if (st->send.size() >= limit) {
        bool woke = co_await st->writable.Wait();
        if (!woke) {
          co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        }
        continue;
      }
      if (send_queued_ >= kWriteQueue) {
        ++writers_waiting_;
        bool ok = co_await drained_.Wait();
        --writers_waiting_;
        if (!ok) co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      size_t n = std::min(b.size() - done, limit - st->send.size());
      st->send.Append(pool_, b.subspan(done, n));
      send_queued_ += n;
      done += n;
      Resume(st);
    }
    co_return net::IoResult{done, {}};
  }

  // A managed buffer of kOwnedMin bytes or more is kept as it is, its
  // frames cut from it, and the writer goes on at once (reading the next
  // one while this goes out), behind the buffers handed over before.
  // Other buffers, and any once the session holds kMaxOwned bytes of
  // them, are written as by Write.
  asio::awaitable<std::error_code> StreamWriteBuffer(StatePtr st, buf::Buffer b) {
    if (!b.IsManaged() || b.Len() < kOwnedMin || *owned_ >= kMaxOwned) {
      const auto bytes = b.Bytes();
      auto r = co_await StreamWrite(std::move(st), bytes);
      co_return r.ec;
    }
    if (!client_ && !st->responded) StreamRespond(st, 200, {});
    std::error_code ec;
    for (;;) {
      if (dead_) {
        ec = DeadCode();
      } else if (st->reset) {
        ec = std::make_error_code(std::errc::connection_reset);
      } else if (st->local_fin || st->closed) {
        ec = make_error_code(NetErrc::closed_pipe);
      }
      if (ec) co_return ec;
      // Not beside a writer whose own buffer is being cut.
      if (st->OwnedPending() || (st->wdirect.empty() && st->winflight == 0)) break;
      bool woke = co_await st->writable.Wait();
      if (!woke) co_return std::make_error_code(std::errc::operation_canceled);
    }
    *owned_ += b.Len();
    auto owned = std::shared_ptr<const buf::Buffer>(new buf::Buffer(std::move(b)),
                                                    [count = owned_](const buf::Buffer* p) {
                                                      *count -= p->Len();
                                                      delete p;
                                                    });
    st->wq_bytes += owned->Len();
    st->wq.push_back(std::move(owned));
    Resume(st);
    co_return ec;
  }

  // One result object, returned on every path: g++ 12 miscompiles this
  // coroutine when its co_returns convert different types.
  asio::awaitable<Result<ResponseHead>> StreamResponse(StatePtr st) {
    Result<ResponseHead> out = Error::New("http2: stream ended before the response");
    for (;;) {
      if (st->head_done) {
        out = st->resp;
        break;
      }
      if (st->reset) {
        out = Error::New("http2: stream reset before the response");
        break;
      }
      if (st->remote_fin || st->closed) break;
      if (dead_) {
        out = err_;
        break;
      }
      bool woke = co_await st->head.Wait();
      if (!woke) {
        out = Error(std::make_error_code(std::errc::operation_canceled));
        break;
      }
    }
    co_return out;
  }

  void StreamRespond(const StatePtr& st, int status, const Headers& headers) {
    if (client_ || st->responded || dead_ || st->closed || st->reset) return;
    st->responded = true;
    auto block = httphead::OutBlock::Response(httphead::Version::h2, status, headers);
    auto nv = block.As<nghttp2_nv>();
    nghttp2_data_provider prd{};
    prd.read_callback = ReadSource;
    nghttp2_submit_response(h2_, st->id, nv.data(), nv.size(), &prd);
    write_ready_.Notify();
  }

  void StreamCloseWrite(const StatePtr& st) {
    if (st->local_fin || st->closed || dead_) return;
    if (!client_ && !st->responded) StreamRespond(st, 200, {});
    st->local_fin = true;
    Resume(st);
  }

  // What was written still goes out, then the end. Before the peer has
  // finished, a reset follows it so the peer stops sending: a client's
  // cancels (at once when nothing is left to send); a server's comes after
  // the complete response with NO_ERROR, so proxies in between keep the
  // response (RFC 9113 8.1).
  //
  // A client that has read all that arrived ends its side with END_STREAM
  // instead and resets only when the peer does not end the stream within
  // closeGrace or goes on sending: servers count the resets they receive
  // (a guard against rapid reset) and end a connection that closes many
  // tunnels a second by resets.
  void StreamClose(const StatePtr& st) {
    if (st->closed) return;
    if (dead_ || st->reset || !Find(st->id)) {
      Forget(st);
      return;
    }
    if (!client_ && !st->responded) StreamRespond(st, 200, {});
    const bool unread = st->Unread();
    DropUnread(st);
    st->closed = true;
    st->readable.Notify();
    st->head.Notify();
    if (!st->remote_fin && client_ && !unread) {
      st->lingering = true;
      num_streams_.fetch_sub(1, std::memory_order_relaxed);
      if (st->fin_sent) {
        Linger(st);
      } else {
        st->linger_after_send = true;
      }
    } else if (!st->remote_fin) {
      if (CloseCancels() && st->Pending() == 0) {
        SubmitReset(st->id, NGHTTP2_CANCEL);
        write_ready_.Notify();
        Forget(st);
        return;
      }
      st->reset_after_send = true;
    }
    if (!st->local_fin) {
      st->local_fin = true;
      Resume(st);
    }
  }

  // Resets at once with code; what is queued either way is dropped.
  void StreamReset(const StatePtr& st, uint32_t code) {
    if (st->closed) return;
    if (!dead_ && !st->reset && Find(st->id)) {
      SubmitReset(st->id, code);
      write_ready_.Notify();
    }
    st->reset = true;
    st->reset_code.store(code);
    Forget(st);
  }

  void Fail(Error e) {
    if (dead_) return;
    linger_.clear();
    linger_timer_.cancel();
    dead_ = true;
    available_.store(false, std::memory_order_release);
    if (!e) e = Error::New("http2: connection closed");
    {
      std::lock_guard lk(err_mu_);
      err_ = e;
    }
    conn_->Close();
    for (auto& [id, st] : streams_) {
      st->readable.Notify();
      st->writable.Notify();
      st->head.Notify();
    }
    streams_.clear();
    grown_ = 0;
    num_streams_.store(0, std::memory_order_relaxed);
    write_ready_.Notify();
    drained_.Notify();
    done_.Notify();
    ping_timer_.cancel();
  }

 private:
  std::error_code DeadCode() const { return ErrorCode(err_); }
  bool CloseCancels() const { return client_ || settings_.tunnel; }

  // A session that moved nothing since the last look gives its buffers
  // back; they grow again with the next burst.
  void ReleaseIfIdle() {
    if (moved_ == 0) {
      pool_.Release();
      blocks_.Release();
      if (writer_idle_) out_.Release();
    }
    moved_ = 0;
  }

  void Add(const StatePtr& st) {
    if (settings_.maxStreamWindow > settings_.streamWindow) st->window = settings_.streamWindow;
    streams_.emplace(st->id, st);
    num_streams_.fetch_add(1, std::memory_order_relaxed);
  }

  // Every half window taken (about when nghttp2 tells the peer): a reader
  // that waited for data meanwhile keeps up, so the window is what holds
  // the stream back and it doubles, to an equal share of the session's
  // growth (no stream runs ahead of the others on a larger window) and
  // while the growth of all stays within windowGrowth. A grown window is
  // kept until the stream ends: nghttp2 takes a smaller one back from the
  // room it gives on later growth, which can leave the peer less room than
  // the next update waits for.
  void TuneWindow(const StatePtr& st, size_t n) {
    if (!st->window || st->remote_fin) return;
    st->since_tune += n;
    if (st->since_tune < static_cast<size_t>(st->window) / 2) return;
    st->since_tune = 0;
    const int64_t base = settings_.streamWindow;
    const int64_t share = settings_.windowGrowth / static_cast<int64_t>(std::max<size_t>(streams_.size(), 1));
    const int64_t limit = std::min<int64_t>(settings_.maxStreamWindow, base + share);
    int64_t next = st->window;
    if (st->starved && next < limit) {
      next += std::max<int64_t>(0, std::min({next, limit - next, int64_t{settings_.windowGrowth} - grown_}));
    }
    st->starved = false;
    if (next == st->window) return;
    grown_ += next - st->window;
    st->window = static_cast<int32_t>(next);
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, st->id, st->window);
  }
  // A lingering stream no longer counts as in flight.
  void Erase(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (!it->second->lingering) num_streams_.fetch_sub(1, std::memory_order_relaxed);
    // Its growth goes back to the session.
    if (it->second->window) grown_ -= it->second->window - settings_.streamWindow;
    streams_.erase(it);
    if (streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
  }

  // Our END_STREAM is out: the peer has closeGrace to end the stream.
  void Linger(const StatePtr& st) {
    st->linger_after_send = false;
    linger_.emplace_back(std::chrono::steady_clock::now() + settings_.closeGrace, st);
    if (linger_.size() == 1) ArmLinger();
  }
  void ArmLinger() {
    linger_timer_.expires_at(linger_.front().first);
    linger_timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) s->LingerDue();
    });
  }
  // Streams whose grace is over are reset as the reset budget allows; the
  // rest wait for it in order (or for the peer's end).
  void LingerDue() {
    if (dead_) return;
    const auto now = std::chrono::steady_clock::now();
    while (!linger_.empty() && linger_.front().first <= now) {
      if (Find(linger_.front().second->id) != linger_.front().second) {
        linger_.pop_front();
        continue;
      }
      if (ResetTokens(now) < 1) {
        const auto wait = std::chrono::duration<double>((1 - reset_tokens_) / kResetRate);
        linger_.front().first = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
        break;
      }
      auto st = std::move(linger_.front().second);
      linger_.pop_front();
      CancelLingering(st);
    }
    if (!linger_.empty()) ArmLinger();
  }
  // The budget of our resets, below nghttp2's guard (1000, then 33 a
  // second) so that no server ends the connection for them.
  double ResetTokens(std::chrono::steady_clock::time_point now) {
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + kResetRate * std::chrono::duration<double>(now - reset_at_).count());
    reset_at_ = now;
    return reset_tokens_;
  }
  // A client's every reset takes from the budget.
  void SubmitReset(int32_t id, uint32_t code) {
    if (client_) {
      ResetTokens(std::chrono::steady_clock::now());
      reset_tokens_ -= 1;
    }
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, code);
  }
  void CancelLingering(const StatePtr& st) {
    SubmitReset(st->id, NGHTTP2_CANCEL);
    write_ready_.Notify();
    Forget(st);
  }

  void Sent(size_t n) {
    send_queued_ -= n;
    if (writers_waiting_ && send_queued_ < kWriteQueue) drained_.Notify();
  }

  void Resume(const StatePtr& st) {
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(h2_, st->id);
    }
    write_ready_.Notify();
  }

  // Unread bytes still hold room in the connection's window: give it back.
  void DropUnread(const StatePtr& st) {
    unconsumed_ -= std::min(unconsumed_, st->recv.size());
    if (!dead_ && st->Unread()) {
      nghttp2_session_consume_connection(h2_, st->recv.size());
      ReturnConnectionRoom();
      write_ready_.Notify();
    }
    st->recv.Clear(blocks_);
  }

  void Forget(const StatePtr& st) {
    DropUnread(st);
    st->closed = true;
    st->local_fin = true;
    Sent(st->send.size());
    st->send.Clear(pool_);
    // Handed-over buffers' unsent rest goes (a batch being written keeps
    // what it reads).
    if (st->wcur) st->wdirect = {};
    st->wcur.reset();
    st->wq.clear();
    st->wq_bytes = 0;
    Erase(st->id);
    st->readable.Notify();
    st->writable.Notify();
    st->head.Notify();
  }

  StatePtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // DATA frames are written by OnSendData straight from the stream's
  // queue into the write buffer, with no copy inside nghttp2.
  static ssize_t ReadSource(nghttp2_session*, int32_t id, uint8_t*, size_t len, uint32_t* flags, nghttp2_data_source*,
                            void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t avail = st->Pending();
    size_t n = std::min(len, avail);
    if (n == avail && st->local_fin) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (n) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  // DATA frames as large as the peer takes (nghttp2 stops at 16 KiB
  // otherwise); the windows still bound them.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t max_frame, void*) {
    return static_cast<ssize_t>(max_frame);
  }

  static int OnSendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t len, nghttp2_data_source*,
                        void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    auto st = self->Find(f->hd.stream_id);
    if (!st || st->Pending() < len) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self->moved_ += len;
    auto& out = self->out_;
    out.Append(framehd, 9);
    size_t pad = f->data.padlen;
    if (pad > 0) *out.Grow(1) = static_cast<uint8_t>(pad - 1);
    const size_t queued = std::min(len, st->send.size());
    if (queued) st->send.Read(self->pool_, std::span(out.Grow(queued), queued));
    // The writers' bytes stay where they are: the batch's gather write
    // takes them from their buffers; a writer waits for that, a buffer
    // handed over is held by the batch.
    for (size_t direct = len - queued; direct > 0;) {
      if (st->wdirect.empty()) {
        st->wcur = std::move(st->wq.front());
        st->wq.pop_front();
        st->wq_bytes -= st->wcur->Len();
        st->wdirect = st->wcur->Bytes();
      }
      const size_t k = std::min(direct, st->wdirect.size());
      self->segs_.push_back({out.size(), st->wdirect.first(k), st, st->wcur});
      self->seg_bytes_ += k;
      if (!st->wcur) st->winflight += k;
      st->wdirect = st->wdirect.subspan(k);
      direct -= k;
      if (st->wcur && st->wdirect.empty()) st->wcur.reset();
    }
    if (pad > 1) std::memset(out.Grow(pad - 1), 0, pad - 1);
    if (queued) {
      self->Sent(queued);
      st->writable.Notify();
    }
    // A full batch goes out before the next frame is cut: nghttp2 returns
    // here and resumes with the next stream on its next call (deferring
    // each stream that is left would cost a resume per stream and batch).
    return self->out_.size() + self->seg_bytes_ >= kBatch ? NGHTTP2_ERR_PAUSE : 0;
  }

  // The batch as parts in order: the write buffer's bytes with each
  // writer's payload at its place.
  void Gather() {
    parts_.clear();
    const auto out = out_.Bytes();
    size_t at = 0;
    for (const Seg& g : segs_) {
      if (g.at > at) parts_.push_back(out.subspan(at, g.at - at));
      parts_.push_back(g.bytes);
      at = g.at;
    }
    if (at < out.size()) parts_.push_back(out.subspan(at));
  }

  // The batch's write has ended: its writers may go on (and count what
  // the connection took).
  void Written(bool ok) {
    for (Seg& g : segs_) {
      auto& st = *g.st;
      if (!g.owner) {
        st.winflight -= g.bytes.size();
        if (ok) st.wsent += g.bytes.size();
        if (st.winflight > 0) continue;
      }
      st.writable.Notify();
    }
    segs_.clear();
    seg_bytes_ = 0;
    parts_.clear();
  }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    self->out_.Append(data, len);
    return static_cast<ssize_t>(len);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    if (self->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<StreamState>(self->ex_);
    st->id = f->hd.stream_id;
    httphead::StartRequest(st->req);
    self->Add(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    auto st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (self->client_) {
      if (st->head_done) return 0;  // trailers
      httphead::TakeResponseField(st->resp, n, v);
      return 0;
    }
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    httphead::TakeRequestField(httphead::Version::h2, st->req, n, v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    if (f->hd.type == NGHTTP2_GOAWAY) self->available_.store(false, std::memory_order_release);
    if (f->hd.type == NGHTTP2_PING) self->ping_outstanding_ = false;
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      self->peer_window_.store(nghttp2_session_get_remote_settings(self->h2_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
                               std::memory_order_relaxed);
    }
    auto st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_WINDOW_UPDATE) st->writable.Notify();
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (self->client_ && !st->head_done) {
        if (st->resp.status >= 100 && st->resp.status < 200) {
          st->resp = {};  // an interim head
        } else {
          st->head_done = true;
          st->head.Notify();
          // A tunnel that was not opened: its reads and writes fail.
          if (self->settings_.tunnel && st->resp.status != 200) self->StreamReset(st, NGHTTP2_REFUSED_STREAM);
        }
      } else if (!self->client_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remote_fin = true;
        self->Serve(st);
      }
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->remote_fin = true;
      st->readable.Notify();
      st->head.Notify();
    }
    return 0;
  }

  void Serve(const StatePtr& st) {
    if (receiver_) {
      receiver_(std::make_shared<Stream>(shared_from_this(), st));
      return;
    }
    if (!handler_) {
      StreamRespond(st, 404, {});
      StreamCloseWrite(st);
      return;
    }
    auto stream = std::make_shared<Stream>(shared_from_this(), st);
    asio::co_spawn(
        ex_,
        [h = handler_, stream]() -> asio::awaitable<void> {
          co_await h(stream);
          stream->Close();
        },
        asio::detached);
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    self->moved_ += len;
    auto st = self->Find(id);
    if (!st || st->closed) {
      // Nobody reads these: their bytes still count against the windows.
      nghttp2_session_consume(self->h2_, id, len);
      if (st && st->lingering && (st->discarded += len) > kLingerDiscard) self->CancelLingering(st);
      return 0;
    }
    self->unconsumed_ += len;
    // Every frame that arrives before the reader runs fills its buffer
    // further, as long as nothing had to be queued.
    if (!st->rdirect.empty() && st->recv.empty()) {
      const size_t n = std::min(len, st->rdirect.size());
      std::memcpy(st->rdirect.data(), data, n);
      st->rdirect_n += n;
      st->rdirect = st->rdirect.subspan(n);
      data += n;
      len -= n;
    }
    st->readable.Notify();
    if (!len) return 0;
    // The rest waits for its reader where it lies, in the read buffer,
    // unless it is small or too many buffers are held already.
    const auto& rb = self->rbuf_;
    const bool inside = rb && data >= rb->d.data() && data + len <= rb->d.data() + rb->d.size();
    if (inside && len >= kRefMin && self->blocks_.Pinned(kMaxPinned) < kMaxPinned) {
      st->recv.AppendRef(rb, std::span(data, len));
    } else {
      st->recv.AppendCopy(self->blocks_, std::span(data, len));
    }
    self->queued_ = true;
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    st->fin_sent = true;
    if (st->linger_after_send) self->Linger(st);
    if (!st->reset_after_send) return 0;
    self->SubmitReset(st->id, self->CloseCancels() ? NGHTTP2_CANCEL : NGHTTP2_NO_ERROR);
    self->Forget(st);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    if (code != NGHTTP2_NO_ERROR) {
      st->reset = true;
      st->reset_code.store(code);
    }
    st->remote_fin = true;
    self->Erase(id);
    st->readable.Notify();
    st->writable.Notify();
    st->head.Notify();
    return 0;
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<SessionImpl> s) {
    for (;;) {
      if (s->dead_) co_return;
      s->out_.clear();
      int rv = nghttp2_session_send(s->h2_);
      if (rv != 0) {
        s->Written(false);
        s->Fail(Error::Format("http2: {}", nghttp2_strerror(rv)));
        co_return;
      }
      if (s->out_.empty() && s->segs_.empty()) {
        if (!nghttp2_session_want_read(s->h2_) && !nghttp2_session_want_write(s->h2_)) {
          s->Fail(Error::New("http2: connection closed"));
          co_return;
        }
        s->writer_idle_ = true;
        co_await s->write_ready_.Wait();
        s->writer_idle_ = false;
        continue;
      }
      net::IoResult r;
      if (s->segs_.empty()) {
        r = co_await s->conn_->Write(s->out_.Bytes());
      } else {
        s->Gather();
        r = co_await s->conn_->WriteV(s->parts_);
      }
      s->Written(!r.ec);
      if (r.ec) {
        s->Fail(Error::Wrap("http2: write", Error(r.ec)));
        co_return;
      }
    }
  }

  // Each read goes into a buffer of the session's pool; one that stream
  // queues still hold DATA of is left to them and the next read takes
  // another (nghttp2 keeps no part of its input).
  static asio::awaitable<void> ReadLoop(std::shared_ptr<SessionImpl> s) {
    s->rbuf_ = s->blocks_.Take(kReadBuffer);
    for (;;) {
      if (s->rbuf_.use_count() > 1) {
        s->blocks_.Pin(s->rbuf_);
        s->blocks_.Give(std::move(s->rbuf_));
        s->rbuf_ = s->blocks_.Take(kReadBuffer);
      }
      auto r = co_await s->conn_->Read(s->rbuf_->d);
      if (s->dead_) co_return;
      if (r.ec) {
        s->Fail(IsEOFCode(r.ec) ? Error::New("http2: connection closed by the peer")
                                : Error::Wrap("http2: read", Error(r.ec)));
        co_return;
      }
      s->last_recv_ = std::chrono::steady_clock::now();
      ssize_t n = nghttp2_session_mem_recv(s->h2_, s->rbuf_->d.data(), r.n);
      if (n < 0) {
        s->Fail(Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (s->dead_) co_return;
      if (nghttp2_session_want_write(s->h2_)) s->write_ready_.Notify();
      if (!nghttp2_session_want_read(s->h2_) && !nghttp2_session_want_write(s->h2_)) {
        s->Fail(Error::New("http2: connection closed by the peer"));
        co_return;
      }
      if (s->queued_ && s->blocks_.Pinned(kMaxPinned) >= kYieldPinned) {
        // Readers that were not waiting take their bytes before more come
        // in, well before the held read buffers reach kMaxPinned (past it
        // DATA is copied). Until then the loop reads on while the socket
        // has bytes: each reader then finds all of its stream's DATA of
        // several reads queued and passes it on at once, where a yield
        // after every read woke it (and its relay's reader) per read.
        s->queued_ = false;
        co_await asio::post(s->ex_, asio::use_awaitable);
        if (s->dead_) co_return;
      }
    }
  }

  static asio::awaitable<void> PingLoop(std::shared_ptr<SessionImpl> s) {
    const auto interval = s->settings_.pingInterval;
    while (!s->dead_) {
      boost::system::error_code ec;
      auto now = std::chrono::steady_clock::now();
      auto wait = s->ping_outstanding_ ? s->ping_sent_ + s->settings_.pingTimeout - now : s->last_recv_ + interval - now;
      s->ping_timer_.expires_after(std::max<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(1)));
      co_await s->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->dead_) co_return;
      s->ReleaseIfIdle();
      now = std::chrono::steady_clock::now();
      if (s->ping_outstanding_) {
        if (s->last_recv_ > s->ping_sent_) {
          s->ping_outstanding_ = false;
        } else if (now - s->ping_sent_ >= s->settings_.pingTimeout) {
          s->Fail(Error::New("http2: ping timed out"));
          co_return;
        }
        continue;
      }
      if (now - s->last_recv_ >= interval) {
        nghttp2_submit_ping(s->h2_, NGHTTP2_FLAG_NONE, nullptr);
        s->ping_outstanding_ = true;
        s->ping_sent_ = now;
        s->write_ready_.Notify();
      }
    }
  }

  // Ends the session once it has carried no stream for idleTimeout.
  static asio::awaitable<void> IdleLoop(std::shared_ptr<SessionImpl> s) {
    asio::steady_timer t(s->ex_);
    while (!s->dead_) {
      auto at = s->idle_since_ + s->settings_.idleTimeout;
      if (s->streams_.empty() && std::chrono::steady_clock::now() >= at) {
        s->Fail(Error::New("http2: idle connection closed"));
        co_return;
      }
      // With streams open the deadline is checked again a period later.
      t.expires_at(s->streams_.empty() ? at : std::chrono::steady_clock::now() + s->settings_.idleTimeout);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  Settings settings_;
  bool client_;
  Handler handler_;
  StreamReceiver receiver_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<int32_t, StatePtr> streams_;
  std::atomic<size_t> num_streams_{0};
  std::atomic<bool> available_{true};
  std::atomic<uint32_t> peer_window_{NGHTTP2_INITIAL_WINDOW_SIZE};
  OutBuf out_;
  // Writers' payloads in the batch, each at its offset in out_.
  struct Seg {
    size_t at;
    std::span<const uint8_t> bytes;
    StatePtr st;
    std::shared_ptr<const buf::Buffer> owner;  // a handed-over buffer
  };
  std::vector<Seg> segs_;
  size_t seg_bytes_ = 0;
  // Bytes of handed-over buffers alive (queued or in a batch); their
  // holders count down, and may outlive the session.
  std::shared_ptr<size_t> owned_ = std::make_shared<size_t>(0);
  std::vector<std::span<const uint8_t>> parts_;
  bool writer_idle_ = false;
  size_t moved_ = 0;  // DATA bytes sent and received since the last idle check
  bool queued_ = false;  // DATA went into a queue since the read loop last yielded
  detail::BlockPool blocks_;  // read buffers and the blocks of stream queues
  detail::BlockPtr rbuf_;     // the read loop's buffer
  int64_t grown_ = 0;  // receive windows' growth over streamWindow, all streams
  size_t unconsumed_ = 0;  // DATA bytes handed to streams and not yet taken by their readers
  size_t send_queued_ = 0;
  int writers_waiting_ = 0;
  detail::ChunkPool pool_;
  bool dead_ = false;
  mutable std::mutex err_mu_;
  Error err_;
  std::chrono::steady_clock::time_point last_recv_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ping_sent_{};
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  bool ping_outstanding_ = false;
  Notifier write_ready_, drained_, done_;
  asio::steady_timer ping_timer_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, StatePtr>> linger_;
  double reset_tokens_ = kResetBurst;
  std::chrono::steady_clock::time_point reset_at_ = std::chrono::steady_clock::now();
  asio::steady_timer linger_timer_;

  friend class veltrane::http2::Stream;
};

std::shared_ptr<Session> Session::Client(net::ConnPtr conn, Settings settings) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), settings, true, nullptr);
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::Server(net::ConnPtr conn, Settings settings, Handler handler) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), settings, false, std::move(handler));
  s->Start();
  return s;
}

std::shared_ptr<Session> Session::ServerStreams(net::ConnPtr conn, Settings settings, StreamReceiver receiver) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), settings, false, nullptr, std::move(receiver));
  s->Start();
  return s;
}

// --- Stream -----------------------------------------------------------------

namespace {
SessionImpl& Impl(const std::shared_ptr<Session>& s) { return static_cast<SessionImpl&>(*s); }
std::shared_ptr<SessionImpl> ImplPtr(const std::shared_ptr<Session>& s) { return std::static_pointer_cast<SessionImpl>(s); }

asio::awaitable<net::IoResult> ReadOn(std::shared_ptr<SessionImpl> s, StatePtr st, std::span<uint8_t> b) {
  co_return co_await s->StreamRead(std::move(st), b);
}
asio::awaitable<std::error_code> ReadBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st, buf::Buffer* b) {
  co_return co_await s->StreamReadBuffer(std::move(st), *b);
}
asio::awaitable<net::IoResult> WriteOn(std::shared_ptr<SessionImpl> s, StatePtr st, std::span<const uint8_t> b) {
  co_return co_await s->StreamWrite(std::move(st), b);
}
asio::awaitable<std::error_code> WriteBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st, buf::Buffer b) {
  co_return co_await s->StreamWriteBuffer(std::move(st), std::move(b));
}
asio::awaitable<Result<ResponseHead>> ResponseOn(std::shared_ptr<SessionImpl> s, StatePtr st) {
  co_return co_await s->StreamResponse(std::move(st));
}
}  // namespace

Stream::Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st) : s_(std::move(s)), st_(std::move(st)) {}
Stream::~Stream() {
  if (cancel_) cancel_->Stop();
  Close();
}

asio::any_io_executor Stream::GetExecutor() const { return s_->GetExecutor(); }

// Reads and writes from the session's own executor (a relay's, the usual
// case) run in place; others are posted to it.
asio::awaitable<net::IoResult> Stream::Read(std::span<uint8_t> b) {
  auto s = ImplPtr(s_);
  const auto cur = co_await asio::this_coro::executor;
  if (cur == s->GetExecutor()) {
    auto r = co_await s->StreamRead(st_, b);
    co_return r;
  }
  auto a = ReadOn(s, st_, b);
  auto r = co_await On(s->GetExecutor(), std::move(a));
  co_return r;
}

asio::awaitable<std::error_code> Stream::ReadBuffer(buf::Buffer& b) {
  // Only an empty buffer is replaced; bytes after others' go in as read.
  if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
  auto s = ImplPtr(s_);
  const auto cur = co_await asio::this_coro::executor;
  if (cur == s->GetExecutor()) {
    auto ec = co_await s->StreamReadBuffer(st_, b);
    co_return ec;
  }
  auto a = ReadBufferOn(s, st_, &b);
  auto ec = co_await On(s->GetExecutor(), std::move(a));
  co_return ec;
}

asio::awaitable<net::IoResult> Stream::Write(std::span<const uint8_t> b) {
  auto s = ImplPtr(s_);
  const auto cur = co_await asio::this_coro::executor;
  if (cur == s->GetExecutor()) {
    auto r = co_await s->StreamWrite(st_, b);
    co_return r;
  }
  auto a = WriteOn(s, st_, b);
  auto r = co_await On(s->GetExecutor(), std::move(a));
  co_return r;
}

asio::awaitable<std::error_code> Stream::WriteBuffer(buf::Buffer b) {
  auto s = ImplPtr(s_);
  const auto cur = co_await asio::this_coro::executor;
  if (cur == s->GetExecutor()) {
    auto ec = co_await s->StreamWriteBuffer(st_, std::move(b));
    co_return ec;
  }
  auto a = WriteBufferOn(s, st_, std::move(b));
  auto ec = co_await On(s->GetExecutor(), std::move(a));
  co_return ec;
}

asio::awaitable<Result<ResponseHead>> Stream::Response() {
  co_return co_await Impl(s_).Here(ResponseOn(ImplPtr(s_), st_));
}

const RequestHead& Stream::Request() const { return st_->req; }

uint32_t Stream::ResetCode() const { return st_->reset_code.load(); }

std::string ErrorCodeName(uint32_t code) { return nghttp2_http2_strerror(code); }

void Stream::Respond(int status, Headers headers) {
  auto s = ImplPtr(s_);
  asio::dispatch(s->GetExecutor(),
                 [s, st = st_, status, h = std::move(headers)] { s->StreamRespond(st, status, h); });
}

std::error_code Stream::Close() {
  auto s = ImplPtr(s_);
  asio::dispatch(s->GetExecutor(), [s, st = st_] { s->StreamClose(st); });
  return {};
}

void Stream::Reset(uint32_t code) {
  auto s = ImplPtr(s_);
  asio::dispatch(s->GetExecutor(), [s, st = st_, code] { s->StreamReset(st, code); });
}

std::error_code Stream::CloseWrite() {
  auto s = ImplPtr(s_);
  asio::dispatch(s->GetExecutor(), [s, st = st_] { s->StreamCloseWrite(st); });
  return {};
}

net::Address Stream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
net::Address Stream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }

// --- Transport --------------------------------------------------------------

Transport::Transport(DialFunc dial, Settings settings)
    : slot_({.dial = std::move(dial),
             .adopt = [settings](net::ConnPtr c) { return Session::Client(std::move(c), settings); },
             .drop = [](const net::ConnPtr& c) { c->Close(); },
             .closed = [] { return Error::New("http2: transport closed"); },
             .waitEndsWithCtx = true}) {}

Transport::~Transport() { Close(); }

asio::awaitable<Result<StreamPtr>> Transport::Open(Context::Ptr ctx, RequestHead req, bool body) {
  // A session can go away between the pick and the request: one more try.
  for (int attempt = 0;; attempt++) {
    auto s = co_await slot_.Get(ctx);
    if (!s) co_return s.error();
    httputils::NotifyConnObtained(ctx, (*s)->Conn()->LocalAddr(), (*s)->Conn()->RemoteAddr());
    auto st = co_await (*s)->Open(req, body);
    if (st && ctx->CanEnd()) {
      // Per-request cancellation: the end of ctx resets the stream.
      std::weak_ptr<Stream> weak = *st;
      (*st)->cancel_ = ctx->AfterFunc((*st)->GetExecutor(), [weak] {
        if (auto s = weak.lock()) s->Close();
      });
    }
    if (st || attempt > 0 || (*s)->Available()) co_return st;
  }
}

void Transport::CloseIdleConnections() { slot_.CloseIdle(); }

void Transport::CloseHttp2Connections() { slot_.CloseCurrent(); }

Error Transport::Close() {
  slot_.Close();
  return {};
}

SessionPtr Transport::Current() const { return slot_.Current(); }

uint32_t Transport::PeerStreamWindow() const {
  auto s = slot_.Current();
  return s ? s->PeerStreamWindow() : NGHTTP2_INITIAL_WINDOW_SIZE;
}

}  // namespace veltrane::http2
