#include "core/dns/doq.h"

#include "core/testing/async.h"
#include "core/testing/process.h"
#include "tests/doq/doq_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>

#include <gtest/gtest.h>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

dnsmsg::Msg Query(std::string name, uint16_t type, uint16_t id) {
  dnsmsg::Msg m;
  m.SetQuestion(std::move(name), type);
  m.Id = id;
  return m;
}

class DoQ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!veltrane::testing::HaveProgram("dnsmasq")) return;
    port_ = veltrane::testing::FreePort();
    dnsmasq_ = new veltrane::testing::Process({"dnsmasq", "--no-daemon", "--port=" + std::to_string(port_),
                                               "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                               "--no-hosts", "--pid-file=", "--log-facility=-",
                                               "--address=/a.test/192.0.2.10"});
    up_ = veltrane::testing::WaitForPort(port_);
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    if (!up_) GTEST_SKIP() << "dnsmasq not available";
  }
  std::shared_ptr<dnsOverQUIC> Client(const std::string& addr) {
    return newDoQ(addr, nullptr, {{"skip-cert-verify", "true"}}, nullptr, "");
  }
  static inline veltrane::testing::Process* dnsmasq_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
};

TEST_F(DoQ, IdIsSentAsZeroAndRestored) {
  testdoq::Server srv(port_);
  auto c = Client(srv.Addr());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 4660));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r) co_return;
    EXPECT_EQ(r->Id, 4660);
    EXPECT_EQ(r->Answer.size(), 1u);
    if (!r->Answer.empty()) { EXPECT_EQ(r->Answer[0].String(), "a.test.\t0\tIN\tA\t192.0.2.10"); }
    // A second query shares the connection.
    auto r2 = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 7));
    EXPECT_TRUE(r2.ok());
    if (r2) { EXPECT_EQ(r2->Id, 7); }
  }());
  EXPECT_EQ(srv.Ids(), (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(srv.accepted.load(), 1);
  c->Close();
}

TEST_F(DoQ, TooLargeFailsBeforeDialing) {
  testdoq::Server srv(port_);
  auto c = Client(srv.Addr());
  // Two TXT records in the additional section, 65536 bytes together: the
  // question (12 + 12 bytes) and per record a 2-byte name pointer, 10 bytes
  // of type, class, TTL and length, then the strings (1 + length each).
  auto q = Query("a.test.", dnsmsg::TypeA, 1);
  auto txt = [](size_t bytes) {
    dnsmsg::RR rr;
    rr.Name = "a.test.";
    rr.Type = dnsmsg::TypeTXT;
    dnsmsg::TXTData d;
    while (bytes > 0) {
      size_t n = std::min<size_t>(bytes, 256);
      d.Txt.push_back(std::string(n - 1, 'x'));
      bytes -= n;
    }
    rr.Data = d;
    return rr;
  };
  size_t base = dnsmsg::Pack(q)->size();
  q.Additional.push_back(txt(40000));
  size_t first = dnsmsg::Pack(q)->size();
  q.Additional.push_back(txt(65536 - first - 12));
  EXPECT_FALSE(dnsmsg::Pack(q).ok());  // the packer itself stops at 65535
  EXPECT_EQ(base, 24u);
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, q);
    EXPECT_FALSE(r.ok());
    if (!r) { EXPECT_EQ(r.error().Message(), "DNS message is too large: 65536 > 65535"); }
  }());
  EXPECT_EQ(srv.accepted.load(), 0);
}

TEST_F(DoQ, EmptyResponseFailsAndClosesWithCodeOne) {
  testdoq::Server srv(port_);
  srv.mode = testdoq::Mode::kEmpty;
  auto c = Client(srv.Addr());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_FALSE(r.ok());
    if (!r) { EXPECT_EQ(r.error().Message(), "received empty response from " + srv.Addr()); }
    EXPECT_EQ(c->current(), nullptr);
    for (int i = 0; i < 100 && srv.Closes().empty(); i++) co_await Sleep(10ms);
  }());
  EXPECT_EQ(srv.Closes(), (std::vector<uint64_t>{1}));
}

TEST_F(DoQ, IdleClosedConnectionIsReplaced) {
  quic::Config idle;
  idle.maxIdleTimeout = 300ms;
  testdoq::Server srv(port_, idle);
  auto c = Client(srv.Addr());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    auto first = c->current();
    // The server's 300 ms idle time-out ends it (our keep-alive is 20 s).
    auto e = co_await first->Done();
    EXPECT_TRUE(e.Is(quic::Errc::idle_timeout)) << e.Message();
    auto r2 = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 2));
    EXPECT_TRUE(r2.ok()) << r2.error().Message();
    EXPECT_NE(c->current(), first);
  }());
  EXPECT_EQ(srv.accepted.load(), 2);
  c->Close();
}

TEST_F(DoQ, ContextEndWhileWaitingClosesTheConnection) {
  testdoq::Server srv(port_);
  srv.mode = testdoq::Mode::kSilent;
  auto c = Client(srv.Addr());
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    asio::steady_timer t(io, 200ms);
    t.async_wait([cancel = cancel](const boost::system::error_code&) { cancel(); });
    auto start = std::chrono::steady_clock::now();
    auto r = co_await c->ExchangeContext(ctx, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(c->current(), nullptr);
    for (int i = 0; i < 100 && srv.Closes().empty(); i++) co_await Sleep(10ms);
    EXPECT_EQ(srv.Closes(), (std::vector<uint64_t>{1}));
    // The next query opens a new connection.
    srv.mode = testdoq::Mode::kForward;
    auto r2 = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 2));
    EXPECT_TRUE(r2.ok()) << r2.error().Message();
  }());
  EXPECT_EQ(srv.accepted.load(), 2);
  c->Close();
}

TEST_F(DoQ, ResetConnectionWithoutConnectionDoesNothingAndWithOneClosesWithZero) {
  testdoq::Server srv(port_);
  auto c = Client(srv.Addr());
  c->ResetConnection();
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_TRUE(r.ok());
    c->ResetConnection();
    EXPECT_EQ(c->current(), nullptr);
    for (int i = 0; i < 100 && srv.Closes().empty(); i++) co_await Sleep(10ms);
  }());
  EXPECT_EQ(srv.Closes(), (std::vector<uint64_t>{0}));
}

TEST_F(DoQ, NoServerFailsWithTheDialText) {
  auto port = veltrane::testing::FreePort();
  auto c = newDoQ("127.0.0.1:" + std::to_string(port), nullptr, {{"skip-cert-verify", "true"}}, nullptr, "");
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    asio::steady_timer t(io, 1s);
    t.async_wait([cancel = cancel](const boost::system::error_code&) { cancel(); });
    auto r = co_await c->ExchangeContext(ctx, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_FALSE(r.ok());
    if (!r) {
      EXPECT_EQ(r.error().Message().rfind("opening quic connection to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
          << r.error().Message();
    }
  }());
}

// A UDP relay in front of the server with a socket per client flow. Cut
// makes the flows it carries go nowhere either way: what a server restarted
// in another process is to a connection it never knew (no answer, and
// stateless resets under a key the client cannot check).
class Relay {
 public:
  Relay(asio::io_context& io, uint16_t to) : io_(io), to_(net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), to})) {
    front_ = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    asio::co_spawn(io, Front(), asio::detached);
  }
  ~Relay() { Close(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(front_->LocalAddr().Port()); }
  void Cut() {
    for (auto& [_, f] : flows_) f->cut = true;
  }
  void Close() {
    front_->Close();
    for (auto& [_, f] : flows_) f->back->Close();
  }

 private:
  struct Flow {
    std::shared_ptr<net::UdpConn> back;
    bool cut = false;
  };
  asio::awaitable<void> Front() {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await front_->ReadFrom(b);
      if (r.ec) co_return;
      const net::Address from = net::Address::UDP(r.from.AddrPort());
      auto& f = flows_[from.String()];
      if (!f) {
        f = std::make_shared<Flow>();
        f->back = *net::UdpConn::Listen(io_.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
        asio::co_spawn(io_, Back(f, from), asio::detached);
      }
      if (!f->cut) co_await f->back->WriteTo(std::span(b).first(r.n), to_);
    }
  }
  asio::awaitable<void> Back(std::shared_ptr<Flow> f, net::Address client) {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await f->back->ReadFrom(b);
      if (r.ec) co_return;
      if (!f->cut) co_await front_->WriteTo(std::span(b).first(r.n), client);
    }
  }
  asio::io_context& io_;
  net::Address to_;
  std::shared_ptr<net::UdpConn> front_;
  std::map<std::string, std::shared_ptr<Flow>> flows_;
};

// The upstream restarts while the connection is quiet: the next query finds
// the connection dead and goes out again on a new one, within its own
// time, instead of timing out on the old one.
TEST_F(DoQ, AQueryOnAConnectionToARestartedServerIsRetriedOnANewOne) {
  auto srv = std::make_unique<testdoq::Server>(port_);
  asio::io_context io;
  Relay relay(io, srv->Port());
  auto c = Client(relay.Addr());
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto r = co_await c->ExchangeContext(nullptr, Query("a.test.", dnsmsg::TypeA, 1));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    auto first = c->current();
    relay.Cut();
    const uint16_t port = srv->Port();
    srv.reset();
    srv = std::make_unique<testdoq::Server>(port_, quic::Config{}, port);
    co_await Sleep(quic::Connection::kReuseQuiet + 200ms);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 4s);
    auto r2 = co_await c->ExchangeContext(ctx, Query("a.test.", dnsmsg::TypeA, 2));
    cancel();
    EXPECT_TRUE(r2.ok()) << r2.error().Message();
    if (r2) { EXPECT_EQ(r2->Id, 2); }
    EXPECT_NE(c->current(), first);
  }());
  EXPECT_EQ(srv->accepted.load(), 1);
  c->Close();
  relay.Close();
  io.run_for(100ms);
}

}  // namespace
}  // namespace veltrane::dns
