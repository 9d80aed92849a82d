#include "core/transport/xhttp/client.h"

#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"
#include "core/transport/xhttp/upload_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

namespace veltrane::transport::xhttp {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

class FixedBody final : public httpclient::Body {
 public:
  explicit FixedBody(std::string s) : s_(std::move(s)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (s_.empty()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    const size_t n = std::min(b.size(), s_.size());
    std::memcpy(b.data(), s_.data(), n);
    s_.erase(0, n);
    co_return net::IoResult{n, {}};
  }
  void Close() override { closed_ = true; }

 private:
  std::string s_;
  bool closed_ = false;
};

// A transport that answers from a script and counts its closes.
class FakeRT final : public httpclient::RoundTripper,
                     public httputils::IdleConnectionsCloser,
                     public httputils::TransportCloser {
 public:
  using Script = std::function<asio::awaitable<Result<httpclient::Response>>(httpclient::Request&)>;
  explicit FakeRT(Script s) : script_(std::move(s)) {}
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    httputils::NotifyConnObtained(req.ctx, net::Address::ParseSocks("127.0.0.1:1"),
                                  net::Address::ParseSocks("127.0.0.1:2"));
    requests.push_back(req);
    co_return co_await script_(requests.back());
  }
  void CloseIdleConnections() override {}
  Error Close() override {
    closes++;
    return {};
  }
  std::vector<httpclient::Request> requests;
  int closes = 0;

 private:
  Script script_;
};

// Runs what is ready (poll alone stays stopped once it ran out of work).
void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

httpclient::Response Answer(int status, std::string body = "") {
  httpclient::Response r;
  r.status = status;
  r.statusText = httpclient::StatusText(status);
  r.body = std::make_shared<FixedBody>(std::move(body));
  return r;
}

FakeRT::Script Always(int status, std::string body = "") {
  return [status, body](httpclient::Request&) -> asio::awaitable<Result<httpclient::Response>> {
    co_return Answer(status, body);
  };
}

std::shared_ptr<Config> Cfg(std::string mode) {
  auto c = std::make_shared<Config>();
  c->Host = "h.example";
  c->Path = "/x";
  c->Mode = std::move(mode);
  return c;
}

TEST(Client, ConstructionErrors) {
  auto maker = [] { return std::make_shared<FakeRT>(Always(200)); };
  EXPECT_EQ(NewClient(Cfg("bogus"), maker, nullptr, false).error().Message(), "xhttp mode bogus is not implemented yet");
  auto cfg = Cfg("stream-up");
  cfg->ReuseConfig = ReuseConfig{};
  cfg->DownloadConfig = std::make_shared<Config>(*cfg);
  EXPECT_EQ(NewClient(cfg, maker, nullptr, false).error().Message(),
            "xhttp: download manager requires download transport maker");
  auto bad = Cfg("packet-up");
  bad->ScMaxEachPostBytes = "0";
  EXPECT_EQ(NewClient(bad, maker, nullptr, false).error().Message(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  auto reuse = Cfg("packet-up");
  reuse->ReuseConfig = ReuseConfig{"x", "", "", "", ""};
  EXPECT_EQ(NewClient(reuse, maker, nullptr, false).error().Message(),
            "invalid max-concurrency: parsing \"x\": invalid syntax");
  for (auto [reality, download, want] : {std::tuple{false, false, "packet-up"}, std::tuple{true, false, "stream-one"},
                                         std::tuple{true, true, "stream-up"}, std::tuple{false, true, "packet-up"}}) {
    auto a = Cfg("");
    if (download) a->DownloadConfig = std::make_shared<Config>(*a);
    auto c = NewClient(a, maker, maker, reality);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Mode(), want);
  }
}

asio::awaitable<std::string> ReadAll(net::ConnPtr c) {
  std::string out;
  uint8_t b[256];
  for (;;) {
    auto r = co_await c->Read(b);
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) {
      if (!IsEOFCode(r.ec)) out += "|" + r.ec.message();
      break;
    }
  }
  co_return out;
}

asio::awaitable<std::string> DialRead(std::shared_ptr<Client> c) {
  auto k = co_await c->Dial(Context::Background());
  if (!k) co_return "dial: " + k.error().Message();
  co_return co_await ReadAll(*k);
}

TEST(Client, DownloadStatuses) {
  asio::io_context io;
  struct Case {
    std::string mode;
    int status;
    std::string want;
  } cases[] = {
      {"stream-one", 206, "partial"},
      {"stream-one", 200, "partial"},
      {"stream-one", 302, "|xhttp stream-one bad status: 302 Found"},
      {"stream-up", 206, "|xhttp stream-up download bad status: 206 Partial Content"},
      {"packet-up", 206, "|xhttp packet-up download bad status: 206 Partial Content"},
      {"packet-up", 200, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.status));
    auto rt = std::make_shared<FakeRT>(Always(c.status, "partial"));
    auto client = NewClient(Cfg(c.mode), [rt] { return rt; }, nullptr, false);
    ASSERT_TRUE(client);
    EXPECT_EQ(RunCo(io, DialRead(*client)), c.want);
  }
}

// A packet-up connection on a clock moved by hand.
struct PacketFixture {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeRT> rt;
  std::shared_ptr<Client> client;
  net::ConnPtr conn;

  PacketFixture(FakeRT::Script uploads, std::string maxEach = "100") {
    rt = std::make_shared<FakeRT>([uploads](httpclient::Request& r) -> asio::awaitable<Result<httpclient::Response>> {
      // The download stays open; uploads follow the script.
      if (r.method == "GET") {
        auto [a, b] = net::deadline::Pipe(co_await asio::this_coro::executor);
        httpclient::Response resp = Answer(200);
        struct PipeBody final : httpclient::Body {
          net::ConnPtr p, keep;
          asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return p->Read(b); }
          void Close() override { p->Close(); }
        };
        auto body = std::make_shared<PipeBody>();
        body->p = a;
        body->keep = b;
        resp.body = body;
        co_return resp;
      }
      co_return co_await uploads(r);
    });
    auto cfg = Cfg("packet-up");
    cfg->ScMaxEachPostBytes = maxEach;
    cfg->ScMinPostsIntervalMs = "30";
    ClientOptions o;
    o.clock = clock;
    auto c = NewClient(cfg, [rt = rt] { return rt; }, nullptr, false, o);
    client = *c;
    auto dial = [](std::shared_ptr<Client> c) -> asio::awaitable<net::ConnPtr> {
      auto k = co_await c->Dial(Context::Background());
      co_return k ? *k : nullptr;
    };
    conn = RunCo(io, dial(client));
  }
  size_t Uploads() const {
    size_t n = 0;
    for (const auto& r : rt->requests) n += r.method != "GET";
    return n;
  }
};

TEST(PacketUp, BatchesLeaveOnTheTimerInOrder) {
  PacketFixture f(Always(200));
  ASSERT_TRUE(f.conn);
  std::optional<net::IoResult> done;
  auto write = [](net::ConnPtr c, size_t n) -> asio::awaitable<net::IoResult> {
    std::vector<uint8_t> b(n, 'a');
    co_return co_await c->Write(b);
  };
  // A small write returns at once; its batch leaves when the timer fires.
  asio::co_spawn(f.io, write(f.conn, 3), [&](std::exception_ptr, net::IoResult r) { done = r; });
  Poll(f.io);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->n, 3u);
  EXPECT_EQ(f.Uploads(), 0u);
  f.clock->Advance(29ms);
  Poll(f.io);
  EXPECT_EQ(f.Uploads(), 0u);
  f.clock->Advance(1ms);
  Poll(f.io);
  ASSERT_EQ(f.Uploads(), 1u);
  EXPECT_EQ(f.rt->requests.back().path, f.rt->requests.front().path + "/0");
  EXPECT_EQ(f.rt->requests.back().bodyBytes->size(), 3u);

  // Two and a half batch limits: the write returns after two requests.
  done.reset();
  asio::co_spawn(f.io, write(f.conn, 250), [&](std::exception_ptr, net::IoResult r) { done = r; });
  for (int i = 0; i < 2; i++) {
    Poll(f.io);
    EXPECT_FALSE(done);
    f.clock->Advance(30ms);
  }
  Poll(f.io);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->n, 250u);
  EXPECT_EQ(f.Uploads(), 3u);
  f.clock->Advance(30ms);
  Poll(f.io);
  ASSERT_EQ(f.Uploads(), 4u);
  EXPECT_TRUE(f.rt->requests.back().path.ends_with("/3"));
  EXPECT_EQ(f.rt->requests.back().bodyBytes->size(), 50u);
  // Every upload goes out with the Referer padding.
  EXPECT_NE(f.rt->requests.back().header.Get("Referer").find("x_padding=X"), std::string::npos);
}

// A batch limit drawn as 0 would take no byte and wait for ever: the
// range's upper end serves instead.
TEST(PacketUp, BatchLimitDrawnAsZero) {
  for (int round = 0; round < 8; round++) {
    PacketFixture f(Always(200), "0-1");
    std::optional<net::IoResult> done;
    auto write = [](net::ConnPtr c) -> asio::awaitable<net::IoResult> {
      std::vector<uint8_t> b(3, 'z');
      co_return co_await c->Write(b);
    };
    asio::co_spawn(f.io, write(f.conn), [&](std::exception_ptr, net::IoResult r) { done = r; });
    for (int i = 0; i < 4 && !done; i++) {
      Poll(f.io);
      f.clock->Advance(30ms);
    }
    Poll(f.io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->n, 3u);
    for (const auto& r : f.rt->requests) {
      if (r.method != "GET") {
        EXPECT_EQ(r.bodyBytes->size(), 1u);
      }
    }
  }
}

TEST(PacketUp, BadStatusFailsLaterWrites) {
  PacketFixture f(Always(204));
  auto write = [](net::ConnPtr c) -> asio::awaitable<std::string> {
    std::vector<uint8_t> b(10, 'a');
    auto r = co_await c->Write(b);
    co_return r.ec ? r.ec.message() : "ok";
  };
  EXPECT_EQ(RunCo(f.io, write(f.conn)), "ok");
  f.clock->Advance(30ms);
  Poll(f.io);
  EXPECT_EQ(RunCo(f.io, write(f.conn)), "xhttp packet-up bad status: 204 No Content");
}

TEST(PacketUp, CloseAbortsAHungUploadAfterOneSecond) {
  bool aborted = false;
  PacketFixture f([&aborted](httpclient::Request& r) -> asio::awaitable<Result<httpclient::Response>> {
    co_await r.ctx->Wait();  // hangs until cancelled
    aborted = true;
    co_return r.ctx->Err();
  });
  auto write = [](net::ConnPtr c) -> asio::awaitable<void> {
    std::vector<uint8_t> b(10, 'a');
    co_await c->Write(b);
  };
  RunCo(f.io, write(f.conn));
  f.clock->Advance(30ms);
  Poll(f.io);
  ASSERT_EQ(f.Uploads(), 1u);
  // Close returns at once; the hung upload is given up 1 s later.
  f.conn->Close();
  Poll(f.io);
  EXPECT_FALSE(aborted);
  EXPECT_EQ(f.rt->closes, 0);
  f.clock->Advance(999ms);
  Poll(f.io);
  EXPECT_FALSE(aborted);
  f.clock->Advance(1ms);
  for (int i = 0; i < 10; i++) Poll(f.io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(f.rt->closes, 1);
}

// The reuse rules on hand-outs; every transport counts its closes.
struct ReuseFixture {
  std::vector<std::shared_ptr<FakeRT>> made;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<ReuseManager> m;
  explicit ReuseFixture(ReuseConfig rc) {
    ReuseOptions o;
    o.now = [this] { return now; };
    auto r = ReuseManager::New(rc, [this] {
      made.push_back(std::make_shared<FakeRT>(Always(200)));
      return made.back();
    }, o);
    m = *r;
  }
  // The index of the transport a hand-out got.
  int Which(const httpclient::RoundTripperPtr&) const { return static_cast<int>(made.size()); }
};

TEST(Reuse, Table) {
  {
    // max-concurrency 2: three at once use two transports.
    ReuseFixture f({"2", "", "", "", ""});
    auto a = f.m->GetTransport(), b = f.m->GetTransport(), c = f.m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    EXPECT_EQ(f.m->Snapshot(), (std::vector<std::pair<int, bool>>{{2, false}, {1, false}}));
  }
  {
    // max-connections 3: three new transports even when idle, the fourth
    // shares the least used.
    ReuseFixture f({"", "3", "", "", ""});
    std::vector<httpclient::RoundTripperPtr> keep;
    for (int i = 0; i < 3; i++) {
      auto t = f.m->GetTransport();
      httputils::CloseTransport(*t);
    }
    keep.push_back(f.m->GetTransport());
    EXPECT_EQ(f.made.size(), 3u);
    EXPECT_EQ(f.m->Snapshot(), (std::vector<std::pair<int, bool>>{{1, false}, {0, false}, {0, false}}));
    keep.push_back(f.m->GetTransport());
    EXPECT_EQ(f.m->Snapshot(), (std::vector<std::pair<int, bool>>{{1, false}, {1, false}, {0, false}}));
  }
  {
    // h-max-request-times 1: never shared, closed with its only user.
    ReuseFixture f({"", "", "", "1", ""});
    auto a = f.m->GetTransport();
    auto b = f.m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    httputils::CloseTransport(*a);
    EXPECT_EQ(f.made[0]->closes, 1);
    EXPECT_EQ(f.made[1]->closes, 0);
  }
  {
    // c-max-reuse-times 2: the first user and two more, closed after the last.
    ReuseFixture f({"", "", "2", "", ""});
    std::vector<httpclient::RoundTripperPtr> t;
    for (int i = 0; i < 3; i++) t.push_back(f.m->GetTransport());
    EXPECT_EQ(f.made.size(), 1u);
    t.push_back(f.m->GetTransport());
    EXPECT_EQ(f.made.size(), 2u);
    for (int i = 0; i < 3; i++) httputils::CloseTransport(*t[i]);
    EXPECT_EQ(f.made[0]->closes, 1);
    // A second close of one hand-out lowers the count once.
    httputils::CloseTransport(*t[0]);
    EXPECT_EQ(f.made[0]->closes, 1);
  }
  {
    // h-max-reusable-secs 60: handed out while in use after its time,
    // closed when its last user leaves; idle ones at the next hand-out.
    ReuseFixture f({"", "", "", "", "60"});
    auto a = f.m->GetTransport();
    f.now += 61s;
    auto b = f.m->GetTransport();
    EXPECT_EQ(f.made.size(), 1u);
    httputils::CloseTransport(*a);
    EXPECT_EQ(f.made[0]->closes, 0);
    httputils::CloseTransport(*b);
    EXPECT_EQ(f.made[0]->closes, 1);
    auto c = f.m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    httputils::CloseTransport(*c);
    EXPECT_EQ(f.made[1]->closes, 0);  // idle and in time: kept
    f.now += 61s;
    auto d = f.m->GetTransport();
    EXPECT_EQ(f.made[1]->closes, 1);  // retired by the clean-up
    EXPECT_EQ(f.made.size(), 3u);
  }
  {
    // The same users counted once per hand-out: closing one twice.
    ReuseFixture f({"", "", "", "", ""});
    auto a = f.m->GetTransport(), b = f.m->GetTransport();
    httputils::CloseTransport(*a);
    httputils::CloseTransport(*a);
    EXPECT_EQ(f.m->Snapshot(), (std::vector<std::pair<int, bool>>{{1, false}}));
    f.m->Close();
    EXPECT_EQ(f.made[0]->closes, 1);
  }
}

// A deadline closes the whole connection, also while a write waits.
TEST(Client, DeadlineClosesTheConnection) {
  asio::io_context io;
  auto rt = std::make_shared<FakeRT>([](httpclient::Request& r) -> asio::awaitable<Result<httpclient::Response>> {
    co_await r.ctx->Wait();
    co_return r.ctx->Err();
  });
  // The upload's body is a pipe nobody reads, so a write past its queue waits.
  auto client = NewClient(Cfg("stream-one"), [rt] { return rt; }, nullptr, false);
  ASSERT_TRUE(client);
  auto run = [](std::shared_ptr<Client> c) -> asio::awaitable<std::string> {
    auto k = co_await c->Dial(Context::Background());
    if (!k) co_return k.error().Message();
    (*k)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    std::vector<uint8_t> b(kUploadQueue + 10, 'x');
    auto w = co_await (*k)->Write(b);
    co_return w.ec ? "closed: " + w.ec.message() : "written";
  };
  EXPECT_EQ(RunCo(io, run(*client)), "closed: io: read/write on closed pipe");
}

}  // namespace
}  // namespace veltrane::transport::xhttp
