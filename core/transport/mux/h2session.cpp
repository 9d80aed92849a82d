// h2mux: one HTTP/2 connection per session on the one HTTP/2 layer
// (core/common/http2), one CONNECT stream per mux stream, HTTP/2's own flow
// control per stream. The session layer's preface and padding run in the
// connection under it (session_layer.h).
#include "core/transport/mux/h2session.h"

#include "core/common/http2/http2.h"
#include "core/transport/mux/detail.h"
#include "core/transport/mux/session_layer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>

namespace veltrane::transport::mux {

namespace {

using detail::Notifier;
using detail::On;

constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnWindow = 16 << 20;
// Frames of up to 1 MiB from the peer (the windows bound them further): a
// frame carries all a stream has queued, so a batch of handed-over relay
// buffers goes out under one frame header and arrives as one piece per
// read, not cut at every 64 KiB into pieces the relay writes one by one.
constexpr uint32_t kMaxFrame = 1024 * 1024;
constexpr uint32_t kMaxStreams = 4096;
constexpr uint32_t kRefusedStream = 0x7;  // HTTP/2 REFUSED_STREAM

// The session's texts keep the mux layer's names.
Error MuxError(const Error& e) {
  if (!e) return e;
  const std::string& m = e.Message();
  if (m == "http2: connection closed") return Error::New("mux: session closed");
  if (m == "http2: connection closed by the peer") return Error::New("mux: session closed by the peer");
  if (m == "http2: ping timed out") return Error::New("mux: keep-alive timed out");
  return e;
}

class H2MuxSession final : public Session, public std::enable_shared_from_this<H2MuxSession> {
 public:
  explicit H2MuxSession(const asio::any_io_executor& ex) : ex_(ex), accept_ready_(ex) {}

  void Start(net::ConnPtr layer, const SessionConfig& cfg, bool client) {
    http2::Settings hs;
    hs.streamWindow = kStreamWindow;
    // Grown as yamux's are: a stream's window is what caps it on a fast
    // path (256 KiB held a single stream to about half the speed).
    hs.maxStreamWindow = static_cast<int32_t>(kMaxStreamWindow);
    hs.windowGrowth = static_cast<int32_t>(kSessionWindowGrowth);
    hs.connWindow = kConnWindow;
    hs.maxFrame = kMaxFrame;
    hs.maxConcurrentStreams = kMaxStreams;
    hs.sendEnablePush = false;
    hs.tunnel = true;
    // A ping after an interval without a frame; dead after keep_alive_timeout
    // of silence in all.
    hs.pingInterval = cfg.keep_alive_interval;
    hs.pingTimeout = std::max(cfg.keep_alive_timeout - cfg.keep_alive_interval, std::chrono::milliseconds(1));
    if (client) {
      h2_ = http2::Session::Client(std::move(layer), hs);
    } else {
      std::weak_ptr<H2MuxSession> weak = shared_from_this();
      h2_ = http2::Session::ServerStreams(std::move(layer), hs, [weak](http2::StreamPtr st) {
        auto self = weak.lock();
        if (!self || st->Request().method != "CONNECT") {
          st->Reset(kRefusedStream);
          return;
        }
        // Answered by 200 with the stream's first write or its end, so the
        // head and the status share a frame write.
        self->accepted_.push_back(std::move(st));
        self->accept_ready_.Notify();
      });
    }
    asio::co_spawn(ex_, WatchEnd(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    http2::RequestHead req;
    req.method = "CONNECT";
    req.authority = "127.0.0.1:0";
    // An answer other than 200 resets the stream (tunnel settings).
    auto st = co_await h2_->Open(std::move(req), true);
    if (!st) co_return MuxError(st.error());
    co_return net::ConnPtr(std::move(*st));
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, AcceptOn(self));
    co_return co_await AcceptOn(self);
  }

  size_t NumStreams() const override { return h2_->InFlight(); }
  bool IsClosed() const override { return !h2_->Available(); }
  Error Err() const override { return MuxError(h2_->Err()); }
  void Close() override { h2_->Close(); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  static asio::awaitable<Result<net::ConnPtr>> AcceptOn(std::shared_ptr<H2MuxSession> s) {
    while (s->accepted_.empty()) {
      if (s->ended_) co_return s->Err();
      const bool ok = co_await s->accept_ready_.Wait();
      if (!ok) co_return Result<net::ConnPtr>(std::make_error_code(std::errc::operation_canceled));
    }
    http2::StreamPtr st = std::move(s->accepted_.front());
    s->accepted_.pop_front();
    co_return net::ConnPtr(std::move(st));
  }

  // Once the HTTP/2 session ends, waiting accepts fail and the streams
  // nobody took go.
  static asio::awaitable<void> WatchEnd(std::shared_ptr<H2MuxSession> s) {
    co_await s->h2_->Wait();
    s->ended_ = true;
    s->accepted_.clear();
    s->accept_ready_.Notify();
  }

  asio::any_io_executor ex_;
  http2::SessionPtr h2_;
  std::deque<http2::StreamPtr> accepted_;
  bool ended_ = false;
  Notifier accept_ready_;
};

}  // namespace

std::shared_ptr<Session> NewH2Session(net::ConnPtr layer, const SessionConfig& cfg, bool client) {
  auto s = std::make_shared<H2MuxSession>(layer->GetExecutor());
  s->Start(std::move(layer), cfg, client);
  return s;
}

}  // namespace veltrane::transport::mux
