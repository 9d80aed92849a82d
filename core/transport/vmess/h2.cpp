#include "core/transport/vmess/h2.h"

#include "core/common/utils/random.h"
#include "core/common/xsync/latch.h"

namespace veltrane::transport::vmess {

namespace {
size_t RandIndex(size_t n) {
  uint64_t v = 0;
  utils::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return static_cast<size_t>(v % n);
}
}  // namespace

struct H2Conn::Pending {
  xsync::Latch done;
  Error err;
};

H2Conn::H2Conn(net::ConnPtr conn, http2::SessionPtr session, H2Config cfg)
    : conn_(std::move(conn)), session_(std::move(session)), cfg_(std::move(cfg)) {}

H2Conn::~H2Conn() { Close(); }

Error H2Conn::EstablishErr() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}

asio::awaitable<Error> H2Conn::establish() {
  if (cfg_.Hosts.empty()) co_return Error::New("hosts is empty");
  http2::RequestHead req;
  req.method = "PUT";
  req.scheme = "https";
  req.authority = cfg_.Hosts[RandIndex(cfg_.Hosts.size())];
  // The path stays the head's "/" unless one is set: no conditional over
  // strings in this coroutine, g++ 12 frees its temporary wrongly.
  if (!cfg_.Path.empty()) req.path = cfg_.Path;
  req.headers = {{"accept-encoding", "identity"}};
  auto s = co_await session_->Open(std::move(req), true);
  if (!s) co_return s.error();
  // The status is not looked at: any response body is the downstream.
  auto head = co_await (*s)->Response();
  if (!head) {
    (*s)->Close();
    co_return head.error();
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    (*s)->Close();
    co_return Error(NetErrc::closed);
  }
  stream_ = *s;
  co_return Error{};
}

// The first read or write establishes the stream; whoever comes second
// waits for it instead of sending a request of its own.
asio::awaitable<Result<http2::StreamPtr>> H2Conn::stream() {
  for (;;) {
    std::shared_ptr<Pending> p;
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Error(NetErrc::closed);
      if (stream_) co_return stream_;
      if (!pending_) {
        pending_ = std::make_shared<Pending>();
        mine = true;
      }
      p = pending_;
    }
    if (!mine) {
      if (auto ec = co_await p->done.AsyncWait()) co_return Error(ec);
      if (p->err) co_return p->err;
      continue;
    }
    Error e = co_await establish();
    {
      std::lock_guard lk(mu_);
      pending_.reset();
      p->err = e;
      if (e) lastErr_ = e;
    }
    p->done.Release();
    if (e) co_return e;
  }
}

asio::awaitable<net::IoResult> H2Conn::Read(std::span<uint8_t> b) {
  auto s = co_await stream();
  if (!s) co_return net::IoResult{0, http2::ErrorCode(s.error())};
  co_return co_await (*s)->Read(b);
}

asio::awaitable<net::IoResult> H2Conn::Write(std::span<const uint8_t> b) {
  auto s = co_await stream();
  if (!s) co_return net::IoResult{0, http2::ErrorCode(s.error())};
  co_return co_await (*s)->Write(b);
}

std::error_code H2Conn::Close() {
  http2::StreamPtr s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    s = std::move(stream_);
  }
  if (s) s->CloseWrite();
  session_->Close();
  return conn_->Close();
}

asio::awaitable<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg) {
  if (ctx && ctx->Done()) {
    conn->Close();
    co_return ctx->Err();
  }
  auto session = http2::Session::Client(conn);
  co_return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(session), std::move(cfg)));
}

}  // namespace veltrane::transport::vmess
