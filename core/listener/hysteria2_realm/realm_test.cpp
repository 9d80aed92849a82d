// The realm rendezvous server through curl on loopback: every row of the
// error table, register, heartbeat, the exact event-stream bytes, a
// connect answered by the server, a deregister ending a waiting connect
// and the event stream, the per-address limit and expiry on an injected
// clock.
#include "core/listener/hysteria2_realm/realm.h"

#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace veltrane::listener::hysteria2_realm {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

const std::string kToken = "realm-secret";
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kObfs(64, 'a');

class RealmServer : public ::testing::Test, protected testutil::TestWorkers {
 protected:
  void SetUp() override {
    if (!vt::HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    Start({});
  }
  void TearDown() override {
    if (l_) l_->Close();
  }
  void Start(std::function<void(config::Hysteria2RealmServer&)> change) {
    if (l_) l_->Close();
    config::Hysteria2RealmServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Token = kToken;
    c.MaxRealms = 65536;
    c.MaxRealmsPerIP = 4;
    c.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    if (change) change(c);
    auto l = New(Exs(), nullptr, c, std::make_shared<testutil::DirectTunnel>(), {},
                 [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_.load()); });
    ASSERT_TRUE(l) << l.error().Message();
    l_ = *l;
    port_ = l_->AddrList()[0].Port();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // "<status> <body>" of one request.
  std::string Call(const std::string& method, const std::string& path, const std::string& auth,
                   const std::string& body = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-X", method, "-w", " %{http_code}"};
    if (!auth.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + auth});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(URL(path));
    auto r = vt::Run(argv, 30s);
    // body then " status": turned into "status body"
    auto sp = r.out.rfind(' ');
    if (sp == std::string::npos) return r.out + r.err;
    return r.out.substr(sp + 1) + " " + r.out.substr(0, sp);
  }
  std::string Bearer(const std::string& t) const { return "Bearer " + t; }
  // Registers realm and returns its session token.
  std::string Register(const std::string& realm, std::vector<std::string> extra = {}) {
    auto out = Call("POST", "/v1/" + realm, Bearer(kToken), R"({"addresses":["198.51.100.2:443"]})", extra);
    std::smatch m;
    static const std::regex re(R"re(^200 \{"session_id":"([0-9a-f]{32})","ttl":60\}\n$)re");
    if (!std::regex_match(out, m, re)) {
      ADD_FAILURE() << out;
      return "";
    }
    return m[1];
  }

  MultiAddrListenerPtr l_;
  uint16_t port_ = 0;
  std::atomic<int> offset_{0};
};

TEST_F(RealmServer, ErrorTable) {
  const std::string session = Register("room-1");
  const std::string addr = R"({"addresses":["198.51.100.2:443"]})";
  std::string nine = R"({"addresses":[)";
  for (int i = 0; i < 9; i++) nine += std::string(i ? "," : "") + "\"10.0.0." + std::to_string(i) + ":1\"";
  nine += "]}";
  struct Case {
    std::string method, path, auth, body, want;
  } cases[] = {
      {"POST", "/v1/room-1", Bearer(kToken), addr, R"(409 {"error":"realm_taken","message":"realm already registered"})"},
      {"POST", "/v1/_bad", "", addr, R"(400 {"error":"bad_request","message":"invalid realm name"})"},
      {"GET", "/v1/_bad/events", "", "", R"(400 {"error":"bad_request","message":"invalid realm name"})"},
      {"POST", "/v1/room-2", Bearer("wrong"), addr, R"(401 {"error":"invalid_token","message":"invalid realm token"})"},
      {"POST", "/v1/room-2", "bearer " + kToken, addr,
       R"(401 {"error":"invalid_token","message":"invalid realm token"})"},
      {"POST", "/v1/room-2", Bearer(kToken), "", R"(400 {"error":"bad_request","message":"invalid json"})"},
      {"POST", "/v1/room-2", Bearer(kToken), R"({"addresses":[]})",
       R"(400 {"error":"bad_request","message":"at least one address required"})"},
      {"POST", "/v1/room-2", Bearer(kToken), nine, R"j(400 {"error":"bad_request","message":"too many addresses (max 8)"})j"},
      {"POST", "/v1/room-2", Bearer(kToken), R"({"addresses":["example.com:443"]})",
       R"(400 {"error":"bad_request","message":"invalid address: example.com:443"})"},
      {"POST", "/v1/room-2", Bearer(kToken), R"({"addresses":["::1:443"]})",
       R"(400 {"error":"bad_request","message":"invalid address: ::1:443"})"},
      {"POST", "/v1/room-2", Bearer(kToken), R"({"addresses":["<&>"]})",
       R"(400 {"error":"bad_request","message":"invalid address: \u003c\u0026\u003e"})"},
      {"POST", "/v1/room-2", Bearer(kToken), "{\"addresses\":[\"1.2.3.4:5\"],\"x\":\"" + std::string(5000, 'x') + "\"}",
       R"(400 {"error":"bad_request","message":"invalid json"})"},
      {"PUT", "/v1/room-1", Bearer(kToken), addr, R"(405 {"error":"bad_request","message":"method not allowed"})"},
      {"GET", "/elsewhere", "", "", R"(404 {"error":"not_found","message":"unknown path"})"},
      {"DELETE", "/v1/room-1", Bearer("nope"), "", R"(401 {"error":"invalid_token","message":"invalid session token"})"},
      {"POST", "/v1/room-2/heartbeat", Bearer(session), "",
       R"(401 {"error":"invalid_token","message":"invalid session token"})"},
      {"POST", "/v1/room-1/heartbeat", Bearer(session), R"({"addresses":[]})",
       R"(400 {"error":"bad_request","message":"at least one address required"})"},
      {"POST", "/v1/room-1/heartbeat", Bearer(session), "", R"(200 {"ttl":60})"},
      {"POST", "/v1/room-1/connect", Bearer(kToken), R"({"addresses":["1.2.3.4:5"],"nonce":"00","obfs":")" + kObfs + "\"}",
       R"(400 {"error":"bad_request","message":"nonce must be 32 hex characters"})"},
      {"POST", "/v1/room-1/connect", Bearer(kToken),
       R"({"addresses":["1.2.3.4:5"],"nonce":")" + std::string(32, 'z') + R"(","obfs":")" + kObfs + "\"}",
       R"(400 {"error":"bad_request","message":"nonce must be valid hex"})"},
      {"POST", "/v1/room-1/connect", Bearer(kToken), R"({"addresses":["1.2.3.4:5"],"nonce":")" + kNonce + R"(","obfs":"ab"})",
       R"(400 {"error":"bad_request","message":"obfs must be 64 hex characters"})"},
      {"POST", "/v1/room-9/connect", Bearer(kToken),
       R"({"addresses":["1.2.3.4:5"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}",
       R"(404 {"error":"realm_not_found","message":"realm not registered"})"},
      {"POST", "/v1/room-1/connects/xyz", Bearer(session), addr,
       R"(400 {"error":"bad_request","message":"nonce must be 32 hex characters"})"},
      {"POST", "/v1/room-1/connects/" + kNonce, Bearer(session), addr,
       R"(404 {"error":"attempt_not_found","message":"no pending attempt for nonce"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.path, c.auth, c.body), c.want + (c.want.find('{') != std::string::npos ? "\n" : ""))
        << c.method << " " << c.path;
  }
  EXPECT_EQ(Call("DELETE", "/v1/room-1", Bearer(session)), "204 ");
}

TEST_F(RealmServer, EmptyTokenRefusesEveryone) {
  Start([](auto& c) { c.Token.clear(); });
  EXPECT_EQ(Call("POST", "/v1/room-1", "Bearer ", R"({"addresses":["1.2.3.4:5"]})"),
            "401 {\"error\":\"invalid_token\",\"message\":\"invalid realm token\"}\n");
}

TEST_F(RealmServer, PerAddressLimitAndTrustedHeader) {
  Start([](auto& c) { c.TrustedProxyHeader = "X-Forwarded-For"; });
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; i++) tokens.push_back(Register("r" + std::to_string(i)));
  EXPECT_EQ(Call("POST", "/v1/r4", Bearer(kToken), R"({"addresses":["1.2.3.4:5"]})"),
            "429 {\"error\":\"ip_limit_reached\",\"message\":\"per-ip realm limit reached\"}\n");
  // Another client address through the trusted header, then a value that
  // is no address falls back to the peer.
  EXPECT_FALSE(Register("r5", {"-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.1"}).empty());
  EXPECT_EQ(Call("POST", "/v1/r6", Bearer(kToken), R"({"addresses":["1.2.3.4:5"]})",
                 {"-H", "X-Forwarded-For: not-an-ip"})
                .substr(0, 3),
            "429");
  EXPECT_EQ(Call("DELETE", "/v1/r0", Bearer(tokens[0])), "204 ");
  EXPECT_FALSE(Register("r7").empty());
}

// The event stream's bytes, a connect answered by the server, and a
// deregister ending a waiting connect and the stream.
TEST_F(RealmServer, EventsConnectAndDeregister) {
  const std::string session = Register("room-1");
  vt::Process events({"curl", "-s", "-N", "-H", "Authorization: Bearer " + session, URL("/v1/room-1/events")});
  // The stream is open once a heartbeat's acknowledgement arrives on it.
  const std::string ack = "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n";
  for (int i = 0; i < 100 && events.Output().find(ack) == std::string::npos; i++) {
    Call("POST", "/v1/room-1/heartbeat", Bearer(session));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(events.Output().substr(0, ack.size()), ack);
  const std::string before = events.Output();
  // A connect: the punch event reaches the stream, the server answers.
  const std::string body = R"({"addresses":["192.0.2.1:1000"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}";
  std::string connected;
  std::thread client([&] { connected = Call("POST", "/v1/room-1/connect", Bearer(kToken), body); });
  const std::string punch = "event: punch\ndata: {\"addresses\":[\"192.0.2.1:1000\"],\"nonce\":\"" + kNonce +
                            "\",\"obfs\":\"" + kObfs + "\"}\n\n";
  for (int i = 0; i < 100 && events.Output().find(punch) == std::string::npos; i++) std::this_thread::sleep_for(50ms);
  EXPECT_NE(events.Output().find(punch), std::string::npos) << events.Output();
  EXPECT_EQ(Call("POST", "/v1/room-1/connects/" + kNonce, Bearer(session), R"({"addresses":["198.51.100.7:9"]})"),
            "204 ");
  client.join();
  EXPECT_EQ(connected, "200 {\"addresses\":[\"198.51.100.7:9\"],\"nonce\":\"" + kNonce + "\",\"obfs\":\"" + kObfs +
                           "\"}\n");
  // A second connect waits; a deregister ends it (404) and the stream.
  std::thread waiting([&] { connected = Call("POST", "/v1/room-1/connect", Bearer(kToken), body); });
  for (int i = 0; i < 100 && events.Output().find(punch, before.size() + punch.size()) == std::string::npos; i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Call("DELETE", "/v1/room-1", Bearer(session)), "204 ");
  waiting.join();
  EXPECT_EQ(connected, "404 {\"error\":\"realm_not_found\",\"message\":\"realm not registered\"}\n");
  EXPECT_TRUE(events.Wait(10s).has_value());
}

// A session without heartbeats is gone about 61 s after its register, on
// the injected clock.
TEST_F(RealmServer, ExpiryAfterTheTimeToLive) {
  const std::string session = Register("room-1");
  offset_ = 59;
  EXPECT_EQ(Call("POST", "/v1/room-1/heartbeat", Bearer(session), "").substr(0, 3), "200");
  offset_ = 59 + 61;
  EXPECT_EQ(Call("POST", "/v1/room-1/heartbeat", Bearer(session), "").substr(0, 3), "401");
  // The reaper frees the name within a tick.
  std::string again;
  for (int i = 0; i < 50; i++) {
    again = Call("POST", "/v1/room-1", Bearer(kToken), R"({"addresses":["1.2.3.4:5"]})");
    if (again.substr(0, 3) == "200") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.substr(0, 3), "200") << again;
}

// A client that opens a connection and sends half a request head is
// closed once the head time is up (10 s), not left holding the socket.
TEST_F(RealmServer, SilentClientClosedAfterHeaderTime) {
  asio::io_context io;
  auto client = [](uint16_t port) -> asio::awaitable<std::string> {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return "dial failed";
    const std::string part = "GET /v1/room-1 HTTP/1.1\r\nHost: h\r\n";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    // Well past the head time, far short of the server's default idle time.
    (*c)->SetReadDeadline(net::Clock::now() + kHeaderTimeout * 3);
    uint8_t b[64];
    auto r = co_await (*c)->Read(b);
    (*c)->Close();
    if (r.ec == make_error_code(NetErrc::timeout)) co_return "still open";
    co_return r.n == 0 && r.ec ? "closed" : "answered";
  };
  EXPECT_EQ(vt::RunCo(io, client(port_), 60s), "closed");
}

TEST(RealmServerNew, BadPattern) {
  config::Hysteria2RealmServer c;
  c.RealmNamePattern = "([a-z";
  auto s = Server::New(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("invalid realm name pattern \"([a-z\": ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace veltrane::listener::hysteria2_realm
