#include "core/transport/zorev/client.h"
#include "core/transport/zorev/server.h"

#include "core/common/base64/base64.h"
#include "core/common/http2/http2.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/mkcp/mkcp.h"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <set>

namespace veltrane::transport::zorev {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::RunCo;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ZorevBundleTest, LengthThenPacket) {
  std::vector<uint8_t> body;
  ASSERT_FALSE(AppendBundle(body, Bytes("abc")));
  ASSERT_FALSE(AppendBundle(body, {}));
  EXPECT_EQ(body, (std::vector<uint8_t>{0, 3, 'a', 'b', 'c', 0, 0}));
  std::vector<uint8_t> big(65536);
  auto err = AppendBundle(body, big);
  EXPECT_EQ(err.Message(), "short buffer");
  EXPECT_EQ(body.size(), 7u);  // nothing written
  big.resize(65535);
  EXPECT_FALSE(AppendBundle(body, big));

  // A body cut inside a bundle gives the packets before it, then the error.
  const struct {
    std::vector<uint8_t> body;
    size_t packets;
    bool cut;
  } cases[] = {
      {{}, 0, false},
      {{0, 1, 'x'}, 1, false},
      {{0, 1, 'x', 0}, 1, true},
      {{0, 2, 'x'}, 0, true},
      {{0, 0, 0, 1, 'y', 0, 5, 1, 2}, 2, true},
  };
  for (const auto& c : cases) {
    size_t n = 0;
    auto e = ForEachBundle(c.body, [&](std::span<const uint8_t>) { n++; });
    EXPECT_EQ(n, c.packets);
    EXPECT_EQ(bool(e), c.cut);
    if (c.cut) { EXPECT_EQ(e.Message(), "unexpected EOF"); }
  }
}

// The streaming reader resumes a bundle across reads of one byte, and
// across a read that returned an error mid-way (a cancelled wait).
TEST(ZorevBundleTest, StreamingReaderResumes) {
  asio::io_context io;
  std::vector<uint8_t> body;
  (void)AppendBundle(body, Bytes("first"));
  (void)AppendBundle(body, Bytes("second packet"));
  body.push_back(0);  // cut inside the next length
  size_t at = 0;
  int calls = 0;
  BundleReader r([&](std::span<uint8_t> b) -> asio::awaitable<net::IoResult> {
    // Every third read is interrupted without data.
    if (++calls % 3 == 0) co_return net::IoResult{0, make_error_code(std::errc::operation_canceled)};
    if (at == body.size()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    b[0] = body[at++];
    co_return net::IoResult{1, {}};
  });
  std::vector<std::string> got;
  std::string end;
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto p = co_await r.Next();
      if (!p) {
        if (p.error().Code() == std::errc::operation_canceled) continue;
        end = p.error().Message();
        co_return;
      }
      if (!*p) co_return;
      got.emplace_back((*p)->begin(), (*p)->end());
    }
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second packet"}));
  EXPECT_EQ(end, "unexpected EOF");
}

TEST(ZorevClientTest, URLNormalisation) {
  const struct {
    const char* in;
    const char* out;  // or the error
  } cases[] = {
      {"", "zorev: empty url"},
      {"http://example.com/x", "zorev: unsupported url scheme \"http\""},
      {"example.com/path", "zorev: empty url host"},
      {"//example.com/p?q=1", "https://example.com/p?q=1"},
      {"https://example.com:8443/a/b", "https://example.com:8443/a/b"},
      {"HTTPS://example.com", "https://example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = NormalizeURL(c.in);
    EXPECT_EQ(u ? *u : u.error().Message(), c.out);
  }
  auto cl = Client::New(Context::Background(), nullptr, Config{});
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().Message(), "zorev: empty url");
}

// A request body that reports how many bytes it gave once it ends; Close
// and everything else reach the request's own body, so a handler that
// closes it meets what it would meet on the real stream.
class CountingBody final : public net::Conn {
 public:
  CountingBody(net::ConnPtr in, std::function<void(size_t)> ended) : in_(std::move(in)), ended_(std::move(ended)) {}
  asio::any_io_executor GetExecutor() const override { return in_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await in_->Read(b);
    n_ += r.n;
    if (r.ec && ended_) {
      ended_(n_);
      ended_ = nullptr;
    }
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return in_->Write(b); }
  std::error_code Close() override { return in_->Close(); }
  net::Address LocalAddr() const override { return in_->LocalAddr(); }
  net::Address RemoteAddr() const override { return in_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { in_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { in_->SetWriteDeadline(t); }

 private:
  net::ConnPtr in_;
  std::function<void(size_t)> ended_;
  size_t n_ = 0;
};

// Accepted connections speak TLS, the handshake on their first read.
class LazyTLSListener final : public net::Listener {
 public:
  LazyTLSListener(net::ListenerPtr l, std::shared_ptr<const tls::Config> cfg) : l_(std::move(l)), cfg_(std::move(cfg)) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c;
    co_return net::ConnPtr(tls::Conn::Server(std::move(*c), cfg_));
  }
  std::error_code Close() override { return l_->Close(); }
  net::Address Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<const tls::Config> cfg_;
};

// What one request looked like on the server.
struct Seen {
  std::string proto, session;
  size_t body = 0;
  uint16_t clientPort = 0;
};

// Our server behind a front of our own: plain (h2c or HTTP/1.1) or TLS
// offering the given protocols; every request is recorded, then handed to
// the mekya handler. The front's connections are counted.
class ZorevFixture : public ::testing::Test {
 protected:
  void StartServer(Config cfg, std::vector<std::string> alpn = {}, ServerOptions so = {}) {
    auto unused = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(unused);
    auto l = Listener::Listen(Context::Background(), io.get_executor(), *unused, cfg, so);
    ASSERT_TRUE(l);
    server = *l;
    auto front = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(front);
    front_ = *front;
    port = front_->Addr().Port();
    if (!alpn.empty()) {
      auto leaf = tls::testcerts::MakeLeaf("zorev.example", {"zorev.example"}, nullptr);
      auto t = std::make_shared<tls::Config>();
      t->Certificates.push_back({{leaf.Cert}, leaf.Key});
      t->NextProtos = alpn;
      tls_ = t;
    }
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }

  // The server on its own accept loop: outer is a TCP listener, under TLS
  // offering alpn when tls is set (each accepted connection handshakes on
  // first use, as the protocol listeners' TLS layer does). Nothing is
  // recorded on this path.
  void StartServerOnOuter(Config cfg, bool tls, std::vector<std::string> alpn = {}) {
    auto tcp = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(tcp);
    net::ListenerPtr outer = *tcp;
    if (tls) {
      auto leaf = tls::testcerts::MakeLeaf("zorev.example", {"zorev.example"}, nullptr);
      auto t = std::make_shared<tls::Config>();
      t->Certificates.push_back({{leaf.Cert}, leaf.Key});
      t->NextProtos = alpn;
      outer = std::make_shared<LazyTLSListener>(outer, t);
      clientTLS_ = true;
    }
    port = outer->Addr().Port();
    auto l = Listener::Listen(Context::Background(), io.get_executor(), outer, cfg);
    ASSERT_TRUE(l);
    server = *l;
  }

  // The client's dial: TCP, then TLS offering h2 and http/1.1 when the
  // front speaks TLS.
  httpclient::DialFunc Dial() {
    return [this](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      dials++;
      // Named first: g++ 12 frees temporaries built inside a co_await twice.
      asio::any_io_executor ex = io.get_executor();
      const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
      auto c = co_await net::DialTCP(ex, to);
      if (!c) co_return c.error();
      if (!tls_ && !clientTLS_) co_return net::ConnPtr(*c);
      auto cfg = std::make_shared<tls::Config>();
      cfg->ServerName = "zorev.example";
      cfg->InsecureSkipVerify = true;
      cfg->NextProtos = {"h2", "http/1.1"};
      auto t = co_await tls::DialContext(ctx, *c, cfg);
      if (!t) co_return t.error();
      co_return net::ConnPtr(*t);
    };
  }

  std::shared_ptr<Client> NewClient(Config cfg) {
    cfg.URL = "https://127.0.0.1:" + std::to_string(port) + "/mekya";
    auto c = Client::New(Context::Background(), Dial(), cfg);
    EXPECT_TRUE(c);
    return *c;
  }

  // Runs io until pred holds or the limit passes.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!pred() && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    return pred();
  }

  // Its accept loop still holds the front: closed, it stays until the end.
  void StopServer() {
    if (server) server->Close();
    if (front_) front_->Close();
    server.reset();
    retired_.push_back(std::move(front_));
  }

  void TearDown() override {
    if (server) server->Close();
    if (front_) front_->Close();
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<Listener> server;
  uint16_t port = 0;
  std::vector<Seen> seen;
  int accepted = 0, dials = 0;
  // While set, the front holds each request unanswered; arrived counts
  // the requests it was given.
  bool holdRequests = false;
  int arrived = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto c = co_await front_->Accept();
      if (!c) co_return;
      accepted++;
      asio::co_spawn(io, serve(*c), asio::detached);
    }
  }
  asio::awaitable<void> serve(net::ConnPtr c) {
    const uint16_t clientPort = c->RemoteAddr().Port();
    if (tls_) {
      auto t = co_await tls::AcceptContext(Context::Background(), c, tls_);
      if (!t) co_return;
      c = *t;
    }
    // A plain lambda around a coroutine of its own, named before the
    // co_await: g++ 12 loses a coroutine lambda's captures.
    httpserver::Handler h = [this, inner = server->Handler(), clientPort](httpserver::ResponseWriter& w,
                                                                        httpserver::Request& r) {
      return record(inner, clientPort, w, r);
    };
    co_await httpserver::ServeConn(c, h);
  }
  asio::awaitable<void> record(httpserver::Handler inner, uint16_t clientPort, httpserver::ResponseWriter& w,
                               httpserver::Request& r) {
    arrived++;
    asio::steady_timer pause(io);
    while (holdRequests) {
      pause.expires_after(5ms);
      co_await pause.async_wait(use_nothrow);
    }
    // Recorded once the handler has read the whole body.
    Seen s{r.proto, r.header.Get(std::string(kSessionHeader)), 0, clientPort};
    r.body = std::make_shared<CountingBody>(r.body, [this, s](size_t n) mutable {
      s.body = n;
      seen.push_back(s);
    });
    co_await inner(w, r);
  }

  net::ListenerPtr front_;
  std::vector<net::ListenerPtr> retired_;
  std::shared_ptr<const tls::Config> tls_;
  bool clientTLS_ = false;
};

// Text through a conversation: the client's write reaches the server's
// accepted conversation and the echo comes back.
asio::awaitable<std::string> EchoOnce(std::shared_ptr<Client> c, std::shared_ptr<Listener> server,
                                      asio::any_io_executor ex, std::string text) {
  auto conn = co_await c->Dial(Context::Background(), ex);
  if (!conn) co_return "dial: " + conn.error().Message();
  auto w = co_await (*conn)->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (w.ec) co_return "write: " + w.ec.message();
  auto accepted = co_await server->Accept();
  if (!accepted) co_return "accept: " + accepted.error().Message();
  std::vector<uint8_t> b(text.size());
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await (*accepted)->Read(std::span<uint8_t>(b).subspan(got));
    if (r.ec) co_return "server read: " + r.ec.message();
    got += r.n;
  }
  co_await (*accepted)->Write(b);
  std::string back(text.size(), '\0');
  got = 0;
  while (got < back.size()) {
    auto r = co_await (*conn)->Read({reinterpret_cast<uint8_t*>(back.data()) + got, back.size() - got});
    if (r.ec) co_return "client read: " + r.ec.message();
    got += r.n;
  }
  (*conn)->Close();
  (*accepted)->Close();
  co_return back;
}

asio::awaitable<std::error_code> WriteText(net::ConnPtr c, std::string text) {
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return w.ec;
}

// Reads n bytes on from, writes them back and reads them on to.
asio::awaitable<std::string> EchoBack(net::ConnPtr from, net::ConnPtr to, size_t n) {
  std::string got;
  for (net::ConnPtr c : {from, to}) {
    std::vector<uint8_t> b(n);
    size_t have = 0;
    while (have < n) {
      auto r = co_await c->Read(std::span<uint8_t>(b).subspan(have));
      if (r.ec) co_return "read: " + r.ec.message();
      have += r.n;
    }
    if (c == from) {
      auto w = co_await from->Write(b);
      if (w.ec) co_return "write: " + w.ec.message();
    } else {
      got.assign(b.begin(), b.end());
    }
  }
  co_return got;
}

// Data written just before Close still arrives, then the end of stream:
// the conversation's close travels before its session ends.
asio::awaitable<std::string> WriteAndClose(std::shared_ptr<Client> c, std::shared_ptr<Listener> server,
                                           asio::any_io_executor ex, size_t n) {
  auto conn = co_await c->Dial(Context::Background(), ex);
  if (!conn) co_return "dial: " + conn.error().Message();
  const std::vector<uint8_t> data(n, 'w');
  auto w = co_await (*conn)->Write(data);
  if (w.ec) co_return "write: " + w.ec.message();
  (*conn)->Close();
  auto accepted = co_await server->Accept();
  if (!accepted) co_return "accept: " + accepted.error().Message();
  std::string got;
  std::vector<uint8_t> b(8192);
  for (;;) {
    auto r = co_await (*accepted)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) {
      if (!IsEOFCode(r.ec)) co_return "server read: " + r.ec.message();
      break;
    }
  }
  (*accepted)->Close();
  co_return got;
}

Config Polling() {
  Config cfg;
  cfg.PollingIntervalInitial = 50;
  cfg.MaxWriteDelay = 10;
  cfg.MaxWriteDurationMs = 1000;
  cfg.PacketWritingBuffer = 64;
  return cfg;
}

TEST_F(ZorevFixture, CloseDeliversWhatWasWritten) {
  StartServer(Polling());
  auto c = NewClient(Polling());
  EXPECT_EQ(RunCo(io, WriteAndClose(c, server, io.get_executor(), 60000)), std::string(60000, 'w'));
  c->Close();
}

TEST_F(ZorevFixture, EchoOverHTTP2WithPriorKnowledge) {
  // Responses stay open far longer than the exchange: each bundle must
  // arrive as it is flushed.
  Config scfg = Polling();
  scfg.MaxWriteDurationMs = 60000;
  scfg.MaxSimultaneousWriteConnection = 4;
  StartServer(scfg);
  auto c = NewClient(Polling());
  const std::string text(20000, 'z');
  EXPECT_EQ(RunCo(io, EchoOnce(c, server, io.get_executor(), text)), text);
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.proto, "HTTP/2.0");
  // One session: every request of the conversation carries one identifier.
  EXPECT_EQ(seen.front().session.size(), 22u);
  EXPECT_EQ(seen.back().session, seen.front().session);
  EXPECT_EQ(accepted, 1);
  c->Close();
}

// The listener's own accept loop serves the conversations: in the clear
// (HTTP/2 with prior knowledge) and under TLS whatever the ALPN settles on
// (h2, http/1.1, or none at all, which the client takes as HTTP/1.1).
TEST_F(ZorevFixture, EchoThroughTheListenersOwnAcceptLoop) {
  const struct {
    const char* name;
    bool tls;
    std::vector<std::string> alpn;
  } cases[] = {
      {"clear", false, {}},
      {"tls h2", true, {"h2", "http/1.1"}},
      {"tls http/1.1", true, {"http/1.1"}},
      {"tls without alpn", true, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StartServerOnOuter(Polling(), k.tls, k.alpn);
    auto c = NewClient(Polling());
    c->RoundTripper()->parkFor = 1ms;
    const std::string text(20000, 'o');
    EXPECT_EQ(RunCo(io, EchoOnce(c, server, io.get_executor(), text)), text);
    c->Close();
    server->Close();
    io.restart();
    io.poll();
  }
}

// One listener over two sockets: a session whose requests come in over
// both (an HTTP/2 pool of two, each connection to the other socket) is one
// session with one conversation.
TEST_F(ZorevFixture, TwoSocketsShareTheSessions) {
  std::vector<net::ListenerPtr> outers;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 2; i++) {
    auto tcp = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(tcp);
    ports.push_back((*tcp)->Addr().Port());
    outers.push_back(*tcp);
  }
  auto l = Listener::Listen(Context::Background(), std::vector<asio::any_io_executor>{io.get_executor()}, outers,
                            Polling());
  ASSERT_TRUE(l);
  server = *l;
  std::vector<uint16_t> dialled;
  auto dial = [this, ports, &dialled](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    asio::any_io_executor ex = io.get_executor();
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), ports[dialled.size() % 2]};
    dialled.push_back(ports[dialled.size() % 2]);
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  Config cfg = Polling();
  cfg.H2PoolSize = 2;
  cfg.URL = "https://127.0.0.1/";
  auto c = Client::New(Context::Background(), dial, cfg);
  ASSERT_TRUE(c);
  auto conn = RunCo(io, (*c)->Dial(Context::Background(), io.get_executor()));
  ASSERT_TRUE(conn);
  const std::string first(20000, '1'), second(20000, '2');
  ASSERT_FALSE(RunCo(io, WriteText(*conn, first)));
  auto accepted = RunCo(io, server->Accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(RunCo(io, EchoBack(*accepted, *conn, first.size())), first);
  // Both sockets carry the session's requests from here on.
  ASSERT_TRUE(RunUntil([&] { return dialled.size() >= 2; }));
  ASSERT_FALSE(RunCo(io, WriteText(*conn, second)));
  EXPECT_EQ(RunCo(io, EchoBack(*accepted, *conn, second.size())), second);
  EXPECT_EQ(server->Sessions(), 1u);
  (*conn)->Close();
  (*accepted)->Close();
  (*c)->Close();
}

// A front that negotiates only http/1.1: the first request's HTTP/2 dial
// parks its connection, the retry takes it over HTTP/1.1, and the address
// is known as HTTP/1.1 from then on.
TEST_F(ZorevFixture, HTTP1ByALPNTakesTheParkedConnection) {
  StartServer(Polling(), {"http/1.1"});
  Config cfg = Polling();
  cfg.PollingIntervalInitial = 60000;  // one request, when a packet comes
  cfg.MaxWriteDelay = 0;
  auto c = NewClient(cfg);
  auto pc = c->NewSession(io.get_executor());
  ASSERT_TRUE(pc);
  const auto packet = Bytes("one packet");
  RunCo(io, [&]() -> asio::awaitable<void> { (void)co_await (*pc)->WriteTo(packet, {}); }());
  ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].proto, "HTTP/1.1");
  EXPECT_EQ(seen[0].body, packet.size() + 2);
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(c->RoundTripper()->ParkedCount(), 0u);
  // Later conversations go over HTTP/1.1 at once: and all of it works.
  const std::string text(5000, 'h');
  c->RoundTripper()->parkFor = 1ms;
  EXPECT_EQ(RunCo(io, EchoOnce(c, server, io.get_executor(), text)), text);
  for (const auto& s : seen) EXPECT_EQ(s.proto, "HTTP/1.1");
  EXPECT_EQ(c->RoundTripper()->ParkedCount(), 0u);
  c->Close();
}

// MaxRequestSize 100 and 40-byte packets: two bundles (84 bytes) per
// request, the third packet opens the next.
TEST_F(ZorevFixture, MaxRequestSizeCarriesOver) {
  Config cfg = Polling();
  cfg.PollingIntervalInitial = 60000;
  cfg.MaxWriteDelay = 300;
  cfg.MaxRequestSize = 100;
  StartServer(cfg);
  auto c = NewClient(cfg);
  auto pc = c->NewSession(io.get_executor());
  ASSERT_TRUE(pc);
  RunCo(io, [&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> p(40, 'p');
    for (int i = 0; i < 5; i++) (void)co_await (*pc)->WriteTo(p, {});
  }());
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 3; }));
  std::vector<size_t> sizes;
  for (const auto& s : seen) sizes.push_back(s.body);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{42, 84, 84}));

  // A packet whose bundle alone is above the limit goes alone.
  seen.clear();
  RunCo(io, [&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> p(150, 'q');
    (void)co_await (*pc)->WriteTo(p, {});
  }());
  ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].body, 152u);
  c->Close();
}

// A burst of 6 MB of packets: over HTTP/2 each request stays within the
// stream window the server grants (our server's 4 MiB), so none waits for
// the server to open it; over HTTP/1.1 no window cuts it. The first packet
// learns the protocol.
TEST_F(ZorevFixture, HTTP2BodiesKeepWithinTheServersStreamWindow) {
  struct Case {
    std::vector<std::string> alpn;
    std::string proto;
    size_t most;  // the largest body allowed; 0: no window
  };
  const Case cases[] = {{{}, "HTTP/2.0", size_t(http2::Settings{}.streamWindow)}, {{"http/1.1"}, "HTTP/1.1", 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.proto);
    Config cfg = Polling();
    cfg.PollingIntervalInitial = 60000;
    cfg.MaxWriteDelay = 300;
    seen.clear();
    StartServer(cfg, k.alpn);
    auto c = NewClient(cfg);
    c->RoundTripper()->parkFor = 1ms;
    auto pc = c->NewSession(io.get_executor());
    ASSERT_TRUE(pc);
    RunCo(io, [&]() -> asio::awaitable<void> { (void)co_await (*pc)->WriteTo(Bytes("hello"), {}); }());
    ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
    seen.clear();
    const size_t n = 100, packet = 60000;
    RunCo(io, [&]() -> asio::awaitable<void> {
      const std::vector<uint8_t> p(packet, 'b');
      for (size_t i = 0; i < n; i++) (void)co_await (*pc)->WriteTo(p, {});
    }());
    size_t total = 0;
    ASSERT_TRUE(RunUntil([&] {
      total = 0;
      for (const auto& s : seen) total += s.body;
      return total >= n * (packet + 2);
    }));
    EXPECT_EQ(total, n * (packet + 2));
    size_t largest = 0;
    for (const auto& s : seen) {
      EXPECT_EQ(s.proto, k.proto);
      largest = std::max(largest, s.body);
    }
    if (k.most) {
      EXPECT_LE(largest, k.most);
    } else {
      EXPECT_GT(largest, size_t(http2::Settings{}.streamWindow)) << seen.size() << " requests";
    }
    c->Close();
    StopServer();
  }
}

// While every request of a session is unanswered (their bodies may still
// be on the way), the next waits rather than ending the oldest: the front
// is given no more than the bound, and the held ones all come through
// once it answers.
TEST_F(ZorevFixture, UnansweredRequestsAreNotEnded) {
  Config cfg = Polling();
  cfg.PollingIntervalInitial = 0;  // a request every 10 ms
  StartServer(cfg);
  holdRequests = true;
  auto c = NewClient(cfg);
  auto pc = c->NewSession(io.get_executor());
  ASSERT_TRUE(pc);
  RunUntil([] { return false; }, 1s);
  EXPECT_EQ(arrived, int(kMaxRequestsInFlight));
  EXPECT_EQ(c->RequestsInFlight(), int64_t(kMaxRequestsInFlight));
  holdRequests = false;
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= kMaxRequestsInFlight + 5; }));
  // Every held request reached the handler with its body.
  std::set<std::string> sessions;
  for (size_t i = 0; i < kMaxRequestsInFlight; i++) sessions.insert(seen[i].session);
  EXPECT_EQ(sessions.size(), 1u);
  (*pc)->Close();
  c->Close();
}

// H2PoolSize 3: requests rotate over three HTTP/2 connections, 1, 2, 3, 1.
TEST_F(ZorevFixture, H2PoolRotates) {
  Config cfg = Polling();
  cfg.PollingIntervalInitial = 60000;
  cfg.MaxWriteDelay = 0;
  cfg.MaxWriteDurationMs = 0;
  cfg.H2PoolSize = 3;
  StartServer(cfg);
  auto c = NewClient(cfg);
  auto pc = c->NewSession(io.get_executor());
  ASSERT_TRUE(pc);
  for (size_t i = 0; i < 4; i++) {
    RunCo(io, [&]() -> asio::awaitable<void> { (void)co_await (*pc)->WriteTo(Bytes("x"), {}); }());
    ASSERT_TRUE(RunUntil([&] { return seen.size() > i; }));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0].clientPort, seen[1].clientPort);
  EXPECT_NE(seen[1].clientPort, seen[2].clientPort);
  EXPECT_NE(seen[0].clientPort, seen[2].clientPort);
  EXPECT_EQ(seen[3].clientPort, seen[0].clientPort);
  EXPECT_EQ(accepted, 3);
  c->Close();
}

// A record with every key absent, as the outbound's and the server's are.
struct ZeroRecord {
  mkcp::Config KCP;
  std::string URL;
  int64_t H2PoolSize = 0, MaxWriteDelay = 0, MaxRequestSize = 0, PollingIntervalInitial = 0, MaxWriteSize = 0,
          MaxWriteDurationMs = 0, MaxSimultaneousWriteConnection = 0, PacketWritingBuffer = 0;
};

// Both ends at their defaults carry a conversation, and an idle session
// polls at the default pace, not one request after another.
TEST_F(ZorevFixture, RecordsAtTheirDefaultsWork) {
  const Config cfg = ConfigFrom(ZeroRecord{});
  EXPECT_EQ(cfg.PollingIntervalInitial, kDefaultPollingIntervalMs);
  StartServer(cfg);
  auto c = NewClient(cfg);
  const std::string text(20000, 'd');
  EXPECT_EQ(RunCo(io, EchoOnce(c, server, io.get_executor(), text)), text);
  // The echo's session may still send (acknowledgements, resends under
  // load): only the idle session's requests count.
  std::set<std::string> echo;
  for (const auto& s : seen) echo.insert(s.session);
  auto pc = c->NewSession(io.get_executor());
  ASSERT_TRUE(pc);
  seen.clear();
  RunUntil([] { return false; }, 2s);
  const auto idle = std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return !echo.count(s.session); });
  EXPECT_GE(idle, 2);
  EXPECT_LE(idle, 2000 / kDefaultPollingIntervalMs + 3);
  EXPECT_LE(c->RequestsInFlight(), int64_t(kMaxRequestsInFlight));
  (*pc)->Close();
  c->Close();
}

// An interval of zero or below still pauses between polls, and a session
// keeps a bounded number of requests open while the server would hold
// every response open for a minute.
TEST_F(ZorevFixture, PollingFloorAndBoundedRequests) {
  Config scfg;
  scfg.MaxWriteDurationMs = 60000;
  scfg.PacketWritingBuffer = 64;
  StartServer(scfg);
  for (int64_t interval : {int64_t(0), int64_t(-5)}) {
    SCOPED_TRACE(interval);
    Config cfg;
    cfg.PollingIntervalInitial = interval;
    auto c = NewClient(cfg);
    auto pc = c->NewSession(io.get_executor());
    ASSERT_TRUE(pc);
    seen.clear();
    int64_t most = 0;
    RunUntil(
        [&] {
          most = std::max(most, c->RequestsInFlight());
          return false;
        },
        1s);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), size_t(1000 / kMinPollingIntervalMs + 20));
    EXPECT_GE(most, 2);
    // An evicted request may still be ending while its successor starts.
    EXPECT_LE(most, int64_t(2 * kMaxRequestsInFlight));
    (*pc)->Close();
    c->Close();
    ASSERT_TRUE(RunUntil([&] { return c->RequestsInFlight() == 0; }));
  }
}

// A plain HTTP/1.1 POST to the fixture's front with a session header; the
// response head is back when this returns.
asio::awaitable<Result<httpclient::Response>> Post(httpclient::RoundTripperPtr rt, uint16_t port, std::string id,
                                                   std::vector<uint8_t> body) {
  httpclient::Request req;
  req.method = "POST";
  req.scheme = "http";
  req.host = "127.0.0.1:" + std::to_string(port);
  req.header.Set(kSessionHeader, id);
  req.bodyBytes = std::move(body);
  req.ctx = Context::Background();
  co_return co_await rt->RoundTrip(std::move(req));
}

asio::awaitable<std::string> ReadBody(httpclient::BodyPtr body) {
  std::string out;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await body->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) co_return out;
  }
}

// An opening mKCP data packet (no seed, no header) of conversation 7.
std::vector<uint8_t> OpeningPacket() {
  mkcp::PacketWriter w(*mkcp::Security(mkcp::Config{}), mkcp::NewPacketHeader(""));
  mkcp::DataSegment d;
  d.conv = 7;
  d.payload = Bytes("hello");
  std::vector<uint8_t> packet, body;
  w.Build(d, packet);
  (void)AppendBundle(body, packet);
  return body;
}

// The response limits: MaxWriteSize ends a response once that many bytes
// went down (here the conversation's acknowledgements), and with
// MaxSimultaneousWriteConnection 1 a newer request of the session ends the
// older response.
TEST_F(ZorevFixture, ResponseLimits) {
  Config cfg;
  cfg.MaxWriteDurationMs = 120000;  // only the limits end these responses
  cfg.PacketWritingBuffer = 64;
  cfg.MaxWriteSize = 100;
  StartServer(cfg);
  auto dial = [this](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    // Named first: g++ 12 frees temporaries built inside a co_await twice.
    asio::any_io_executor ex = io.get_executor();
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  auto rt = httpclient::NewHTTP1Transport(dial);
  auto r = RunCo(io, Post(rt, port, "c2l6ZQ", OpeningPacket()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  const std::string body = RunCo(io, ReadBody(r->body));
  size_t bundles = 0, last = 0;
  auto err = ForEachBundle({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, [&](std::span<const uint8_t> p) {
    bundles++;
    last = p.size() + 2;
  });
  EXPECT_FALSE(err);
  EXPECT_GE(body.size(), 100u);
  EXPECT_LT(body.size() - last, 100u);  // it ended with the bundle that reached the limit
  EXPECT_GE(bundles, 2u);
  httputils::CloseTransport(*rt);
}

TEST_F(ZorevFixture, ANewerResponseEvictsTheOlder) {
  Config cfg;
  cfg.MaxWriteDurationMs = 120000;
  cfg.PacketWritingBuffer = 64;
  cfg.MaxSimultaneousWriteConnection = 1;
  StartServer(cfg);
  auto dial = [this](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    // Named first: g++ 12 frees temporaries built inside a co_await twice.
    asio::any_io_executor ex = io.get_executor();
    const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  auto rt = httpclient::NewHTTP1Transport(dial);
  auto older = RunCo(io, Post(rt, port, "ZXZpY3Q", {}));
  ASSERT_TRUE(older);
  auto newer = RunCo(io, Post(rt, port, "ZXZpY3Q", {}));
  ASSERT_TRUE(newer);
  // The older response ends (within RunCo's limit, far below the 120 s the
  // response could stay open); the newer one is still open.
  EXPECT_EQ(RunCo(io, ReadBody(older->body)), "");
  EXPECT_EQ(server->Sessions(), 1u);
  auto newerEnded = std::make_shared<bool>(false);
  asio::co_spawn(io, ReadBody(newer->body), [newerEnded](std::exception_ptr, std::string) { *newerEnded = true; });
  RunUntil([&] { return *newerEnded; }, 1s);
  EXPECT_FALSE(*newerEnded);
  newer->body->Close();
  httputils::CloseTransport(*rt);
}

// The handler's own answers: a bad session header, a body over 16 MiB
// (refused before it is read whole), a body cut inside a bundle.
TEST_F(ZorevFixture, HandlerRefusals) {
  StartServer(Polling());
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::string big = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Session-ID: AAAA\r\nContent-Length: " +
                          std::to_string(kMaxRequestBody + 1) + "\r\n\r\n";
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Session-ID: !!\r\nContent-Length: 0\r\n\r\n", "400 Bad Request"},
      {big, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Session-ID: AAAA\r\nContent-Length: 3\r\n\r\n\x00\x05x"s, "400 Bad Request"},
  };
  const char* bodies[] = {"invalid session id\n", "zorev: request body too large\n", "unexpected EOF\n"};
  // The peer stays (no end of input after the request): the answer's
  // Connection: close ends the exchange.
  testing::ScriptedConn::Options opt;
  opt.end = {};
  for (size_t i = 0; i < std::size(cases); i++) {
    auto conn = testing::ScriptedConn::Make(io.get_executor(), cases[i].request, opt);
    SCOPED_TRACE(i);
    RunCo(io, httpserver::ServeConn(conn, server->Handler()), 5s);
    const std::string out = conn->Written();
    EXPECT_NE(out.find(cases[i].answer), std::string::npos) << out;
    EXPECT_NE(out.find(bodies[i]), std::string::npos) << out;
    EXPECT_LT(conn->Consumed(), size_t(1024));
  }
}

// A session without a request for the idle time ends; one that keeps
// polling stays.
TEST_F(ZorevFixture, IdleSessionsEnd) {
  ServerOptions so;
  so.sessionIdle = 300ms;
  Config cfg = Polling();
  cfg.MaxWriteDurationMs = 0;
  StartServer(cfg, {}, so);
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Session-ID: AAAA\r\nContent-Length: 0\r\n\r\n";
  testing::ScriptedConn::Options opt;
  opt.end = {};
  auto conn = testing::ScriptedConn::Make(io.get_executor(), req, opt);
  RunCo(io, httpserver::ServeConn(conn, server->Handler()));
  EXPECT_EQ(server->Sessions(), 1u);
  ASSERT_TRUE(RunUntil([&] { return server->Sessions() == 0; }, 5s));
}

}  // namespace
}  // namespace veltrane::transport::zorev
