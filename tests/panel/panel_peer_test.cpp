// The origin discovery end to end: the list from the fake provider service,
// candidates on nginx (503, 200, a redirect) and a port nobody listens on,
// the failure lines in probing order, the forced rotation, and no request
// through the proxy the environment names.
#include "app/http/client.h"
#include "app/logging/log.h"
#include "app/panel/panel.h"
#include "tests/provider_service/provider_service.h"
#include "tests/resources/nginx.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>

namespace tamrix::panel {
namespace {

using testing::FreePort;
using testing::Peer;
using testing::ReadFile;
using testing::Sh;

// nginx with one TLS server per health answer.
class Candidates {
 public:
  Candidates() {
    char tmpl[] = "/tmp/tamrix-panel-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_ + "/tmp");
    Sh("cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tamrix-panel-ca "
       "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
       "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr >/dev/null 2>&1 && "
       "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
       "-out srv.pem >/dev/null 2>&1");
    down = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n" << (::getuid() == 0 ? "user root;\n" : "")
         << "error_log " << dir_ << "/error.log;\npid " << dir_ << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
         << "  access_log " << dir_ << "/access.log;\n  client_body_temp_path " << dir_ << "/tmp/b;\n  proxy_temp_path "
         << dir_ << "/tmp/p;\n  fastcgi_temp_path " << dir_ << "/tmp/f;\n  uwsgi_temp_path " << dir_
         << "/tmp/u;\n  scgi_temp_path " << dir_ << "/tmp/s;\n";
    busy = FreePort();
    ok = FreePort();
    moved = FreePort();
    auto server = [&](int port, const std::string& answer) {
      conf << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate " << dir_ << "/srv.pem;\n"
           << "    ssl_certificate_key " << dir_ << "/srv.key;\n    location = /health-up { " << answer << " }\n  }\n";
    };
    server(busy, "return 503;");
    server(ok, "return 200 'up';");
    server(moved, "return 302 https://127.0.0.1:" + std::to_string(ok) + "/health-up;");
    conf << "}\n";
    conf.close();
    peer_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, false);
    for (int i = 0; i < 200 && !(testing::Connects(busy) && testing::Connects(ok) && testing::Connects(moved)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!testing::Connects(ok)) throw std::runtime_error("nginx did not start: " + ReadFile(dir_ + "/error.log"));
  }
  ~Candidates() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url(int port, std::string_view tail = "") const { return "https://127.0.0.1:" + std::to_string(port) + std::string(tail); }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string AccessLog() const { return ReadFile(dir_ + "/access.log"); }
  int busy = 0, ok = 0, moved = 0, down = 0;

 private:
  std::string dir_;
  std::optional<Peer> peer_;
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPanelSelectionForTesting();
    // One trust file for the list's origin and the candidates.
    bundle_ = std::filesystem::temp_directory_path() / ("tamrix-panel-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(bundle_) << ReadFile(svc.ca()) << ReadFile(nginx.ca());
    http::SetTestCaFile(bundle_.string());
    logs = std::make_shared<log::MemorySink>();
    log::SetSink(logs);
  }
  void TearDown() override {
    log::SetSink(nullptr);
    http::SetTestCaFile("");
    std::filesystem::remove(bundle_);
    ResetPanelSelectionForTesting();
  }
  void List(const std::string& text) {
    boost::json::object cfg{{"endpoints", text}};
    svc.Config(boost::json::serialize(cfg));
  }
  Expected<PanelSelection, std::string> Run(bool force, std::string list_url = "") {
    boost::asio::io_context io;
    ResolveOptions opts;
    opts.list_url = list_url.empty() ? svc.main() + "/urls.txt" : list_url;
    opts.user_agent = "veltrane/0.2.11";
    opts.probe_timeout = std::chrono::seconds(5);
    std::optional<Expected<PanelSelection, std::string>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto op = Resolve(io.get_executor(), force, opts);
          out.emplace(co_await std::move(op));
        },
        boost::asio::detached);
    io.run();
    return std::move(*out);
  }

  testing::ProviderService svc;
  Candidates nginx;
  std::shared_ptr<log::MemorySink> logs;
  std::filesystem::path bundle_;
};

TEST_F(Discovery, ThirdOfThreeAfterA503AndAnUnreachableOne) {
  List("# candidates\n" + nginx.Url(nginx.busy) + "/\n" + "https://127.0.0.1:" + std::to_string(nginx.down) + "\n" +
       nginx.Url(nginx.ok) + "///\n");
  auto r = Run(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (PanelSelection{nginx.Url(nginx.ok), 3, 3}));
  EXPECT_EQ(PanelBaseUrl(), nginx.Url(nginx.ok));
  EXPECT_EQ(logs->WithMessage("panel endpoint probe non-2xx; trying next").size(), 1u);
  EXPECT_EQ(*logs->WithMessage("panel endpoint probe non-2xx; trying next")[0].FieldValue("status"), "503 Service Unavailable");
  EXPECT_EQ(logs->WithMessage("panel endpoint probe failed; trying next").size(), 1u);
  EXPECT_EQ(logs->WithMessage("panel endpoint reachable; selected").size(), 1u);
  // The list and the probes carry the product's User-Agent; a cached
  // selection answers without a request.
  auto list_requests = svc.Requests("main", "/urls.txt");
  ASSERT_EQ(list_requests.size(), 1u);
  EXPECT_EQ(list_requests[0].as_object().at("headers").as_object().at("user-agent").as_string(), "veltrane/0.2.11");
  auto again = Run(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, 3u);
  EXPECT_EQ(svc.Requests("main", "/urls.txt").size(), 1u);
}

TEST_F(Discovery, EveryCandidateFailingNamesEachInOrderAndKeepsTheCache) {
  StorePanelSelection({"https://kept.example", 1, 1});
  List(nginx.Url(nginx.busy) + "\nhttps://127.0.0.1:" + std::to_string(nginx.down) + "\n" + nginx.Url(nginx.moved) +
       "\nhttp://panel.example\n");
  auto r = Run(true);
  ASSERT_FALSE(r);
  std::vector<std::string> lines;
  std::istringstream in(r.error());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.error();
  EXPECT_EQ(lines[0], "no reachable panel endpoint (tried 4):");
  EXPECT_EQ(lines[1], "#1 \u2014 HTTP 503 Service Unavailable");
  EXPECT_EQ(lines[2].rfind("#2 \u2014 ", 0), 0u) << lines[2];
  EXPECT_GT(lines[2].size(), std::string("#2 \u2014 ").size());
  // Probes follow no redirect: the 302 is the answer.
  EXPECT_EQ(lines[3], "#3 \u2014 HTTP 302 Found");
  EXPECT_EQ(lines[4], "#4 \u2014 invalid candidate URL");
  EXPECT_EQ(PanelBaseUrl(), "https://kept.example");
  EXPECT_EQ(nginx.AccessLog().find("GET /health-up HTTP/1.1\" 200"), std::string::npos) << nginx.AccessLog();
}

TEST_F(Discovery, ForcedRetryStartsAfterThePreviousSelection) {
  List(nginx.Url(nginx.ok) + "\n" + nginx.Url(nginx.ok, "/") + "\n");
  auto first = Run(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 1u);
  auto forced = Run(true);
  ASSERT_TRUE(forced) << forced.error();
  // Both lines trim to the same text: the first match is position 1, so
  // probing starts at position 2.
  EXPECT_EQ(forced->index, 2u);
  EXPECT_EQ(forced->url, nginx.Url(nginx.ok));
  EXPECT_EQ(logs->WithMessage("panel resolution: forced retry; probing continues after previous selection").size(), 1u);
  // A previous selection no longer listed: from the top, no record.
  StorePanelSelection({"https://gone.example", 1, 1});
  logs->Clear();
  auto fresh = Run(true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->index, 1u);
  EXPECT_TRUE(logs->WithMessage("panel resolution: forced retry; probing continues after previous selection").empty());
}

TEST_F(Discovery, ListFailures) {
  svc.Script("/urls.txt", R"([{"status": 404, "body": "nope"}])");
  auto missing = Run(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("endpoints list fetch failed: HTTP status client error (404 Not Found) for url (", 0), 0u)
      << missing.error();
  EXPECT_EQ(logs->WithMessage("endpoints list fetch failed").size(), 1u);
  svc.Script("/urls.txt", R"([{"status": 204, "body": ""}])");
  auto empty = Run(false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "endpoints list is empty");
  List("  \n# nothing\n\t#\n");
  EXPECT_EQ(Run(false).error(), "endpoints list is empty");
  EXPECT_EQ(logs->WithMessage("panel endpoints list is empty").size(), 2u);
  auto refused = Run(false, "https://127.0.0.1:" + std::to_string(nginx.down) + "/urls.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("endpoints list fetch failed: ", 0), 0u);
}

TEST_F(Discovery, TheProxyOfTheEnvironmentSeesNothing) {
  std::string dir = std::filesystem::temp_directory_path() / ("tamrix-tinyproxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = FreePort();
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir
                                         << "/tinyproxy.log\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.1\nConnectPort 0\n";
  std::optional<Peer> proxy;
  proxy.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, false);
  for (int i = 0; i < 200 && !testing::Connects(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(testing::Connects(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) setenv(v, url.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  List(nginx.Url(nginx.ok) + "\n");
  auto r = Run(false);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(r) << r.error();
  std::string log = ReadFile(dir + "/tinyproxy.log");
  // Only the readiness checks above connected; no request came.
  EXPECT_EQ(log.find("Request ("), std::string::npos) << log;
  EXPECT_EQ(log.find("Established connection"), std::string::npos) << log;
  proxy.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamrix::panel
