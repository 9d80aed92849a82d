// The raw DNS relay against kdig: a loopback TCP listener runs RelayDnsConn
// and a UDP socket answers each datagram with relayDnsPacket (a packet
// caller's 2048-byte limit), both over a small DNS service of the test's.
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

namespace veltrane::resolver {
namespace {

namespace vt = veltrane::testing;

// Answers "n<count>.example." with count A records; remembers query ids.
class CountingService : public Service {
 public:
  asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr, const dnsmsg::Msg& q) override {
    {
      std::lock_guard lk(mu_);
      ids_.push_back(q.Id);
    }
    dnsmsg::Msg m;
    m.RecursionAvailable = true;
    if (q.Question.empty()) co_return m;
    const std::string& name = q.Question[0].Name;
    size_t count = name.size() > 1 && name[0] == 'n' ? std::strtoul(name.c_str() + 1, nullptr, 10) : 0;
    for (size_t i = 0; i < count; ++i) {
      dnsmsg::RR rr;
      rr.Name = name;
      rr.Type = dnsmsg::TypeA;
      rr.Ttl = 300;
      rr.Data = dnsmsg::AddrData{netip::IPAddr::V4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))};
      m.Answer.push_back(std::move(rr));
    }
    co_return m;
  }
  std::vector<uint16_t> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> ids_;
};

class RelayServer {
 public:
  RelayServer() {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    lis_ = *l;
    port_ = lis_->Addr().Port();
    auto u = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), port_});
    if (!u) throw std::runtime_error(u.error().Message());
    udp_ = *u;
    runtime::Spawn(io_.get_executor(), AcceptLoop(lis_), "accept");
    runtime::Spawn(io_.get_executor(), PacketLoop(udp_), "udp");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayServer() {
    asio::post(io_, [this] {
      lis_->Close();
      udp_->Close();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  static asio::awaitable<void> AcceptLoop(net::ListenerPtr lis) {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) co_return;
      runtime::Spawn(c.value()->GetExecutor(), Serve(*c), "relay");
    }
  }
  static asio::awaitable<void> Serve(net::ConnPtr c) {
    co_await RelayDnsConn(Context::Background(), std::move(c), std::chrono::seconds(10));
  }
  static asio::awaitable<void> PacketLoop(std::shared_ptr<net::UdpConn> udp) {
    std::vector<uint8_t> in(65535), out(buf::PacketBufferSize);
    for (;;) {
      auto r = co_await udp->ReadFrom(in);
      if (r.ec) co_return;
      auto reply = co_await relayDnsPacket(Context::Background(), std::span(in).first(r.n), out, 2048);
      if (!reply) continue;
      co_await udp->WriteTo(reply->Bytes(), r.from);
    }
  }

  asio::io_context io_;
  net::ListenerPtr lis_;
  std::shared_ptr<net::UdpConn> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Dig {
  int status = -1;
  std::string out;
  uint16_t id = 0;
  std::string rcode;
  std::vector<std::string> flags;
  size_t answers = 0;
  size_t received = 0;  // reply size in bytes
};

Dig RunKdig(uint16_t port, const std::string& name, std::vector<std::string> opts) {
  std::vector<std::string> argv{"kdig", "@127.0.0.1", "-p", std::to_string(port), name, "A", "+retry=0", "+time=5"};
  argv.insert(argv.end(), opts.begin(), opts.end());
  auto r = vt::Run(argv);
  Dig d;
  d.status = r.status;
  d.out = r.out + r.err;
  // The token after a marker in kdig's output, up to one of the stop bytes.
  auto after = [&](std::string_view marker, std::string_view stops) -> std::string {
    size_t at = r.out.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return r.out.substr(at, r.out.find_first_of(stops, at) - at);
  };
  d.rcode = after("status: ", ";\n");
  if (auto id = after("; id: ", " \n"); !id.empty()) d.id = static_cast<uint16_t>(std::stoul(id));
  std::istringstream f(after(";; Flags: ", ";\n"));
  for (std::string t; f >> t;) d.flags.push_back(t);
  if (auto n = after("ANSWER: ", ";\n"); !n.empty()) d.answers = std::stoul(n);
  if (auto n = after(";; Received ", " \n"); !n.empty()) d.received = std::stoul(n);
  return d;
}

class RelayPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::HaveProgram("kdig")) GTEST_SKIP() << "kdig (knot-dnsutils) is not installed";
    service_ = std::make_shared<CountingService>();
    GlobalDnsService.Store(service_);
    server_ = std::make_unique<RelayServer>();
  }
  void TearDown() override {
    server_.reset();
    GlobalDnsService.Store(nullptr);
  }
  std::shared_ptr<CountingService> service_;
  std::unique_ptr<RelayServer> server_;
};

TEST_F(RelayPeerTest, StreamAnswersCarryTheQueryId) {
  Dig d = RunKdig(server_->Port(), "n5.example", {"+tcp"});
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.rcode, "NOERROR") << d.out;
  EXPECT_EQ(d.answers, 5u) << d.out;
  ASSERT_EQ(service_->Ids().size(), 1u);
  EXPECT_EQ(d.id, service_->Ids()[0]) << d.out;
  EXPECT_THAT(d.flags, ::testing::Contains("qr"));
  EXPECT_THAT(d.flags, ::testing::Contains("rd"));
  EXPECT_THAT(d.out, ::testing::HasSubstr("n5.example."));
}

TEST_F(RelayPeerTest, StreamRepliesAreNotCut) {
  // About 16 KB of answers: more than any datagram limit, whole over TCP.
  Dig d = RunKdig(server_->Port(), "n1000.example", {"+tcp", "+bufsize=4096"});
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.answers, 1000u);
  EXPECT_THAT(d.flags, ::testing::Not(::testing::Contains("tc")));
}

TEST_F(RelayPeerTest, PacketRepliesAreCutToTheClientSizeAndTheLimit) {
  struct Case {
    std::vector<std::string> opts;
    size_t limit;
  };
  const Case cases[] = {
      {{"+notcp", "+ignore", "+bufsize=4096"}, 2048},  // the packet callers' limit
      {{"+notcp", "+ignore", "+noedns"}, 512},         // no EDNS0: 512
      {{"+notcp", "+ignore", "+bufsize=1232"}, 1232},  // the client's own size
  };
  for (const auto& c : cases) {
    Dig d = RunKdig(server_->Port(), "n300.example", c.opts);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.rcode, "NOERROR") << d.out;
    EXPECT_THAT(d.flags, ::testing::Contains("tc")) << d.out;
    EXPECT_LE(d.received, c.limit) << d.out;
    EXPECT_GT(d.received, c.limit - 32) << "as many records as fit: " << d.out;
    EXPECT_GT(d.answers, 0u);
    EXPECT_LT(d.answers, 300u);
    ASSERT_FALSE(service_->Ids().empty());
    EXPECT_EQ(d.id, service_->Ids().back()) << d.out;
  }
}

TEST_F(RelayPeerTest, WithoutAServiceEveryQueryGetsServfail) {
  GlobalDnsService.Store(nullptr);
  for (std::string mode : {"+tcp", "+notcp"}) {
    Dig d = RunKdig(server_->Port(), "n5.example", {mode});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.rcode, "SERVFAIL") << mode << ": " << d.out;
    EXPECT_EQ(d.answers, 0u);
    // kdig itself refuses a reply with another id or question.
    EXPECT_THAT(d.out, ::testing::HasSubstr("n5.example."));
  }
}

}  // namespace
}  // namespace veltrane::resolver
