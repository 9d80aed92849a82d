// h2mux: one HTTP/2 connection per session, one CONNECT stream per mux
// stream, HTTP/2's own flow control per stream (nghttp2).
#include "core/transport/mux/h2session.h"

#include "core/transport/mux/detail.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <unordered_map>

namespace veltrane::transport::mux {

namespace {

using asio::use_awaitable;

using detail::Notifier;
using detail::On;

constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnWindow = 16 << 20;
constexpr uint32_t kMaxFrame = 64 * 1024;
constexpr size_t kSendBuffer = 256 * 1024;
constexpr size_t kMinQueue = 16 * 1024;
// One write of the underlying connection takes about this much; the
// streams left out go on in the next.
constexpr size_t kBatch = 256 * 1024;
constexpr size_t kReadBuffer = 128 * 1024;

struct H2Stream {
  H2Stream(int32_t sid, const asio::any_io_executor& ex) : id(sid), readable(ex), writable(ex) {}
  int32_t id;
  detail::ByteQueue recv;
  detail::ByteQueue send;
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  bool closed = false;
  bool deferred = false;
  bool reset_after_send = false;  // closed early: RST once the written bytes are out
  Notifier readable;
  Notifier writable;
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

class H2SessionImpl;

class H2StreamConn final : public net::Conn {
 public:
  H2StreamConn(std::shared_ptr<H2SessionImpl> s, H2StreamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  ~H2StreamConn() override { Close(); }
  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<H2SessionImpl> s_;
  H2StreamPtr st_;
};


class H2SessionImpl final : public Session, public std::enable_shared_from_this<H2SessionImpl> {
 public:
  H2SessionImpl(net::ConnPtr conn, const SessionConfig& cfg, bool client, bool padding)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        cfg_(cfg),
        client_(client),
        padding_(padding),
        pw_(cfg.pad ? *cfg.pad : PadSource::Random()),
        write_ready_(ex_),
        drained_(ex_),
        accept_ready_(ex_),
        keep_alive_(ex_) {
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
    // Frames of up to 64 KiB from the peer: a quarter of the frames (and
    // callbacks) the default 16 KiB takes for the same bytes.
    nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                  {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4096},
                                  {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, s, 3);
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  }
  ~H2SessionImpl() override { nghttp2_session_del(h2_); }

  void Start(std::vector<uint8_t> preface) {
    preface_ = std::move(preface);
    auto self = shared_from_this();
    asio::co_spawn(ex_, WriteLoop(self), asio::detached);
    asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    asio::co_spawn(ex_, KeepAliveLoop(self), asio::detached);
  }

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, OpenOn(self));
    co_return co_await OpenOn(self);
  }

  static asio::awaitable<Result<net::ConnPtr>> OpenOn(std::shared_ptr<H2SessionImpl> s) {
    if (s->dead_) co_return s->err_;
    static const char kMethod[] = ":method", kConnect[] = "CONNECT", kAuth[] = ":authority", kHost[] = "127.0.0.1:0";
    nghttp2_nv nv[] = {
        {(uint8_t*)kMethod, (uint8_t*)kConnect, sizeof kMethod - 1, sizeof kConnect - 1, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)kAuth, (uint8_t*)kHost, sizeof kAuth - 1, sizeof kHost - 1, NGHTTP2_NV_FLAG_NONE},
    };
    auto st = std::make_shared<H2Stream>(0, s->ex_);
    nghttp2_data_provider prd{};
    prd.read_callback = ReadSource;
    int32_t id = nghttp2_submit_request(s->h2_, nullptr, nv, 2, &prd, st.get());
    if (id < 0) co_return Error::Format("h2mux: open stream: {}", nghttp2_strerror(id));
    st->id = id;
    s->streams_.emplace(id, st);
    s->num_streams_.fetch_add(1, std::memory_order_relaxed);
    s->write_ready_.Notify();
    co_return net::ConnPtr(std::make_shared<H2StreamConn>(s, st));
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, AcceptOn(self));
    co_return co_await AcceptOn(self);
  }

  static asio::awaitable<Result<net::ConnPtr>> AcceptOn(std::shared_ptr<H2SessionImpl> s) {
    while (s->accepted_.empty()) {
      if (s->dead_) co_return s->err_;
      const bool ok = co_await s->accept_ready_.Wait();
      if (!ok) {
        co_return Result<net::ConnPtr>(std::make_error_code(std::errc::operation_canceled));
      }
    }
    auto st = s->accepted_.front();
    s->accepted_.pop_front();
    co_return net::ConnPtr(std::make_shared<H2StreamConn>(s, st));
  }

  size_t NumStreams() const override { return num_streams_.load(std::memory_order_relaxed); }
  bool IsClosed() const override { return closed_flag_.load(std::memory_order_acquire); }
  Error Err() const override {
    std::lock_guard lk(err_mu_);
    return err_;
  }
  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->Fail(Error::New("mux: session closed")); });
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  net::ConnPtr Underlying() const { return conn_; }

  asio::awaitable<net::IoResult> StreamRead(H2StreamPtr st, std::span<uint8_t> b) {
    if (b.empty()) co_return net::IoResult{};
    while (st->recv.empty()) {
      if (st->reset) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
      if (st->remote_fin) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (dead_ || st->closed) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
      const bool ok = co_await st->readable.Wait();
      if (!ok) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
    size_t n = st->recv.Read(pool_, b);
    if (!dead_ && !st->closed) {
      nghttp2_session_consume(h2_, st->id, n);
      // Only when a window update is due.
      if (nghttp2_session_want_write(h2_)) write_ready_.Notify();
    }
    co_return net::IoResult{n, {}};
  }

  asio::awaitable<net::IoResult> StreamWrite(H2StreamPtr st, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (dead_) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      if (st->reset) co_return net::IoResult{done, std::make_error_code(std::errc::connection_reset)};
      if (st->local_fin || st->closed) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      // Queued is no more than the peer's window takes now (a stalled
      // stream holds little here) and, for the session, write_queue.
      int32_t win = nghttp2_session_get_stream_remote_window_size(h2_, st->id);
      size_t limit = win < 0 ? kSendBuffer : std::clamp<size_t>(static_cast<size_t>(win), kMinQueue, kSendBuffer);
      if (st->send.size() >= limit) {
        const bool ok = co_await st->writable.Wait();
        if (!ok) {
          co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        }
        continue;
      }
      if (send_queued_ >= cfg_.write_queue) {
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

  void StreamCloseWrite(const H2StreamPtr& st) {
    if (st->local_fin || st->closed || dead_) return;
    st->local_fin = true;
    Resume(st);
  }

  // What was written still goes out, then the end. Before the peer has
  // finished, a reset follows it so the peer stops sending; with nothing
  // left to send it goes at once.
  void StreamClose(const H2StreamPtr& st) {
    if (st->closed) return;
    if (dead_ || st->reset) {
      Forget(st);
      return;
    }
    DropUnread(st);
    st->closed = true;
    if (!st->remote_fin) {
      if (st->send.empty()) {
        nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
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

 private:
  void Sent(size_t n) {
    send_queued_ -= n;
    if (writers_waiting_ && send_queued_ < cfg_.write_queue) drained_.Notify();
  }

  void Resume(const H2StreamPtr& st) {
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(h2_, st->id);
    }
    write_ready_.Notify();
  }

  // Unread bytes still hold room in the connection's window: give it back.
  void DropUnread(const H2StreamPtr& st) {
    if (!dead_ && !st->recv.empty()) {
      nghttp2_session_consume_connection(h2_, st->recv.size());
      write_ready_.Notify();
    }
    st->recv.Clear(pool_);
  }

  void Forget(const H2StreamPtr& st) {
    DropUnread(st);
    st->closed = true;
    st->local_fin = true;
    Sent(st->send.size());
    st->send.Clear(pool_);
    if (streams_.erase(st->id)) num_streams_.fetch_sub(1, std::memory_order_relaxed);
    st->readable.Notify();
    st->writable.Notify();
  }

  H2StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // DATA frames are written by OnSendData straight from the stream's
  // queue into the write buffer, with no copy inside nghttp2.
  static ssize_t ReadSource(nghttp2_session*, int32_t id, uint8_t*, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (self->out_.size() >= kBatch && !st->send.empty()) {
      st->deferred = true;
      self->batch_deferred_.push_back(st);
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(len, st->send.size());
    if (n == st->send.size() && st->local_fin) {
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

  static int OnSendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t len,
                        nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(f->hd.stream_id);
    // The frame was made from this stream's queue just now.
    if (!st || st->send.size() < len) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& out = self->out_;
    out.insert(out.end(), framehd, framehd + 9);
    size_t pad = f->data.padlen;
    if (pad > 0) out.push_back(static_cast<uint8_t>(pad - 1));
    size_t at = out.size();
    out.resize(at + len);
    st->send.Read(self->pool_, std::span(out).subspan(at, len));
    if (pad > 1) out.resize(out.size() + pad - 1, 0);
    self->Sent(len);
    st->writable.Notify();
    return 0;
  }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    self->out_.insert(self->out_.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    if (self->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(f->hd.stream_id, self->ex_);
    self->streams_.emplace(st->id, st);
    self->num_streams_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (self->client_ && n == ":status" && v != "200") {
      if (auto st = self->Find(f->hd.stream_id)) st->reset = true;
      nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    }
    if (!self->client_ && n == ":method" && v != "CONNECT") {
      nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_WINDOW_UPDATE) st->writable.Notify();
    if (!self->client_ && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      static const char kStatus[] = ":status", k200[] = "200";
      nghttp2_nv nv[] = {{(uint8_t*)kStatus, (uint8_t*)k200, sizeof kStatus - 1, sizeof k200 - 1, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider prd{};
      prd.read_callback = ReadSource;
      nghttp2_submit_response(self->h2_, st->id, nv, 1, &prd);
      self->accepted_.push_back(st);
      self->accept_ready_.Notify();
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->remote_fin = true;
      st->readable.Notify();
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) {
      // A stream already gone: its bytes still count against the windows.
      nghttp2_session_consume(self->h2_, id, len);
      return 0;
    }
    if (st->closed) {
      // Closed by us, its last bytes still going out: nobody reads these.
      nghttp2_session_consume(self->h2_, id, len);
      return 0;
    }
    st->recv.Append(self->pool_, std::span(data, len));
    st->readable.Notify();
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    if (f->hd.type != NGHTTP2_DATA || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto st = self->Find(f->hd.stream_id);
    if (!st || !st->reset_after_send) return 0;
    nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    self->Forget(st);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    if (code != NGHTTP2_NO_ERROR) st->reset = true;
    st->remote_fin = true;
    if (self->streams_.erase(id)) self->num_streams_.fetch_sub(1, std::memory_order_relaxed);
    st->readable.Notify();
    st->writable.Notify();
    return 0;
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<H2SessionImpl> s) {
    auto ec = co_await detail::WritePreface(*s->conn_, s->preface_);
    if (ec) {
      s->Fail(Error::Wrap("mux: write", Error(ec)));
      co_return;
    }
    std::vector<uint8_t> padded;
    for (;;) {
      if (s->dead_) co_return;
      s->out_.clear();
      // Fills out_ through OnSend and OnSendData, about kBatch at most.
      int rv = nghttp2_session_send(s->h2_);
      if (rv != 0) {
        s->Fail(Error::Format("h2mux: {}", nghttp2_strerror(rv)));
        co_return;
      }
      for (auto& st : s->batch_deferred_) s->Resume(st);
      s->batch_deferred_.clear();
      if (s->out_.empty()) {
        s->writer_idle_ = true;
        co_await s->write_ready_.Wait();
        s->writer_idle_ = false;
        continue;
      }
      std::span<const uint8_t> b = s->out_;
      if (s->padding_ && s->pw_.Active()) {
        // One record per write.
        padded.clear();
        s->pw_.Append(padded, s->out_);
        b = padded;
      }
      s->moved_ += s->out_.size();
      auto r = co_await s->conn_->Write(b);
      if (r.ec) {
        s->Fail(Error::Wrap("mux: write", Error(r.ec)));
        co_return;
      }
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2SessionImpl> s) {
    Error e = co_await s->ReadBytes();
    s->Fail(e);
  }

  asio::awaitable<Error> ReadBytes() {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> in(kReadBuffer);
    PaddingReader pr(padding_);
    for (;;) {
      std::span<const uint8_t> got;
      if (!pr.Active()) {
        // nghttp2 keeps what it needs of a partial frame: the buffer is
        // reused whole each time.
        auto r = co_await conn_->Read(in);
        if (r.ec) co_return ReadErr(r.ec);
        got = std::span(in).first(r.n);
      } else {
        size_t have = raw.size();
        raw.resize(have + kReadBuffer);
        auto r = co_await conn_->Read(std::span(raw).subspan(have));
        raw.resize(have + r.n);
        if (r.ec) co_return ReadErr(r.ec);
      }
      if (dead_) co_return err_;
      last_recv_ = std::chrono::steady_clock::now();
      if (!got.empty()) {
        moved_ += got.size();
        ssize_t n = nghttp2_session_mem_recv(h2_, got.data(), got.size());
        if (n < 0) co_return Error::Format("h2mux: {}", nghttp2_strerror(static_cast<int>(n)));
      } else {
        size_t rp = 0;
        for (;;) {
          std::span<const uint8_t> data;
          auto t = pr.Take(std::span<const uint8_t>(raw).subspan(rp), data);
          if (!t.ok()) co_return t.error();
          if (*t == 0) break;
          rp += *t;
          if (!data.empty()) {
            ssize_t n = nghttp2_session_mem_recv(h2_, data.data(), data.size());
            if (n < 0) co_return Error::Format("h2mux: {}", nghttp2_strerror(static_cast<int>(n)));
          }
          if (rp == raw.size()) break;
        }
        raw.erase(raw.begin(), raw.begin() + static_cast<long>(rp));
        if (!pr.Active()) raw = {};
      }
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
        co_return Error::New("mux: session closed by the peer");
      }
      if (nghttp2_session_want_write(h2_)) write_ready_.Notify();
    }
  }

  static Error ReadErr(std::error_code ec) {
    if (ec == make_error_code(NetErrc::eof)) return Error::New("mux: session closed by the peer");
    return Error::Wrap("mux: read", Error(ec));
  }

  static asio::awaitable<void> KeepAliveLoop(std::shared_ptr<H2SessionImpl> s) {
    while (!s->dead_) {
      boost::system::error_code ec;
      s->keep_alive_.expires_after(s->cfg_.keep_alive_interval);
      co_await s->keep_alive_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (s->dead_) co_return;
      if (std::chrono::steady_clock::now() - s->last_recv_ > s->cfg_.keep_alive_timeout) {
        s->Fail(Error::New("mux: keep-alive timed out"));
        co_return;
      }
      // A session without traffic for a whole interval gives its buffers
      // back; they grow again with the next burst.
      if (s->moved_ == 0) {
        s->pool_.Release();
        if (s->writer_idle_) s->out_ = {};
      }
      s->moved_ = 0;
      nghttp2_submit_ping(s->h2_, NGHTTP2_FLAG_NONE, nullptr);
      s->write_ready_.Notify();
    }
  }

 public:
  void Fail(Error e) {
    if (dead_) return;
    dead_ = true;
    if (!e) e = Error::New("mux: session closed");
    {
      std::lock_guard lk(err_mu_);
      err_ = e;
    }
    closed_flag_.store(true, std::memory_order_release);
    conn_->Close();
    for (auto& [id, st] : streams_) {
      st->readable.Notify();
      st->writable.Notify();
    }
    streams_.clear();
    num_streams_.store(0, std::memory_order_relaxed);
    accepted_.clear();
    batch_deferred_.clear();
    write_ready_.Notify();
    drained_.Notify();
    accept_ready_.Notify();
    keep_alive_.cancel();
  }

 private:
  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  SessionConfig cfg_;
  bool client_;
  bool padding_;
  PaddingWriter pw_;
  nghttp2_session* h2_ = nullptr;
  std::vector<uint8_t> preface_;
  std::unordered_map<int32_t, H2StreamPtr> streams_;
  std::atomic<size_t> num_streams_{0};
  std::deque<H2StreamPtr> accepted_;
  // What one write of the underlying connection carries, and the streams
  // left out of it.
  std::vector<uint8_t> out_;
  std::vector<H2StreamPtr> batch_deferred_;
  bool writer_idle_ = false;
  size_t send_queued_ = 0;  // bytes in the streams' send queues
  int writers_waiting_ = 0;
  size_t moved_ = 0;  // bytes written and received since the last keep-alive tick
  detail::ChunkPool pool_;
  bool dead_ = false;
  std::atomic<bool> closed_flag_{false};
  mutable std::mutex err_mu_;
  Error err_;
  std::chrono::steady_clock::time_point last_recv_ = std::chrono::steady_clock::now();
  Notifier write_ready_, drained_, accept_ready_;
  asio::steady_timer keep_alive_;
};

asio::any_io_executor H2StreamConn::GetExecutor() const { return s_->GetExecutor(); }

asio::awaitable<net::IoResult> StreamReadOn(std::shared_ptr<H2SessionImpl> s, H2StreamPtr st, std::span<uint8_t> b) {
  co_return co_await s->StreamRead(std::move(st), b);
}
asio::awaitable<net::IoResult> StreamWriteOn(std::shared_ptr<H2SessionImpl> s, H2StreamPtr st,
                                             std::span<const uint8_t> b) {
  co_return co_await s->StreamWrite(std::move(st), b);
}

asio::awaitable<net::IoResult> H2StreamConn::Read(std::span<uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) co_return co_await asio::co_spawn(s_->GetExecutor(), StreamReadOn(s_, st_, b), use_awaitable);
  co_return co_await s_->StreamRead(st_, b);
}

asio::awaitable<net::IoResult> H2StreamConn::Write(std::span<const uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) co_return co_await asio::co_spawn(s_->GetExecutor(), StreamWriteOn(s_, st_, b), use_awaitable);
  co_return co_await s_->StreamWrite(st_, b);
}

std::error_code H2StreamConn::Close() {
  auto s = s_;
  auto st = st_;
  asio::dispatch(s->GetExecutor(), [s, st] { s->StreamClose(st); });
  return {};
}

std::error_code H2StreamConn::CloseWrite() {
  auto s = s_;
  auto st = st_;
  asio::dispatch(s->GetExecutor(), [s, st] { s->StreamCloseWrite(st); });
  return {};
}

net::Address H2StreamConn::LocalAddr() const { return s_->Underlying()->LocalAddr(); }
net::Address H2StreamConn::RemoteAddr() const { return s_->Underlying()->RemoteAddr(); }

}  // namespace

std::shared_ptr<Session> NewH2Session(net::ConnPtr conn, const SessionConfig& cfg, bool client, bool padding,
                                      std::vector<uint8_t> preface) {
  auto s = std::make_shared<H2SessionImpl>(std::move(conn), cfg, client, padding);
  s->Start(std::move(preface));
  return s;
}

}  // namespace veltrane::transport::mux
