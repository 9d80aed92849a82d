// The control API's routes against the engine's real tables: proxies and
// groups from a parsed configuration, rules with counters, tracked
// connections, the cache file's storage, DNS through a resolver stand-in,
// the streams, the configuration routes and the four listener kinds.
#include "core/adapter/inbound/pipe.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/common/net/tcp.h"
#include "core/common/base64/base64.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/own_conn.h"
#include "core/component/updater/updater.h"
#include "core/component/tls/testcerts.h"
#include "core/component/resolver/resolver.h"
#include "core/config/config.h"
#include "core/config/general.h"
#include "core/constant/path.h"
#include "core/hub/route/route.h"
#include "core/hub/route/testserver.h"
#include "core/listener/global/global.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/test_conns.h"
#include "core/tunnel/statistic/tracker.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <fstream>
#include <functional>

namespace veltrane::hub::route {
namespace {

using testing::Call;
using testing::Client;
using testing::Response;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The cache file and the safe paths live in a home directory of the test's.
class HomeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<veltrane::testing::TempDir>();
    constant::SetHomeDir(home_->Path());
  }
  void TearDown() override {
    cachefile::Cache()->Close();
    home_.reset();
  }
  static std::string Home() { return constant::Path().HomeDir(); }

 private:
  std::unique_ptr<veltrane::testing::TempDir> home_;
};
const auto* const kHomeEnv = ::testing::AddGlobalTestEnvironment(new HomeEnv);

// An HTTP server on loopback that answers every request with 204.
class NoContentServer {
 public:
  NoContentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const char resp[] = "HTTP/1.1 204 No Content\r\n\r\n";
        ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~NoContentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Proxies, groups and rules of a configuration put in force in the tunnel.
void UseConfig(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  tunnel::UpdateProxies(cfg->Proxies, cfg->Providers);
  tunnel::UpdateRules(cfg->Rules, cfg->SubRules, cfg->RuleProviders);
}

std::string GroupsYAML(uint16_t testPort) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testPort) + "/";
  return "proxies:\n"
         "  - {name: \"a/b\", type: socks5, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n"
         "  - {name: Sel, type: select, proxies: [DIRECT, REJECT, \"a/b\"]}\n"
         "  - {name: Auto, type: url-test, proxies: [DIRECT, REJECT], url: \"" +
         url + "\", interval: 3600, lazy: true}\n"
               "rules:\n"
               "  - DOMAIN,example.com,Sel\n"
               "  - DOMAIN-SUFFIX,example.org,DIRECT\n"
               "  - MATCH,DIRECT\n";
}

TEST(Proxies, ListSelectAndPersist) {
  NoContentServer origin;
  UseConfig(GroupsYAML(origin.Port()));
  TestServer s({});

  Response all = Call(s.Port(), "GET", "/proxies");
  ASSERT_EQ(all.status, 200);
  // Names in sorted order, each with its record.
  EXPECT_LT(all.body.find("\"Auto\":{"), all.body.find("\"DIRECT\":{"));
  EXPECT_LT(all.body.find("\"DIRECT\":{"), all.body.find("\"Sel\":{"));

  // "/" inside a name is sent as %2F.
  Response slash = Call(s.Port(), "GET", "/proxies/a%2Fb");
  EXPECT_EQ(slash.status, 200);
  EXPECT_NE(slash.body.find("\"name\":\"a/b\""), std::string::npos);
  EXPECT_EQ(Call(s.Port(), "GET", "/proxies/nope").body, "{\"message\":\"Resource not found\"}\n");

  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"Sel", R"({"name":"REJECT"})", 204, ""},
      {"Sel", R"({"name":"missing"})", 400, "Selector update error: proxy not exist"},
      {"Sel", R"({"name":7})", 400, "Body invalid"},
      {"Sel", "not json", 400, "Body invalid"},
      {"DIRECT", R"({"name":"REJECT"})", 400, "Must be a Selector"},
      {"nope", R"({"name":"REJECT"})", 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), "PUT", "/proxies/" + c.name, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\"}\n");
    }
  }
  EXPECT_NE(Call(s.Port(), "GET", "/proxies/Sel").body.find("\"now\":\"REJECT\""), std::string::npos);
  cachefile::Cache()->Flush();
  auto stored = cachefile::Cache()->SelectedMap();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("Sel"), "REJECT");

  // Only url-test and fallback groups can be unfixed.
  EXPECT_EQ(Call(s.Port(), "DELETE", "/proxies/Sel").status, 400);
  EXPECT_EQ(Call(s.Port(), "DELETE", "/proxies/Auto").status, 204);
  EXPECT_EQ(Call(s.Port(), "DELETE", "/proxies/DIRECT").status, 400);
}

TEST(Proxies, DelayTests) {
  NoContentServer origin;
  UseConfig(GroupsYAML(origin.Port()));
  TestServer s({});
  const std::string url = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(origin.Port()) + "%2F";

  Response ok = Call(s.Port(), "GET", "/proxies/DIRECT/delay?timeout=5000&url=" + url);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.rfind("{\"delay\":", 0), 0u) << ok.body;

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"timeout=40000&url=" + url, 400, "{\"message\":\"Body invalid\"}\n"},
      {"url=" + url, 400, "{\"message\":\"Body invalid\"}\n"},
      {"timeout=5000&expected=abc&url=" + url, 400, "{\"message\":\"Body invalid\"}\n"},
      {"timeout=0&url=" + url, 504, "{\"message\":\"Timeout\"}\n"},
      // A status outside "expected" is no failure of the test.
      {"timeout=5000&expected=200&url=" + url, 200, ""},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), "GET", "/proxies/DIRECT/delay?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  Response rejected = Call(s.Port(), "GET", "/proxies/REJECT/delay?timeout=2000&url=" + url);
  EXPECT_EQ(rejected.body, "{\"message\":\"An error occurred in the delay test\"}\n");

  // A group test answers member delays by name; a plain proxy is no group.
  Response group = Call(s.Port(), "GET", "/group/Sel/delay?timeout=5000&url=" + url);
  EXPECT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(group.body.rfind("{\"DIRECT\":", 0), 0u) << group.body;
  EXPECT_EQ(Call(s.Port(), "GET", "/group/DIRECT").status, 404);
  EXPECT_EQ(Call(s.Port(), "GET", "/group/DIRECT/delay?timeout=5000&url=" + url).status, 404);
  EXPECT_EQ(Call(s.Port(), "GET", "/group/Sel").status, 200);
  Response groups = Call(s.Port(), "GET", "/group");
  EXPECT_NE(groups.body.find("\"name\":\"Auto\""), std::string::npos);
  EXPECT_EQ(groups.body.find("\"name\":\"DIRECT\""), std::string::npos);

  // A url-test group loses its fixed choice even when the query is bad.
  EXPECT_EQ(Call(s.Port(), "PUT", "/proxies/Auto", {}, R"({"name":"REJECT"})").status, 204);
  EXPECT_EQ(Call(s.Port(), "GET", "/group/Auto/delay?timeout=abc").status, 400);
  auto proxies = tunnel::Proxies();
  auto adapter = proxies->at("Auto")->Adapter();
  EXPECT_EQ(std::dynamic_pointer_cast<adapter::outboundgroup::URLTestGroup>(adapter)->Selected(), "");
}

TEST(Providers, ListAndLookups) {
  NoContentServer origin;
  UseConfig(GroupsYAML(origin.Port()));
  TestServer s({});
  Response all = Call(s.Port(), "GET", "/providers/proxies");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body.rfind("{\"providers\":{", 0), 0u) << all.body;
  EXPECT_EQ(Call(s.Port(), "GET", "/providers/proxies/none").status, 404);
  EXPECT_EQ(Call(s.Port(), "GET", "/providers/rules").body, "{\"providers\":{}}\n");
  EXPECT_EQ(Call(s.Port(), "PUT", "/providers/rules/none").status, 404);
}

// Each kind of rule provider with the record it keeps itself: the format
// word, the update time and an inline provider's payload.
TEST(Providers, RuleProviderRecords) {
  UseConfig("rule-providers:\n"
            "  file: {type: file, behavior: domain, format: text, path: rules/f.txt, payload: [a.example]}\n"
            "  inline: {type: inline, behavior: classical, payload: ['DOMAIN,b.example', 'DST-PORT,53']}\n");
  TestServer s({});
  Response r = Call(s.Port(), "GET", "/providers/rules");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"providers\":{\"file\":{\"behavior\":\"Domain\",\"format\":\"TextRule\",\"name\":\"file\","
                         "\"ruleCount\":1,\"type\":\"Rule\",\"vehicleType\":\"File\","
                         "\"updatedAt\":\"0001-01-01T00:00:00Z\"},\"inline\":{\"behavior\":\"Classical\",\"format\":\"\","
                         "\"name\":\"inline\",\"ruleCount\":2,\"type\":\"Rule\",\"vehicleType\":\"Inline\","
                         "\"updatedAt\":\"",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find("\",\"payload\":[\"DOMAIN,b.example\",\"DST-PORT,53\"]}}}\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("0001-01-01T00:00:00Z\",\"payload\""), std::string::npos) << r.body;
  EXPECT_EQ(Call(s.Port(), "PUT", "/providers/rules/inline").status, 204);
  UseConfig("");
}

TEST(Rules, CountersAndDisabling) {
  UseConfig(GroupsYAML(1));
  TestServer s({});
  Response r = Call(s.Port(), "GET", "/rules");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"rules\":[{\"index\":0,\"type\":\"Domain\",\"payload\":\"example.com\",\"proxy\":\"Sel\","
                         "\"size\":-1,\"extra\":{\"disabled\":false,\"hitCount\":0,\"hitAt\":\"0001-01-01T00:00:00Z\","
                         "\"missCount\":0,\"missAt\":\"0001-01-01T00:00:00Z\"}}",
                         0),
            0u)
      << r.body;

  EXPECT_EQ(Call(s.Port(), "PATCH", "/rules/disable", {}, R"({"1":true,"99999":true,"-1":true})").status, 204);
  auto rules = tunnel::Rules();
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[0])->IsDisabled());
  EXPECT_TRUE(std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[1])->IsDisabled());
  EXPECT_NE(Call(s.Port(), "GET", "/rules").body.find("\"index\":1,\"type\":\"DomainSuffix\",\"payload\":\"example.org\","
                                                      "\"proxy\":\"DIRECT\",\"size\":-1,\"extra\":{\"disabled\":true"),
            std::string::npos);
  for (const std::string bad : {R"({"a":true})", R"({"1":"yes"})", "[1]", "{"}) {
    EXPECT_EQ(Call(s.Port(), "PATCH", "/rules/disable", {}, bad).status, 400) << bad;
  }
  EXPECT_EQ(Call(s.Port(), "PATCH", "/rules/disable", {}, R"({"1":false} trailing)").status, 204);
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[1])->IsDisabled());
}

TEST(Connections, SnapshotAndClosing) {
  TestServer s({});
  EXPECT_EQ(Call(s.Port(), "GET", "/connections").body,
            "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n");

  asio::io_context io;
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  auto proxied = std::make_shared<tunnel::statistic::testconn::ProxiedConn>(pair.client);
  auto t = tunnel::statistic::NewTCPTracker(proxied, &tunnel::statistic::DefaultManager(), md, nullptr, 0, 0, true);

  Response list = Call(s.Port(), "GET", "/connections");
  EXPECT_NE(list.body.find("\"id\":\"" + t->ID() + "\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"host\":\"example.com\""), std::string::npos);

  EXPECT_EQ(Call(s.Port(), "DELETE", "/connections/unknown-id").status, 204);
  EXPECT_EQ(Call(s.Port(), "DELETE", "/connections/" + t->ID()).status, 204);
  io.poll();  // the socket is reset on its own executor
  EXPECT_TRUE(pair.client->Closed());
  EXPECT_EQ(tunnel::statistic::DefaultManager().Get(t->ID()), nullptr);

  auto second = veltrane::testing::MakeTcpPair(io);
  auto t2 = tunnel::statistic::NewTCPTracker(std::make_shared<tunnel::statistic::testconn::ProxiedConn>(second.client),
                                             &tunnel::statistic::DefaultManager(), md, nullptr, 0, 0, true);
  EXPECT_EQ(Call(s.Port(), "DELETE", "/connections").status, 204);
  io.poll();
  EXPECT_TRUE(second.client->Closed());

  // With a closing number, the connections closed after it and the latest one.
  Response closed = Call(s.Port(), "GET", "/connections?closedAfter=0");
  EXPECT_EQ(closed.status, 200);
  auto at = closed.body.find("\"closedSeq\":");
  ASSERT_NE(at, std::string::npos) << closed.body;
  const uint64_t seq = std::stoull(closed.body.substr(at + 12));
  EXPECT_NE(closed.body.find("\"id\":\"" + t2->ID() + "\""), std::string::npos) << closed.body;
  Response after = Call(s.Port(), "GET", "/connections?closedAfter=" + std::to_string(seq - 1));
  EXPECT_NE(after.body.find("\"closed\":[{\"id\":\"" + t2->ID() + "\""), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find(t->ID()), std::string::npos) << after.body;
  for (const char* bad : {"-1", "x", "1.5"}) {
    EXPECT_EQ(Call(s.Port(), "GET", std::string("/connections?closedAfter=") + bad).status, 400) << bad;
  }
}

// Queues bytes on a socket without waiting until the kernel takes no more;
// the count queued. The reader's small receive buffer (a slow client)
// leaves most of them unsent.
size_t FillSocket(int fd, int readerFd) {
  const int small = 4096;
  ::setsockopt(readerFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// Reads fd to its end: the bytes read and the error that ended it (0 at a
// clean end, -1 when nothing ended it in 10 s).
std::pair<size_t, int> ReadSocketToEnd(int fd) {
  size_t got = 0;
  char b[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return {got, 0};
    } else if (errno != EAGAIN && errno != EINTR) {
      return {got, errno};
    }
  }
  return {got, -1};
}

// A connection closed through the API ends for both peers at once: a reset,
// the bytes still queued toward them dropped, not delivered first.
TEST(Connections, ClosingAbortsBothSides) {
  TestServer s({});
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "bulk.example";
  for (const std::string route : {"/connections/", "/connections"}) {
    auto user = veltrane::testing::MakeTcpPair(io);    // client: the user; server: our inbound
    auto remote = veltrane::testing::MakeTcpPair(io);  // client: our outbound; server: the remote
    auto t = tunnel::statistic::NewTCPTracker(std::make_shared<tunnel::statistic::testconn::ProxiedConn>(remote.client),
                                              &tunnel::statistic::DefaultManager(), md, nullptr, 0, 0, true);
    t->SetInbound(user.server);
    // A download the user reads slowly and an upload the remote reads
    // slowly, both queued in the sockets.
    const size_t down = FillSocket(user.server->NativeHandle(), user.client->NativeHandle());
    const size_t up = FillSocket(remote.client->NativeHandle(), remote.server->NativeHandle());
    ASSERT_GT(down, 0u);
    ASSERT_GT(up, 0u);
    const std::string target = route == "/connections" ? route : route + t->ID();
    EXPECT_EQ(Call(s.Port(), "DELETE", target).status, 204) << target;
    EXPECT_EQ(tunnel::statistic::DefaultManager().Get(t->ID()), nullptr);
    auto [userGot, userEnd] = ReadSocketToEnd(user.client->NativeHandle());
    auto [remoteGot, remoteEnd] = ReadSocketToEnd(remote.server->NativeHandle());
    EXPECT_EQ(userEnd, ECONNRESET) << target << ": " << userGot << " of " << down;
    EXPECT_LT(userGot, down) << target;
    EXPECT_EQ(remoteEnd, ECONNRESET) << target << ": " << remoteGot << " of " << up;
    EXPECT_LT(remoteGot, up) << target;
    EXPECT_TRUE(user.server->Closed());
    EXPECT_TRUE(remote.client->Closed());
  }
  guard.reset();
  io.stop();
  loop.join();
}

TEST(Connections, WebSocketStreamAndInterval) {
  TestServer s({});
  for (const std::string bad : {"0", "-5", "abc"}) {
    Response r = Call(s.Port(), "GET", "/connections?interval=" + bad,
                      {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  }
  Client c(s.Port());
  c.Send("GET /connections?interval=100 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  size_t head = c.Until("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  c.Take(head);
  // Three snapshots, each one text frame.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Fill(2));
    EXPECT_EQ(static_cast<uint8_t>(c.Buffer()[0]), 0x81);
    size_t len = static_cast<uint8_t>(c.Buffer()[1]);
    ASSERT_LT(len, 126u);
    ASSERT_TRUE(c.Fill(2 + len));
    std::string payload = c.Take(2 + len).substr(2);
    EXPECT_EQ(payload.rfind("{\"downloadTotal\":", 0), 0u) << payload;
    EXPECT_EQ(payload.back(), '\n');
  }
}

// A WebSocket outlives the connection deadlines: it is no request waiting.
TEST(Connections, WebSocketIsNotCutByTheDeadlines) {
  TestServer s({}, ConnTimeouts{std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  Client c(s.Port());
  c.Send("GET /connections?interval=100 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  size_t head = c.Until("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  c.Take(head);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int frames = 0;
  while (std::chrono::steady_clock::now() < until || frames < 3) {
    ASSERT_TRUE(c.Fill(2)) << "after " << frames << " frames";
    ASSERT_FALSE(c.Eof()) << "after " << frames << " frames";
    size_t len = static_cast<uint8_t>(c.Buffer()[1]);
    ASSERT_LT(len, 126u);
    ASSERT_TRUE(c.Fill(2 + len));
    c.Take(2 + len);
    ++frames;
  }
}

TEST(Storage, ValuesLimitsAndKeys) {
  TestServer s({});
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/k1", {}, R"({"a":1})").status, 204);
  Response got = Call(s.Port(), "GET", "/storage/k1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(Call(s.Port(), "GET", "/storage/never").body, "null");

  // Keys are decoded path segments.
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/a%2Fb", {}, "[1,2]").status, 204);
  EXPECT_EQ(Call(s.Port(), "GET", "/storage/a%2Fb").body, "[1,2]");

  const std::string big = "\"" + std::string(1048575, 'x') + "\"";  // 1,048,577 bytes of JSON
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/big", {}, big).body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  std::string badBig = big;
  badBig.back() = 'x';
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/big", {}, badBig).body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/k1", {}, "{").status, 400);

  // A long key is skipped by the cache file and still answered 204.
  const std::string longKey(65, 'k');
  EXPECT_EQ(Call(s.Port(), "PUT", "/storage/" + longKey, {}, "1").status, 204);
  EXPECT_EQ(Call(s.Port(), "GET", "/storage/" + longKey).body, "null");

  EXPECT_EQ(Call(s.Port(), "DELETE", "/storage/k1").status, 204);
  EXPECT_EQ(Call(s.Port(), "GET", "/storage/k1").body, "null");
  EXPECT_EQ(Call(s.Port(), "DELETE", "/storage/k1").status, 204);
}

TEST(Storage, HugeBodiesAreNotReadWhole) {
  TestServer s({});
  // The announced length is far beyond what the route reads; the answer
  // comes after the bounded read, long before the body would end.
  Client c(s.Port());
  c.Send("PUT /storage/x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n");
  const std::string chunk(1 << 20, ' ');
  Response r;
  std::thread sender([&] {
    try {
      for (int i = 0; i < 12; ++i) c.Send(chunk);
    } catch (...) {
    }
  });
  r = c.Read();
  sender.join();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
}

// A resolver whose every exchange answers one A record.
class FixedResolver : public resolver::Resolver {
 public:
  bool Invalid() const override { return true; }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr, std::string) override { co_return Error::New("no"); }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr, std::string) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr, std::string) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg& m) override {
    asked.push_back(m.Question.at(0));
    if (fail) co_return Error::New("upstream broke");
    dnsmsg::Msg r;
    r.SetReply(m);
    r.RecursionAvailable = true;
    dnsmsg::RR rr;
    rr.Name = m.Question[0].Name;
    rr.Type = dnsmsg::TypeA;
    rr.Ttl = 60;
    rr.Data = dnsmsg::AddrData{netip::IPAddr::V4(192, 0, 2, 7)};
    r.Answer.push_back(rr);
    co_return r;
  }
  void ClearCache() override { ++cleared; }
  void ResetConnection() override {}

  std::vector<dnsmsg::Question> asked;
  bool fail = false;
  std::atomic<int> cleared{0};
};

TEST(Dns, QueryRoute) {
  TestServer s({});
  resolver::GlobalResolver.Store(nullptr);
  EXPECT_EQ(Call(s.Port(), "GET", "/dns/query?name=example.com").body,
            "{\"message\":\"DNS section is disabled\"}\n");

  auto r = std::make_shared<FixedResolver>();
  resolver::GlobalResolver.Store(r);
  Response a = Call(s.Port(), "GET", "/dns/query?name=example.com");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"AD\":false,\"Answer\":[{\"TTL\":60,\"data\":\"192.0.2.7\",\"name\":\"example.com.\",\"type\":1}],"
            "\"CD\":false,\"Question\":[{\"Name\":\"example.com.\",\"Qtype\":1,\"Qclass\":1}],\"RA\":true,"
            "\"RD\":true,\"Status\":0,\"TC\":false}\n");
  EXPECT_EQ(Call(s.Port(), "GET", "/dns/query?name=example.com.&type=AAAA").status, 200);
  EXPECT_EQ(r->asked.back().Type, dnsmsg::TypeAAAA);
  EXPECT_EQ(Call(s.Port(), "GET", "/dns/query?name=x&type=aaaa").body, "{\"message\":\"invalid query type\"}\n");
  r->fail = true;
  Response failed = Call(s.Port(), "GET", "/dns/query?name=x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"message\":\"upstream broke\"}\n");

  EXPECT_EQ(Call(s.Port(), "POST", "/cache/dns/flush").status, 204);
  EXPECT_EQ(r->cleared.load(), 1);
  EXPECT_EQ(Call(s.Port(), "POST", "/cache/fakeip/flush").status, 204);
  resolver::GlobalResolver.Store(nullptr);
}

TEST(Dns, OverHttpsMount) {
  RouterOptions o;
  o.DohServer = "/dns-query";
  o.Secret = "s";  // the mount is outside the secret
  TestServer s(o);
  resolver::GlobalResolver.Store(nullptr);
  EXPECT_EQ(Call(s.Port(), "GET", "/dns-query?dns=AAAB").body, "DNS section is disabled");
  resolver::GlobalResolver.Store(std::make_shared<FixedResolver>());

  EXPECT_EQ(Call(s.Port(), "PUT", "/dns-query").body, "method not allowed");
  EXPECT_EQ(Call(s.Port(), "PUT", "/dns-query").status, 405);
  EXPECT_EQ(Call(s.Port(), "POST", "/dns-query", {{"Content-Type", "application/dns-message; charset=x"}}, "x").body,
            "invalid content-type");
  Response bad = Call(s.Port(), "GET", "/dns-query?dns=%21%21");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.rfind("illegal base64 data at input byte", 0), 0u) << bad.body;

  // Without a DNS service behind it the answer is a server failure.
  dnsmsg::Msg q;
  q.SetQuestion("example.com.", dnsmsg::TypeA);
  auto packed = dnsmsg::Pack(q);
  ASSERT_TRUE(packed.ok());
  std::string wire(packed->begin(), packed->end());
  Response post = Call(s.Port(), "POST", "/dns-query/sub", {{"Content-Type", "application/dns-message"}}, wire);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Header("Content-Type"), "application/dns-message");
  auto reply = dnsmsg::Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(post.body.data()),
                                                       post.body.size()));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Id, q.Id);
  EXPECT_EQ(reply->Rcode, dnsmsg::RcodeServerFailure);
  // Not the mount: only the path and what lies below it.
  EXPECT_EQ(Call(s.Port(), "GET", "/dns-queryx").status, 404);
  resolver::GlobalResolver.Store(nullptr);

  RouterOptions relative;
  relative.DohServer = "dns-query";
  TestServer r(relative);
  EXPECT_EQ(Call(r.Port(), "GET", "/dns-query").status, 404);
}

TEST(Streams, TrafficAndMemoryTickEverySecond) {
  TestServer s({});
  Client traffic(s.Port());
  Client memory(s.Port());
  traffic.Send("GET /traffic HTTP/1.1\r\nHost: h\r\n\r\n");
  memory.Send("GET /memory HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing, not even the head, before the first record.
  EXPECT_EQ(traffic.Until("\r\n", std::chrono::milliseconds(300)), std::string::npos);
  size_t head = traffic.Until("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(traffic.Take(head).find("Content-Type: application/json"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    size_t sz = traffic.Until("\r\n");
    ASSERT_NE(sz, std::string::npos);
    size_t n = std::stoul(traffic.Take(sz), nullptr, 16);
    ASSERT_TRUE(traffic.Fill(n + 2));
    std::string line = traffic.Take(n + 2).substr(0, n);
    EXPECT_EQ(line.rfind("{\"up\":", 0), 0u) << line;
    EXPECT_NE(line.find(",\"down\":"), std::string::npos);
    EXPECT_NE(line.find(",\"upTotal\":"), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  }
  size_t mhead = memory.Until("\r\n\r\n");
  ASSERT_NE(mhead, std::string::npos);
  memory.Take(mhead);
  ASSERT_NE(memory.Until("}\n"), std::string::npos);
  EXPECT_NE(memory.Buffer().find("{\"inuse\":0,\"oslimit\":0}\n"), std::string::npos) << memory.Buffer();
}

// Logs line(i) every 50 ms until seen() holds, for at most a minute: a
// log stream subscribes only once its handler runs, which on a loaded
// machine takes seconds.
bool LogUntilSeen(const std::function<void(int)>& line, const std::function<bool()>& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    line(i);
    if (seen()) return true;
  }
  return false;
}

TEST(Streams, LogsByLevelAndFormat) {
  TestServer s({});
  EXPECT_EQ(Call(s.Port(), "GET", "/logs?level=WARNING").body, "{\"message\":\"Body invalid\"}\n");

  Client plain(s.Port());
  Client structured(s.Port());
  plain.Send("GET /logs?level=warning HTTP/1.1\r\nHost: h\r\n\r\n");
  structured.Send("GET /logs?format=structured HTTP/1.1\r\nHost: h\r\n\r\n");
  // The streams subscribe when they start; log until both have seen a line
  // (the structured one both levels: it may subscribe between the two, and
  // then has to read on for an info line).
  const bool seen = LogUntilSeen(
      [](int i) {
        log::Infoln("route-test info <{}>", i);
        log::Warnln("route-test warn <{}>", i);
      },
      [&] {
        return plain.Until("route-test warn", std::chrono::milliseconds(50)) != std::string::npos &&
               structured.Until("route-test warn", std::chrono::milliseconds(50)) != std::string::npos &&
               structured.Until("route-test info", std::chrono::milliseconds(50)) != std::string::npos;
      });
  ASSERT_TRUE(seen) << "plain (ended: " << plain.Eof() << "): " << plain.Buffer().substr(0, 400)
                    << "\nstructured (ended: " << structured.Eof() << "): " << structured.Buffer().substr(0, 400);
  EXPECT_EQ(plain.Buffer().find("route-test info"), std::string::npos);
  EXPECT_NE(plain.Buffer().find("{\"type\":\"warning\",\"payload\":\"route-test warn \\u003c"), std::string::npos)
      << plain.Buffer();
  EXPECT_NE(structured.Buffer().find("\"level\":\"info\",\"message\":\"route-test info"), std::string::npos)
      << structured.Buffer();
  const auto at = structured.Buffer().find("\"level\":\"warn\",\"message\":\"route-test warn");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(structured.Buffer().rfind("{\"time\":\"", at) + 19, at);  // "HH:MM:SS" before it
  EXPECT_NE(structured.Buffer().find("\"fields\":[]}\n", at), std::string::npos);
}

TEST(Streams, StalledLogClientDoesNotHoldTheLogger) {
  TestServer s({});
  Client stalled(s.Port());
  stalled.Send("GET /logs?level=debug HTTP/1.1\r\nHost: h\r\n\r\n");
  // Wait until the stream runs, then bury it in records it never reads.
  const bool started = LogUntilSeen([](int i) { log::Warnln("stall-probe {}", i); },
                                    [&] { return stalled.Until("stall-probe", std::chrono::milliseconds(50)) != std::string::npos; });
  ASSERT_TRUE(started);
  const std::string pad(2048, 'p');
  log::SetOutput([](std::string_view) {});
  for (int i = 0; i < 20000; ++i) log::Warnln("stall {} {}", i, pad);
  log::SetOutput({});
  // The engine still serves, and a fresh stream still gets records.
  EXPECT_EQ(Call(s.Port(), "GET", "/version").status, 200);
  Client fresh(s.Port());
  fresh.Send("GET /logs HTTP/1.1\r\nHost: h\r\n\r\n");
  const bool got = LogUntilSeen([](int i) { log::Warnln("after-stall {}", i); },
                                [&] { return fresh.Until("after-stall", std::chrono::milliseconds(50)) != std::string::npos; });
  EXPECT_TRUE(got);
}

TEST(Configs, PatchIsAllOrNothing) {
  TestServer s({});
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  log::SetLevel(log::LogLevel::kInfo);
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);

  const std::string bad[] = {
      R"({"log-level":"debug","mode":"nope"})",
      R"({"log-level":"debug","mixed-port":"x"})",
      R"({"log-level":"debug","skip-auth-prefixes":["10.0.0.0/99"]})",
      R"({"log-level":"debug","tun":{"enable":"yes"}})",
      R"({"log-level":"debug","allow-lan":1})",
      "[]",
  };
  for (const auto& b : bad) {
    Response r = Call(s.Port(), "PATCH", "/configs", {}, b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  }
  EXPECT_EQ(log::Level(), log::LogLevel::kInfo);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);

  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"mode":"rule","log-level":"WARNING","ipv6":false})").status,
            204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kRule);
  EXPECT_EQ(log::Level(), log::LogLevel::kWarning);
  EXPECT_TRUE(resolver::GlobalDisableIPv6.Load());
  Response got = Call(s.Port(), "GET", "/configs");
  EXPECT_EQ(got.body.rfind("{\"port\":0,\"socks-port\":0,\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":0,\"tun\":{",
                           0),
            0u)
      << got.body;
  EXPECT_NE(got.body.find("\"mode\":\"rule\""), std::string::npos);
  EXPECT_NE(got.body.find("\"log-level\":\"warning\""), std::string::npos);
  log::SetLevel(log::LogLevel::kInfo);

  // "tun" merges into the record in force; "enable" is false unless sent.
  // The device name is one the kernel refuses, so the start fails before it
  // touches this machine.
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"tun":{"mtu":"x"}})").status, 400);
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"tun":{"stack":"nope"}})").status, 400);
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"tun":{"stack":"system","mtu":1400}})").status, 204);
  got = Call(s.Port(), "GET", "/configs");
  EXPECT_NE(got.body.find("\"tun\":{\"enable\":false,\"device\":\"\",\"stack\":\"System\""), std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find("\"mtu\":1400"), std::string::npos);
  veltrane::testing::LogRecords logs;
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"tun":{"enable":true,"device":"a-name-longer-than-sixteen"}})").status,
            204);
  EXPECT_TRUE(logs.Saw("Start TUN listening error: configure tun interface: tun name too long"));
  EXPECT_NE(Call(s.Port(), "GET", "/configs").body.find("\"tun\":{\"enable\":false"), std::string::npos);
}

// A port outside 0-65535 is refused before anything is applied: the running
// listener stays.
TEST(Configs, PatchRefusesPortsOutOfRange) {
  TestServer s({});
  const uint16_t port = veltrane::testing::FreePort();
  const std::string running = "\"mixed-port\":" + std::to_string(port);
  ASSERT_EQ(Call(s.Port(), "PATCH", "/configs", {}, "{" + running + "}").status, 204);
  ASSERT_NE(Call(s.Port(), "GET", "/configs").body.find(running), std::string::npos);
  tunnel::SetMode(tunnel::TunnelMode::kRule);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"mixed-port":99999})", "mixed-port: 99999 is out of range 0 to 65535"},
      {R"({"socks-port":70000})", "socks-port: 70000 is out of range 0 to 65535"},
      {R"({"port":-1})", "port: -1 is out of range 0 to 65535"},
      {R"({"mode":"global","redir-port":65536})", "redir-port: 65536 is out of range 0 to 65535"},
      {R"({"tproxy-port":18446744073709551615})", "Body invalid"},
  };
  for (const auto& [body, message] : cases) {
    Response r = Call(s.Port(), "PATCH", "/configs", {}, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"message\":\"" + message + "\"}\n") << body;
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kRule);
  const std::string got = Call(s.Port(), "GET", "/configs").body;
  EXPECT_NE(got.find(running), std::string::npos) << got;
  EXPECT_NE(got.find("\"socks-port\":0,"), std::string::npos) << got;
  // The listener still answers: a SOCKS5 greeting gets its reply.
  Client socks(port);
  socks.Send(std::string("\x05\x01\x00", 3));
  EXPECT_TRUE(socks.Fill(2));
  EXPECT_EQ(socks.Take(2), std::string("\x05\x00", 2));

  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"mixed-port":0})").status, 204);
}

// Every "tun" key a PATCH may change comes back from GET under its name, in
// the section's order; the six it may not change keep the record's values.
TEST(Configs, TunKeysRoundTrip) {
  TestServer s({});
  const config::Tun before = config::TunInForce();
  config::Tun fixed;
  fixed.Inet4Address = {"198.18.0.1/30"};
  fixed.ExcludeSrcPort = {53};
  fixed.ExcludeSrcPortRange = {"1:2"};
  fixed.ExcludeDstPort = {22};
  fixed.ExcludeDstPortRange = {"3:4"};
  fixed.DisableICMPForwarding = true;
  config::SetTunInForce(fixed);
  struct Key {
    const char* key;
    const char* sent;
    const char* got;  // what GET answers, when not the value sent
  };
  const Key keys[] = {
      {"device", R"("t0")", nullptr},
      {"stack", R"("system")", R"("System")"},
      {"dns-hijack", R"(["1.1.1.1:53"])", nullptr},
      {"auto-route", "true", nullptr},
      {"auto-detect-interface", "true", nullptr},
      {"mtu", "1400", nullptr},
      {"gso", "true", nullptr},
      {"gso-max-size", "65536", nullptr},
      {"inet4-address", R"(["198.19.0.1/30"])", R"(["198.18.0.1/30"])"},
      {"inet6-address", R"(["fd00::1/126"])", nullptr},
      {"iproute2-table-index", "2022", nullptr},
      {"iproute2-rule-index", "9000", nullptr},
      {"auto-redirect", "true", nullptr},
      {"auto-redirect-input-mark", "1", nullptr},
      {"auto-redirect-output-mark", "2", nullptr},
      {"auto-redirect-iproute2-fallback-rule-index", "3", nullptr},
      {"loopback-address", R"(["10.7.0.1"])", nullptr},
      {"strict-route", "true", nullptr},
      {"route-address", R"(["10.0.0.0/8"])", nullptr},
      {"route-address-set", R"(["geoip-cn"])", nullptr},
      {"route-exclude-address", R"(["10.1.0.0/16"])", nullptr},
      {"route-exclude-address-set", R"(["geoip-us"])", nullptr},
      {"include-interface", R"(["eth0"])", nullptr},
      {"exclude-interface", R"(["eth1"])", nullptr},
      {"include-uid", "[1000]", nullptr},
      {"include-uid-range", R"(["1000:2000"])", nullptr},
      {"exclude-uid", "[7]", nullptr},
      {"exclude-uid-range", R"(["3000:4000"])", nullptr},
      {"exclude-src-port", "[54]", "[53]"},
      {"exclude-src-port-range", R"(["5:6"])", R"(["1:2"])"},
      {"exclude-dst-port", "[23]", "[22]"},
      {"exclude-dst-port-range", R"(["7:8"])", R"(["3:4"])"},
      {"include-android-user", "[10]", nullptr},
      {"include-package", R"(["a.b"])", nullptr},
      {"exclude-package", R"(["c.d"])", nullptr},
      {"include-mac-address", R"(["aa:bb:cc:dd:ee:ff"])", nullptr},
      {"exclude-mac-address", R"(["11:22:33:44:55:66"])", nullptr},
      {"endpoint-independent-nat", "true", nullptr},
      {"udp-timeout", "300", nullptr},
      {"icmp-timeout", "30", nullptr},
      {"disable-icmp-forwarding", "false", "true"},
      {"congestion-controller", R"("bbr")", nullptr},
      {"file-descriptor", "5", nullptr},
      {"inet4-route-address", R"(["10.2.0.0/16"])", nullptr},
      {"inet6-route-address", R"(["fd01::/64"])", nullptr},
      {"inet4-route-exclude-address", R"(["10.3.0.0/16"])", nullptr},
      {"inet6-route-exclude-address", R"(["fd02::/64"])", nullptr},
      {"recvmsgx", "true", nullptr},
      {"sendmsgx", "true", nullptr},
      {"processors-per-channel", "4", nullptr},
  };
  std::string sent = R"({"tun":{)";
  std::string want = R"({"enable":false)";
  for (const Key& k : keys) {
    if (sent.back() != '{') sent += ',';
    sent += '"' + std::string(k.key) + "\":" + k.sent;
    want += ",\"" + std::string(k.key) + "\":" + (k.got ? k.got : k.sent);
  }
  sent += "}}";
  want += "}";
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, sent).status, 204);
  const std::string body = Call(s.Port(), "GET", "/configs").body;
  auto got = boost::json::parse(body);
  EXPECT_EQ(boost::json::serialize(got.as_object().at("tun")), want) << body;
  config::SetTunInForce(before);
}

// "tuic-server" merges into the last TUIC record, which is kept after a
// failed start: "enable" is false unless sent, the keys sent replace their
// fields and the others stay. The key pair does not exist, so no server
// starts on this machine.
TEST(Configs, PatchMergesTheTuicServer) {
  TestServer s({});
  veltrane::testing::LogRecords logs;
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {},
                 R"({"tuic-server":{"enable":true,"listen":"127.0.0.1:0","users":{"u1":"p1"},)"
                 R"("certificate":"/nonexistent/cert.pem","private-key":"/nonexistent/key.pem"}})")
                .status,
            204);
  EXPECT_TRUE(logs.Saw("Start Tuic server error"));
  auto last = listener::LastTuicConf();
  EXPECT_TRUE(last.Enable);
  EXPECT_EQ(last.Listen, "127.0.0.1:0");
  EXPECT_EQ(last.Users, (std::map<std::string, std::string>{{"u1", "p1"}}));
  EXPECT_FALSE(listener::GetTuicConf().Enable);
  EXPECT_NE(Call(s.Port(), "GET", "/configs").body.find("\"tuic-server\":{\"enable\":false,\"listen\":\"\""),
            std::string::npos);

  for (const char* bad : {R"({"tuic-server":{"max-idle-time":"x"}})", R"({"tuic-server":{"users":{"u1":1}}})",
                          R"({"tuic-server":{"alpn":"h3"}})", R"({"tuic-server":{"enable":"yes"}})"}) {
    EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, bad).status, 400) << bad;
  }
  EXPECT_EQ(listener::LastTuicConf().Listen, "127.0.0.1:0");

  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"tuic-server":{"alpn":["h3","x"],"cwnd":32}})").status, 204);
  last = listener::LastTuicConf();
  EXPECT_FALSE(last.Enable);
  EXPECT_EQ(last.Listen, "127.0.0.1:0");
  EXPECT_EQ(last.Users.size(), 1u);
  EXPECT_EQ(last.Certificate, "/nonexistent/cert.pem");
  EXPECT_EQ(last.ALPN, (std::vector<std::string>{"h3", "x"}));
  EXPECT_EQ(last.CWND, 32);
  // Without the object the last record is used as it is.
  EXPECT_EQ(Call(s.Port(), "PATCH", "/configs", {}, R"({"mode":"rule"})").status, 204);
  EXPECT_EQ(listener::LastTuicConf().CWND, 32);
  listener::ReCreateTuic({}, nullptr);
}

TEST(Configs, ReloadFromPathOrPayload) {
  TestServer s({});
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  struct Case {
    std::string query, body;
    int status;
    std::string message;
  };
  const std::string outside = "/etc/veltrane-nowhere.yaml";
  const Case cases[] = {
      {"", R"({"path":"config.yaml"})", 400, "path is not a absolute path"},
      {"", "nope", 400, "Body invalid"},
      {"", R"({"path":5})", 400, "Body invalid"},
      {"", R"({"path":")" + outside + "\"}", 400,
       "path is not subpath of home directory or SAFE_PATHS: " + outside + " \\n allowed paths: [" + HomeEnv::Home() +
           "]"},
      {"", R"({"path":")" + HomeEnv::Home() + "/missing.yaml\"}", 400, ""},
      {"", R"({"payload":"mode: [broken"})", 400, ""},
  };
  for (const auto& c : cases) {
    Response r = Call(s.Port(), "PUT", "/configs" + c.query, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\"}\n") << c.body;
    }
  }
  // A payload wins over a path.
  EXPECT_EQ(Call(s.Port(), "PUT", "/configs?force=1", {}, R"({"payload":"mode: global\n","path":"relative"})").status,
            204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);
  const std::string file = HomeEnv::Home() + "/reload.yaml";
  std::ofstream(file) << "mode: direct\n";
  EXPECT_EQ(Call(s.Port(), "PUT", "/configs", {}, R"({"path":")" + file + "\"}").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kDirect);
  tunnel::SetMode(tunnel::TunnelMode::kRule);
}

TEST(Configs, UpdaterRoutesFailClearly) {
  TestServer s({});
  veltrane::testing::LogRecords logs;
  Response geo = Call(s.Port(), "POST", "/configs/geo");
  EXPECT_EQ(geo.status, 500);
  EXPECT_EQ(geo.body, "{\"message\":\"the geodata updater is not part of this build\"}\n");
  EXPECT_TRUE(logs.Saw("[GEO] update GEO databases failed: the geodata updater is not part of this build"));
  EXPECT_EQ(Call(s.Port(), "POST", "/upgrade/ui").status, 500);
  EXPECT_EQ(Call(s.Port(), "POST", "/upgrade/geo").status, 500);
  // The geodata updater with no database in use refreshes nothing.
  Updaters geoOnly;
  geoOnly.Geo = updater::UpdateGeoDatabases;
  SetUpdaters(geoOnly);
  EXPECT_EQ(Call(s.Port(), "POST", "/configs/geo").status, 204);
  EXPECT_EQ(Call(s.Port(), "POST", "/upgrade/geo").status, 204);
  EXPECT_TRUE(logs.Saw("[GEO] Updating GEO database"));
  SetUpdaters({});
  CaptureExecutable();
  Response core = Call(s.Port(), "POST", "/upgrade?channel=beta&force=true");
  EXPECT_EQ(core.body, "{\"message\":\"the engine updater is not part of this build\"}\n");
  EXPECT_TRUE(logs.Saw("start update"));

  bool forced = false;
  Updaters u;
  u.UI = [] { return Error(); };
  u.Core = [&forced](const std::string&, const std::string& channel, bool force) {
    forced = force && channel == "beta";
    return Error::New("already using latest version");
  };
  SetUpdaters(u);
  EXPECT_EQ(Call(s.Port(), "POST", "/upgrade/ui").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Call(s.Port(), "POST", "/upgrade?channel=beta&force=true").body,
            "{\"message\":\"already using latest version\"}\n");
  EXPECT_TRUE(forced);
  SetUpdaters({});
}

TEST(Restart, SecretsStayOutOfTheLog) {
  const std::vector<std::string> in = {"-d", "/w",      "-secret", "s1",          "--age-secret-key=AGE-KEY",
                                       "-f", "/w/c.yaml", "-config", "Zm9vOiBiYXI=", "-ext-ctl", ":9090",
                                       "-secret"};
  const std::vector<std::string> want = {"-d", "/w",         "-secret", "[redacted]", "--age-secret-key=[redacted]",
                                         "-f", "/w/c.yaml",  "-config", "[redacted]", "-ext-ctl", ":9090",
                                         "-secret"};
  EXPECT_EQ(RedactArgs(in), want);
}

TEST(UI, RedirectFilesAndTraversal) {
  veltrane::testing::TempDir ui;
  ui.Write("index.html", "<html>home</html>");
  ::mkdir((ui.Path() + "/sub").c_str(), 0755);
  ui.Write("sub/app.js", "let x = 1;");
  veltrane::testing::TempDir outside;
  RouterOptions o;
  o.UIPath = ui.Path();
  o.Secret = "s";  // the web UI is outside the secret
  TestServer s(o);
  Response redirect = Call(s.Port(), "GET", "/ui");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.Header("Location"), "/ui/");
  Response index = Call(s.Port(), "GET", "/ui/");
  EXPECT_EQ(index.body, "<html>home</html>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  Response js = Call(s.Port(), "GET", "/ui/sub/app.js");
  EXPECT_EQ(js.body, "let x = 1;");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Call(s.Port(), "GET", "/ui/sub").status, 301);
  EXPECT_EQ(Call(s.Port(), "GET", "/ui/../../../etc/passwd").status, 404);
  EXPECT_EQ(Call(s.Port(), "GET", "/ui/%2e%2e/%2e%2e/etc/passwd").status, 404);
  EXPECT_EQ(Call(s.Port(), "POST", "/ui/").status, 405);

  // Links inside the folder are served only where their target stays in it.
  outside.Write("secret.txt", "outside");
  outside.Write("index.html", "<html>outside</html>");
  struct LinkCase {
    std::string name, target, get;
    int status;
    std::string body;
  };
  const LinkCase links[] = {
      {"passwd", "/etc/passwd", "/ui/passwd", 404, ""},
      {"out.txt", outside.Path() + "/secret.txt", "/ui/out.txt", 404, ""},
      {"outdir", outside.Path(), "/ui/outdir/secret.txt", 404, ""},
      {"outdir", outside.Path(), "/ui/outdir/", 404, ""},
      {"sub/up", "../../", "/ui/sub/up/etc/passwd", 404, ""},
      {"home.html", "index.html", "/ui/home.html", 200, "<html>home</html>"},
      {"js", "sub", "/ui/js/app.js", 200, "let x = 1;"},
  };
  for (const auto& l : links) {
    const std::string at = ui.Path() + "/" + l.name;
    ::unlink(at.c_str());
    ASSERT_EQ(::symlink(l.target.c_str(), at.c_str()), 0) << at;
    Response r = Call(s.Port(), "GET", l.get);
    EXPECT_EQ(r.status, l.status) << l.get;
    if (l.status == 200) EXPECT_EQ(r.body, l.body) << l.get;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << l.get;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << l.get;
  }

  TestServer none({});
  EXPECT_EQ(Call(none.Port(), "GET", "/ui").status, 404);
}

// The listener kinds, through ReCreateServer.
class Servers : public ::testing::Test {
 protected:
  void TearDown() override { CloseAll(); }
};

std::string UnixRequest(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(Servers, UnixSocketIsTheOwnersAndGuardedAlike) {
  Config cfg;
  cfg.UnixAddr = "sock/dir/ctl.sock";  // relative to the home directory
  cfg.Secret = "s";
  veltrane::testing::LogRecords logs;
  ReCreateServer(cfg);
  const std::string path = HomeEnv::Home() + "/sock/dir/ctl.sock";
  Config tooLong;
  tooLong.UnixAddr = std::string(120, 'u');
  ReCreateServer(tooLong);
  EXPECT_TRUE(logs.Saw("External controller unix listen error: unix socket path is longer than 107 bytes"));
  ReCreateServer(cfg);
  EXPECT_TRUE(logs.Saw("RESTful API unix listening at: " + path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(UnixRequest(path, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("401 Unauthorized"),
            std::string::npos);
  EXPECT_NE(UnixRequest(path, "GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s\r\nConnection: close\r\n\r\n")
                .find("{\"meta\":true,\"version\":\"v1.1.4\"}\n"),
            std::string::npos);
  // A re-creation without the address closes it.
  ReCreateServer({});
  EXPECT_TRUE(logs.Saw("External controller unix serve error: http: Server closed"));
  EXPECT_EQ(UnixRequest(path, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "connect failed");
}

asio::awaitable<std::string> EchGet(uint16_t port, std::shared_ptr<tls::Config> cfg) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return "dial: " + raw.error().Message();
  auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
  if (!c) co_return "handshake: " + c.error().Message();
  if (!(*c)->State().ECHAccepted) co_return "ECH not accepted";
  const std::string req = "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string out;
  for (;;) {
    uint8_t b[4096];
    auto r = co_await (*c)->Read(b);
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) break;
  }
  co_return out;
}

// With an ech-key the TLS kind answers through the own TLS engine.
TEST_F(Servers, TlsWithEchKey) {
  auto root = tls::testcerts::MakeCA("Control Root");
  auto leaf = tls::testcerts::MakeLeaf("ctl.example", {"ctl.example", "cover.example"}, &root);
  auto gen = ech::GenECHConfig("cover.example");
  ASSERT_TRUE(gen.ok());
  Config cfg;
  const uint16_t port = veltrane::testing::FreePort();
  cfg.TLSAddr = "127.0.0.1:" + std::to_string(port);
  cfg.Certificate = leaf.CertPEM;
  cfg.PrivateKey = leaf.KeyPEM;
  cfg.EchKey = gen->KeysPEM;
  veltrane::testing::LogRecords logs;
  ReCreateServer(cfg);
  ASSERT_TRUE(logs.Saw("RESTful API tls listening at: 127.0.0.1:" + std::to_string(port)));

  auto client = std::make_shared<tls::Config>();
  client->ServerName = "ctl.example";
  client->RootCAs = std::make_shared<tls::CertPool>();
  client->RootCAs->AddCert(root.Cert);
  auto list = base64::Decode(gen->ConfigList);
  ASSERT_TRUE(list.ok());
  client->EncryptedClientHelloConfigList.assign(list->begin(), list->end());
  asio::io_context io;
  std::string got = veltrane::testing::RunCo(io, EchGet(port, client));
  EXPECT_NE(got.find("{\"meta\":true,\"version\":\"v1.1.4\"}"), std::string::npos) << got;

  // A key text that does not parse is logged without being quoted.
  Config bad = cfg;
  bad.EchKey = "-----BEGIN ECH KEYS-----\nbm90LWEta2V5\n-----END ECH KEYS-----\ntrailing";
  ReCreateServer(bad);
  EXPECT_TRUE(logs.Saw("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ECH key text "
                       "is not a file path"));
  EXPECT_FALSE(logs.Saw("bm90LWEta2V5", std::chrono::milliseconds(0)));
}

TEST_F(Servers, PipeAdmitsTheOwnerOnly) {
  veltrane::testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  Config cfg;
  cfg.PipeAddr = "\\\\.\\pipe\\Veltrane\\route-test";
  veltrane::testing::LogRecords logs;
  ReCreateServer(cfg);
  EXPECT_TRUE(logs.Saw("RESTful API pipe listening at: \\\\.\\pipe\\Veltrane\\route-test"));
  const std::string path = runtime.Path() + "/Veltrane/route-test";
  EXPECT_NE(UnixRequest(path, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("{\"hello\":\"kelvan\"}"),
            std::string::npos);
  if (::getuid() == 0) {
    // Open the way for another user; the peer check still refuses it.
    ::chmod(runtime.Path().c_str(), 0755);
    ::chmod((runtime.Path() + "/Veltrane").c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    auto other = veltrane::testing::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                                         "-sS", "--max-time", "5", "--unix-socket", path, "http://x/"});
    EXPECT_NE(other.status, 0);
    EXPECT_EQ(other.out.find("kelvan"), std::string::npos) << other.out;
  }
  ::unsetenv("XDG_RUNTIME_DIR");

  Config bad;
  bad.PipeAddr = "veltrane";
  ReCreateServer(bad);
  EXPECT_TRUE(logs.Saw("External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\""));
}

TEST_F(Servers, TcpAddressesAndTheSecretWarning) {
  veltrane::testing::LogRecords logs;
  Config named;
  named.Addr = "example.invalid:0";
  ReCreateServer(named);
  EXPECT_TRUE(logs.Saw("External controller listen error: invalid network address: example.invalid:0"));

  Config open;
  open.Addr = "0.0.0.0:0";
  ReCreateServer(open);
  EXPECT_TRUE(logs.Saw("reachable from other machines and has no secret"));

  const uint16_t port = veltrane::testing::FreePort();
  Config local;
  local.Addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(local);
  EXPECT_TRUE(logs.Saw("RESTful API listening at: 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Call(port, "GET", "/").body, "{\"hello\":\"kelvan\"}\n");

  // An open HTTP connection (here one whose body is still coming) is
  // closed with its server.
  Client pending(port);
  pending.Send("PUT /storage/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(pending.Until("HTTP/1.1", std::chrono::milliseconds(200)), std::string::npos);
  ReCreateServer({});
  EXPECT_TRUE(pending.WaitEof());
}

// The server kinds pass their deadlines on; a TLS client that never sends
// its hello is let go like a silent plain one.
TEST_F(Servers, SilentClientsAreLetGoOnTcpAndTls) {
  auto root = tls::testcerts::MakeCA("Control Root");
  auto leaf = tls::testcerts::MakeLeaf("ctl.example", {"ctl.example"}, &root);
  Config cfg;
  const uint16_t tcp = veltrane::testing::FreePort();
  const uint16_t tls = veltrane::testing::FreePort();
  cfg.Addr = "127.0.0.1:" + std::to_string(tcp);
  cfg.TLSAddr = "127.0.0.1:" + std::to_string(tls);
  cfg.Certificate = leaf.CertPEM;
  cfg.PrivateKey = leaf.KeyPEM;
  cfg.Timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  veltrane::testing::LogRecords logs;
  ReCreateServer(cfg);
  ASSERT_TRUE(logs.Saw("RESTful API tls listening at: 127.0.0.1:" + std::to_string(tls)));
  Client silentTcp(tcp), silentTls(tls), halfTcp(tcp);
  halfTcp.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(Call(tcp, "GET", "/").status, 200);
  EXPECT_TRUE(silentTcp.WaitEof());
  EXPECT_TRUE(halfTcp.WaitEof());
  EXPECT_TRUE(silentTls.WaitEof());
}

// The TCP kind checks the Host only while it has no secret.
TEST_F(Servers, TcpHostCheckedWithoutSecret) {
  const uint16_t port = veltrane::testing::FreePort();
  auto get = [port](const std::string& host, const std::string& auth = "") {
    Client c(port);
    c.Send("GET /version HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "Connection: close\r\n\r\n");
    return c.Read().status;
  };
  Config cfg;
  cfg.Addr = "localhost:" + std::to_string(port);
  ReCreateServer(cfg);
  EXPECT_EQ(get("evil.example:" + std::to_string(port)), 403);
  EXPECT_EQ(get("127.0.0.1:" + std::to_string(port)), 200);
  EXPECT_EQ(get("localhost:" + std::to_string(port)), 200);
  cfg.Secret = "s";
  ReCreateServer(cfg);
  EXPECT_EQ(get("evil.example", "Authorization: Bearer s\r\n"), 200);
  EXPECT_EQ(get("evil.example"), 401);
}

// A re-creation with the same address keeps the socket and takes the new
// settings; another address on the same port is bound once the old socket
// is closed. Either way the port answers right after.
TEST_F(Servers, TcpReCreationNeverLeavesThePortUnbound) {
  veltrane::testing::LogRecords logs;
  const uint16_t port = veltrane::testing::FreePort();
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 4; ++i) {
    ReCreateServer(cfg);
    EXPECT_EQ(Call(port, "GET", "/").status, 200) << "re-creation " << i;
  }
  cfg.Secret = "new";
  ReCreateServer(cfg);
  EXPECT_EQ(Call(port, "GET", "/").status, 401);
  EXPECT_EQ(Call(port, "GET", "/", {{"Authorization", "Bearer new"}}).status, 200);
  for (const char* host : {"localhost", "127.0.0.1", "localhost"}) {
    cfg.Addr = std::string(host) + ":" + std::to_string(port);
    ReCreateServer(cfg);
    EXPECT_EQ(Call(port, "GET", "/", {{"Authorization", "Bearer new"}}).status, 200) << host;
  }
  EXPECT_FALSE(logs.Saw("External controller listen error", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace veltrane::hub::route
