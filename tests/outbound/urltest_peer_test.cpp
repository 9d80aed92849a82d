// The URL test of the proxy record through the direct outbound against a
// local server whose answer the path chooses: /204, /500, /301 (not
// followed), and /close/204, which closes the connection after answering.
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/proxy/proxy.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::adapter::proxy {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

constexpr const char* kServer = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_HEAD(self):
        parts = self.path.strip("/").split("/")
        close = parts[0] == "close"
        code = int(parts[-1])
        self.send_response(code)
        if code == 301:
            self.send_header("Location", "/204")
        self.send_header("Content-Length", "0")
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
    def log_message(self, *args):
        pass
# Concurrent health checks: past the default backlog of 5 a connect waits
# out SYN retransmissions (1 s and more).
http.server.ThreadingHTTPServer.request_queue_size = 128
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

class StatusServer {
 public:
  StatusServer() : port_(vt::FreePort()) {
    if (!vt::HaveProgram("python3")) throw std::runtime_error("python3 is missing: install the Debian package python3");
    dir_.Write("server.py", kServer);
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{"python3", dir_.File("server.py"),
                                                                   std::to_string(port_)});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("status server did not start: " + proc_->Errors());
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

utils::IntRanges<uint16_t> Range(uint16_t a, uint16_t b) { return utils::IntRanges<uint16_t>({{a, b}}); }

struct Fixture : ::testing::Test {
  asio::io_context io;
  StatusServer server;
  std::shared_ptr<Proxy> p = NewProxy(outbound::NewDirect());
  Result<uint16_t> Test(const std::string& url, utils::IntRanges<uint16_t> r = {}) {
    return vt::RunCo(io, p->URLTest(Context::Background(), url, std::move(r)), 60s);
  }
};

TEST_F(Fixture, ExpectedStatusRecordsBothHistories) {
  const std::string url = server.URL("/204");
  auto d = Test(url, Range(200, 299));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_GE(*d, 1);
  EXPECT_TRUE(p->Alive());
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, *d);
  EXPECT_TRUE(p->AliveForTestUrl(url));
  EXPECT_EQ(p->LastDelayForTestUrl(url), *d);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.count(url), 1u);
  EXPECT_TRUE(extra[url].Alive);
  ASSERT_EQ(extra[url].History.size(), 1u);
  EXPECT_EQ(extra[url].History[0].Delay, *d);
}

TEST_F(Fixture, UnexpectedStatusMarksOnlyTheURL) {
  const std::string url = server.URL("/500");
  auto d = Test(url, Range(200, 299));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_GE(*d, 1);
  EXPECT_TRUE(p->Alive());
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, *d);
  EXPECT_FALSE(p->AliveForTestUrl(url));
  EXPECT_TRUE(p->AliveForTestUrl(server.URL("/204")));
  EXPECT_EQ(p->LastDelayForTestUrl(url), 0xffff);
  auto extra = p->ExtraDelayHistories()[url];
  EXPECT_FALSE(extra.Alive);
  ASSERT_EQ(extra.History.size(), 1u);
  EXPECT_EQ(extra.History[0].Delay, 0);
}

TEST_F(Fixture, RedirectIsTheResponse) {
  const std::string url = server.URL("/301");
  ASSERT_TRUE(Test(url, Range(301, 301)));
  EXPECT_TRUE(p->AliveForTestUrl(url));
  ASSERT_TRUE(Test(url, Range(200, 299)));
  EXPECT_FALSE(p->AliveForTestUrl(url));
  EXPECT_EQ(p->ExtraDelayHistories()[url].History.size(), 2u);
}

TEST_F(Fixture, SchemeWithoutPortAndFailures) {
  auto d = Test("ftp://127.0.0.1/file");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "ftp://127.0.0.1/file scheme not Support");
  EXPECT_FALSE(p->Alive());
  ASSERT_EQ(p->DelayHistory().size(), 1u);
  EXPECT_EQ(p->DelayHistory()[0].Delay, 0);
  EXPECT_FALSE(p->AliveForTestUrl("ftp://127.0.0.1/file"));
  // With a port the URL step passes: the failure is now the exchange's.
  auto withPort = Test("ftp://127.0.0.1:" + std::to_string(vt::FreePort()) + "/file");
  ASSERT_FALSE(withPort);
  EXPECT_EQ(withPort.error().Message().find("scheme not Support"), std::string::npos);
}

TEST_F(Fixture, HistoryKeepsTheTenNewest) {
  const std::string url = server.URL("/204");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(Test(url));
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories()[url].History.size(), 10u);
}

TEST_F(Fixture, UnifiedDelayFallsBackToTheFirstAnswer) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  UnifiedDelay.Store(true);
  auto keep = Test(server.URL("/204"), Range(204, 204));
  auto closing = Test(server.URL("/close/204"), Range(204, 204));
  UnifiedDelay.Store(false);
  log::SetOutput(nullptr);
  ASSERT_TRUE(keep) << keep.error().Message();
  ASSERT_TRUE(closing) << closing.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(server.URL("/close/204")));
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DIRECT failed to get the second response from " + server.URL("/close/204")),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("It is recommended to use HTTPS"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace veltrane::adapter::proxy
