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
constexpr size_t kSendBuffer = 64 * 1024;

struct H2Stream {
  H2Stream(int32_t sid, const asio::any_io_executor& ex) : id(sid), readable(ex), writable(ex) {}
  int32_t id;
  std::deque<uint8_t> recv;
  std::deque<uint8_t> send;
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
    nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                  {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4096}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, s, 2);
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
      if (!co_await s->accept_ready_.Wait()) {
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
      if (!co_await st->readable.Wait()) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
    size_t n = std::min(b.size(), st->recv.size());
    std::copy_n(st->recv.begin(), n, b.begin());
    st->recv.erase(st->recv.begin(), st->recv.begin() + static_cast<long>(n));
    if (!dead_ && !st->closed) {
      nghttp2_session_consume(h2_, st->id, n);
      write_ready_.Notify();
    }
    co_return net::IoResult{n, {}};
  }

  asio::awaitable<net::IoResult> StreamWrite(H2StreamPtr st, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (dead_) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      if (st->reset) co_return net::IoResult{done, std::make_error_code(std::errc::connection_reset)};
      if (st->local_fin || st->closed) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      if (st->send.size() >= kSendBuffer) {
        if (!co_await st->writable.Wait()) {
          co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        }
        continue;
      }
      size_t n = std::min(b.size() - done, kSendBuffer - st->send.size());
      st->send.insert(st->send.end(), b.begin() + static_cast<long>(done), b.begin() + static_cast<long>(done + n));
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
    st->recv.clear();
  }

  void Forget(const H2StreamPtr& st) {
    DropUnread(st);
    st->closed = true;
    st->local_fin = true;
    st->send.clear();
    if (streams_.erase(st->id)) num_streams_.fetch_sub(1, std::memory_order_relaxed);
    st->readable.Notify();
    st->writable.Notify();
  }

  H2StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static ssize_t ReadSource(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2SessionImpl*>(user);
    auto st = self->Find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(len, st->send.size());
    std::copy_n(st->send.begin(), n, buf);
    st->send.erase(st->send.begin(), st->send.begin() + static_cast<long>(n));
    if (n) st->writable.Notify();
    if (st->send.empty() && st->local_fin) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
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
    st->recv.insert(st->recv.end(), data, data + len);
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
    std::vector<uint8_t> buf = std::move(s->preface_);
    std::vector<uint8_t> out;
    for (;;) {
      out.clear();
      while (!s->dead_) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(s->h2_, &p);
        if (n < 0) {
          s->Fail(Error::Format("h2mux: {}", nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), p, p + n);
        if (out.size() >= (256u << 10)) break;
      }
      if (s->dead_) co_return;
      if (out.empty() && buf.empty()) {
        co_await s->write_ready_.Wait();
        continue;
      }
      if (s->padding_ && s->pw_.Active()) {
        // The preface goes unpadded, then one record per write.
        if (!buf.empty()) {
          auto r = co_await s->conn_->Write(buf);
          if (r.ec) {
            s->Fail(Error::Wrap("mux: write", Error(r.ec)));
            co_return;
          }
          buf.clear();
        }
        s->pw_.Append(buf, out);
      } else {
        buf.insert(buf.end(), out.begin(), out.end());
      }
      auto r = co_await s->conn_->Write(buf);
      if (r.ec) {
        s->Fail(Error::Wrap("mux: write", Error(r.ec)));
        co_return;
      }
      buf.clear();
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2SessionImpl> s) {
    Error e = co_await s->ReadBytes();
    s->Fail(e);
  }

  asio::awaitable<Error> ReadBytes() {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> in(65536);
    PaddingReader pr(padding_);
    for (;;) {
      size_t have = raw.size();
      raw.resize(have + 65536);
      auto r = co_await conn_->Read(std::span(raw).subspan(have));
      raw.resize(have + r.n);
      if (r.ec) {
        if (r.ec == make_error_code(NetErrc::eof)) co_return Error::New("mux: session closed by the peer");
        co_return Error::Wrap("mux: read", Error(r.ec));
      }
      if (dead_) co_return err_;
      last_recv_ = std::chrono::steady_clock::now();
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
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
        co_return Error::New("mux: session closed by the peer");
      }
      write_ready_.Notify();
    }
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
    write_ready_.Notify();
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
  bool dead_ = false;
  std::atomic<bool> closed_flag_{false};
  mutable std::mutex err_mu_;
  Error err_;
  std::chrono::steady_clock::time_point last_recv_ = std::chrono::steady_clock::now();
  Notifier write_ready_, accept_ready_;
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
