#include "core/transport/mux/client.h"

#include "core/common/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace veltrane::transport::mux {

namespace {

// The kernel module's parameter option and record.
constexpr int kTcpBrutalParams = 23301;
struct BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;  // tenths
} __attribute__((packed));

}  // namespace

Error SetBrutal(const net::ConnPtr& c, uint64_t send_bps) {
  auto tcp = net::FindUpstream<net::TcpConn>(c);
  if (!tcp) return Error::New("mux: TCP Brutal needs a TCP connection");
  int fd = tcp->NativeHandle();
  const char name[] = "brutal";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, sizeof name - 1) != 0) {
    return Error::Format("mux: TCP Brutal is not available in this kernel: set congestion control: {}", std::strerror(errno));
  }
  BrutalParams p{send_bps, 20};
  if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof p) != 0) {
    return Error::Format("mux: TCP Brutal: set rate: {}", std::strerror(errno));
  }
  return {};
}

Client::Client(ClientOptions o) : o_(std::move(o)) {}

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  if (!o.dial) return Error::New("mux: no dialer");
  return std::shared_ptr<Client>(new Client(std::move(o)));
}

// How many streams a session takes before another one is opened.
int Client::FillTarget() const {
  int t = o_.min_streams;
  if (t == 0 && o_.max_streams > 0) t = o_.max_streams;
  if (t == 0 && o_.max_connections == 0) t = 8;
  if (o_.max_streams > 0) t = std::min(t, o_.max_streams);
  return t;
}

asio::awaitable<Result<Client::Entry>> Client::Pick(Context::Ptr ctx) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(sessions_, [](const Entry& e) { return e.session->IsClosed(); });
    // A held session (its reading waits for a slow stream's reader) would
    // leave a new stream unanswered until then: one only where no other
    // session may be opened.
    const Entry* least = nullptr;
    for (const auto& e : sessions_) {
      if (!least || std::pair(e.session->Held(), e.Streams()) < std::pair(least->session->Held(), least->Streams())) {
        least = &e;
      }
    }
    int open = static_cast<int>(sessions_.size()) + pending_;
    if (least && !least->session->Held() && least->Streams() < FillTarget()) {
      ++*least->opening;
      co_return *least;
    }
    bool may_open = o_.max_connections == 0 || open < o_.max_connections;
    if (!may_open) {
      if (!least) co_return Error::New("mux: every connection is still being opened");
      if (o_.max_streams > 0 && least->Streams() >= o_.max_streams) co_return Error::New("mux: too many streams");
      ++*least->opening;
      co_return *least;
    }
    ++pending_;
  }
  auto s = co_await Connect(ctx);
  std::lock_guard lk(mu_);
  --pending_;
  if (!s) co_return s.error();
  Entry e{*s, std::make_shared<std::atomic<int>>(1)};
  sessions_.push_back(e);
  co_return e;
}

asio::awaitable<Result<SessionPtr>> Client::Connect(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [dctx, cancel] = Context::WithTimeout(ctx, o_.tcp_timeout, ex);
  auto c = co_await o_.dial(dctx);
  cancel();
  if (!c) co_return c.error();
  if (o_.brutal.enabled) {
    if (Error e = SetBrutal(*c, o_.brutal.send_bps)) {
      (*c)->Close();
      co_return e;
    }
  }
  SessionConfig cfg = o_.session;
  cfg.protocol = o_.protocol;
  cfg.smux_version = o_.smux_version;
  cfg.padding = o_.padding;
  co_return Session::Client(*c, cfg);
}

asio::awaitable<Result<net::ConnPtr>> Client::DialStream(Context::Ptr ctx, uint16_t flags, socks5::Addr destination) {
  auto e = co_await Pick(ctx);
  if (!e) co_return e.error();
  auto raw = co_await e->session->Open();
  // Counted by the session itself from here on.
  --*e->opening;
  if (!raw) co_return raw.error();
  co_return NewClientStream(*raw, flags, std::move(destination));
}

void Client::Reset() {
  std::vector<Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& e : all) e.session->Close();
}

std::vector<Client::SessionInfo> Client::Sessions() const {
  std::lock_guard lk(mu_);
  std::vector<SessionInfo> out;
  for (const auto& e : sessions_) out.push_back({e.session->NumStreams(), e.session->IsClosed(), e.session->Held()});
  return out;
}

}  // namespace veltrane::transport::mux
