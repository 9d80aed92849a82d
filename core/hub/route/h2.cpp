// HTTP/2 for the TLS listener: one nghttp2 server session per connection,
// a reader and a writer task around it, and one handler task per stream.
// Everything of one connection runs on the connection's executor, one
// thread, so the session needs no lock.
#include "core/common/runtime/runtime.h"
#include "core/hub/route/http.h"
#include "core/hub/route/router.h"

#include <boost/asio/steady_timer.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace veltrane::hub::route {

namespace {

// A stream's unsent answer above this makes its writer wait.
constexpr size_t kStreamBuffer = 64 * 1024;

class H2Conn;

struct H2Stream {
  explicit H2Stream(int32_t id, const asio::any_io_executor& ex) : id(id), space(ex) {
    space.expires_at(asio::steady_timer::time_point::max());
  }
  int32_t id;
  std::string method, path, authority;
  Header headers;
  std::string body;
  bool bodyOver = false;
  bool dispatched = false;
  // The answer.
  std::string out;
  size_t sent = 0;
  bool eof = false;
  bool submitted = false;
  bool closed = false;
  asio::steady_timer space;  // cancelled when out drains or the stream closes
};
using StreamPtr = std::shared_ptr<H2Stream>;

class H2Body final : public BodySource {
 public:
  explicit H2Body(StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::string>> Read(size_t limit, bool* more) override {
    const std::string& b = s_->body;
    const size_t from = std::min(at_, b.size());
    const size_t n = std::min(limit, b.size() - from);
    at_ = from + n;
    *more = at_ < b.size() || s_->bodyOver;
    co_return b.substr(from, n);
  }

 private:
  StreamPtr s_;
  size_t at_ = 0;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr c, std::shared_ptr<const Router> router)
      : c_(std::move(c)), router_(std::move(router)), ex_(c_->GetExecutor()), wake_(ex_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~H2Conn() {
    if (s_) nghttp2_session_del(s_);
  }

  asio::awaitable<void> Run();

  bool Closed() const { return closed_; }
  void Wake() {
    pending_ = true;
    wake_.cancel();
  }

  // Submits the head of a stream's answer, with a body source unless the
  // answer has none.
  Error Submit(const StreamPtr& st, int status, const Header& h, bool bodyless) {
    if (closed_ || st->closed) return Error::New("http2: stream closed");
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [k, v] : h.Fields()) {
      std::string name = k;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
          name == "upgrade" || name == "content-length") {
        continue;
      }
      fields.emplace_back(std::move(name), v);
    }
    if (st->eof && status != 204 && status != 304) fields.emplace_back("content-length", std::to_string(st->out.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &H2Conn::ReadData;
    const int rv = nghttp2_submit_response(s_, st->id, nva.data(), nva.size(), bodyless ? nullptr : &prd);
    if (rv != 0) return Error::Format("http2: {}", nghttp2_strerror(rv));
    st->submitted = true;
    Wake();
    return Error();
  }

  void Resume(const StreamPtr& st) {
    if (closed_ || st->closed) return;
    nghttp2_session_resume_data(s_, st->id);
    Wake();
  }

 private:
  static asio::awaitable<void> Reader(std::shared_ptr<H2Conn> self);
  static asio::awaitable<void> Handle(std::shared_ptr<H2Conn> self, StreamPtr st);

  StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Dispatch(const StreamPtr& st) {
    if (st->dispatched) return;
    st->dispatched = true;
    runtime::Spawn(ex_, Handle(shared_from_this(), st), "control api h2 stream");
  }

  static ssize_t ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const size_t n = std::min(length, st->out.size() - st->sent);
    std::memcpy(buf, st->out.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->out.size()) {
      st->out.clear();
      st->sent = 0;
      st->space.cancel();
      if (st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id, self->ex_);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":method") {
      st->method = std::move(v);
    } else if (k == ":path") {
      st->path = std::move(v);
    } else if (k == ":authority") {
      st->authority = std::move(v);
    } else if (k.empty() || k.front() != ':') {
      st->headers.Add(std::move(k), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (auto st = self->Find(frame->hd.stream_id)) self->Dispatch(st);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto st = self->Find(id);
    if (!st) return 0;
    const size_t room = kMaxBodyBytes - std::min(kMaxBodyBytes, st->body.size());
    if (len > room) st->bodyOver = true;
    st->body.append(reinterpret_cast<const char*>(data), std::min(len, room));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (auto st = self->Find(id)) {
      st->closed = true;
      st->space.cancel();
      self->streams_.erase(id);
    }
    return 0;
  }

  net::ConnPtr c_;
  std::shared_ptr<const Router> router_;
  asio::any_io_executor ex_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, StreamPtr> streams_;
  asio::steady_timer wake_;
  bool pending_ = false;
  bool closed_ = false;

  friend class H2Writer;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, StreamPtr st) : c_(std::move(c)), st_(std::move(st)) {}

  asio::awaitable<Error> Send(int status, std::string_view body) override {
    if (started_) co_return Error::New("http: response already written");
    started_ = true;
    st_->out.assign(body);
    st_->eof = true;
    const bool bodyless = status == 204 || status == 304 || body.empty();
    co_return c_->Submit(st_, status, headers_, bodyless);
  }

  asio::awaitable<Error> Stream(std::string_view record) override {
    if (!started_) {
      started_ = true;
      streamed_ = true;
      st_->out.assign(record);
      if (Error err = c_->Submit(st_, 200, headers_, false)) co_return err;
    } else {
      if (!streamed_) co_return Error::New("http: response already written");
      st_->out.append(record);
      c_->Resume(st_);
    }
    // A slow client holds its own stream up, nothing else.
    while (!st_->closed && !c_->Closed() && st_->out.size() - st_->sent > kStreamBuffer) {
      st_->space.expires_at(asio::steady_timer::time_point::max());
      co_await st_->space.async_wait(use_nothrow);
    }
    if (st_->closed || c_->Closed()) co_return Error::New("http2: stream closed");
    co_return Error();
  }

  Result<net::ConnPtr> Hijack() override { return Error::New("http2: the connection cannot be taken over"); }

  void Finish() {
    if (!started_ || !streamed_) return;
    st_->eof = true;
    c_->Resume(st_);
  }

 private:
  std::shared_ptr<H2Conn> c_;
  StreamPtr st_;
  bool streamed_ = false;
};

asio::awaitable<void> H2Conn::Handle(std::shared_ptr<H2Conn> self, StreamPtr st) {
  Request req;
  req.Method = st->method;
  req.ProtoMajor = 2;
  req.ProtoMinor = 0;
  req.Host = !st->authority.empty() ? st->authority : st->headers.Get("Host");
  req.Remote = self->c_->RemoteAddr();
  req.Server = self->router_.get();
  auto q = st->path.find('?');
  req.RawPath = st->path.substr(0, q);
  req.RawQuery = q == std::string::npos ? std::string() : st->path.substr(q + 1);
  req.Headers = st->headers;
  H2Body body(st);
  req.Body = &body;
  H2Writer w(self, st);
  if (req.RawPath.empty() || req.RawPath.front() != '/') {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    co_await w.Send(400, "400 Bad Request");
    co_return;
  }
  co_await self->router_->Serve(req, w);
  if (!w.Started()) co_await w.Send(200, {});
  w.Finish();
}

asio::awaitable<void> H2Conn::Reader(std::shared_ptr<H2Conn> self) {
  std::vector<uint8_t> buf(16384);
  while (!self->closed_) {
    auto r = co_await self->c_->Read(buf);
    if (r.ec || self->closed_) break;
    const ssize_t rv = nghttp2_session_mem_recv(self->s_, buf.data(), r.n);
    if (rv < 0) break;
    self->Wake();
  }
  self->closed_ = true;
  self->Wake();
}

asio::awaitable<void> H2Conn::Run() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnStreamClose);
  const int rv = nghttp2_session_server_new(&s_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 1);

  runtime::Spawn(ex_, Reader(shared_from_this()), "control api h2 reader");
  std::string out;
  for (;;) {
    pending_ = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      auto w = co_await c_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (w.ec) break;
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_))) break;
    if (pending_) continue;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(use_nothrow);
  }
  closed_ = true;
  c_->Close();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->space.cancel();
  }
  streams_.clear();
}

}  // namespace

asio::awaitable<void> ServeHTTP2(net::ConnPtr c, std::shared_ptr<const Router> router) {
  auto conn = std::make_shared<H2Conn>(std::move(c), std::move(router));
  co_await conn->Run();
}

}  // namespace veltrane::hub::route
