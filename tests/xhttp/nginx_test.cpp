// Our XHTTP client and server with nginx between them as a CDN-like
// middle box: TLS at nginx (HTTP/1.1 and HTTP/2 towards the client),
// HTTP/1.1 to our server, proxy_buffering and proxy_request_buffering each
// on and off. The table says per mode and setting whether the connection
// must pass; one that cannot fails at its deadline, never hangs. Behind
// request buffering the streamed modes fail on their own, with the cause
// in the error and in the log.
#include "core/testing/async.h"
#include "core/testing/log_capture.h"
#include "tests/xhttp/client_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace xhttptest {
namespace {

using namespace std::chrono_literals;
using veltrane::Context;
using veltrane::testing::RunCo;

struct Front {
  bool buffering, requestBuffering;
  uint16_t port = 0;
};

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Need("nginx", "nginx-light");
    pki_ = new Pki;
    Server::Options o;
    o.cfg.Host = kHostName;
    o.cfg.Path = "/xh";
    o.threads = 2;
    server_ = new Server(o);
    dir_ = new vt::TempDir;
    std::string servers;
    for (auto& f : fronts_) {
      f.port = vt::FreePort();
      servers += "  server {\n    listen 127.0.0.1:" + std::to_string(f.port) + " ssl http2;\n    ssl_certificate " +
                 pki_->Cert() + ";\n    ssl_certificate_key " + pki_->Key() +
                 ";\n    client_max_body_size 0;\n    client_body_buffer_size 2m;\n    location /xh/ {\n      proxy_pass http://127.0.0.1:" +
                 std::to_string(server_->Port()) +
                 ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n      proxy_set_header Host "
                 "$host;\n      proxy_read_timeout 300s;\n      proxy_buffering " +
                 (f.buffering ? "on" : "off") + ";\n      proxy_request_buffering " + (f.requestBuffering ? "on" : "off") +
                 ";\n    }\n  }\n";
    }
    const std::string d = dir_->Path();
    dir_->Write("nginx.conf", "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                  "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                                  "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                                  "/proxy;\n  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d +
                                  "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + servers + "}\n");
    nginx_ = new vt::Process({"nginx", "-p", d, "-c", dir_->File("nginx.conf"), "-g", "daemon off;"});
    for (auto& f : fronts_)
      if (!vt::WaitForPort(f.port, 10s)) throw std::runtime_error("nginx did not start: " + nginx_->Errors());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
    delete server_;
    delete pki_;
  }
  static Pki* pki_;
  static Server* server_;
  static vt::TempDir* dir_;
  static vt::Process* nginx_;
  static Front fronts_[4];
};
Pki* NginxTest::pki_ = nullptr;
Server* NginxTest::server_ = nullptr;
vt::TempDir* NginxTest::dir_ = nullptr;
vt::Process* NginxTest::nginx_ = nullptr;
Front NginxTest::fronts_[4] = {{true, true}, {true, false}, {false, true}, {false, false}};

asio::awaitable<std::string> Exchange(std::shared_ptr<xh::Client> client, std::chrono::milliseconds limit) {
  auto c = co_await client->Dial(Context::Background());
  if (!c) co_return "dial: " + c.error().Message();
  const bool ok = co_await EchoExchange(*c, 100000, limit);
  (*c)->Close();
  co_return ok ? "pass" : "fail";
}

class NginxModes : public NginxTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NginxModes, Table) {
  asio::io_context io;
  const std::string mode = GetParam();
  for (const auto& f : fronts_) {
    for (std::vector<std::string> alpn : {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"h2"}}) {
      {
        const std::string name = std::string("buffering ") + (f.buffering ? "on" : "off") + ", request buffering " +
                                 (f.requestBuffering ? "on" : "off") + ", " + alpn[0] + ", " + mode;
        SCOPED_TRACE(name);
        // The streamed upload cannot pass a proxy that waits for the
        // whole request body; the packets and the download always pass.
        const bool mustPass = mode == "packet-up" || !f.requestBuffering;
        auto cfg = std::make_shared<xh::Config>();
        cfg->Host = kHostName;
        cfg->Path = "/xh";
        cfg->Mode = mode;
        cfg->ScMinPostsIntervalMs = "10";
        Dialer d{f.port, pki_, kHostName, alpn};
        auto client = xh::NewClient(cfg, Maker(d), nullptr, false);
        ASSERT_TRUE(client);
        // What must fail is given a short while: it can never pass.
        EXPECT_EQ(RunCo(io, Exchange(*client, mustPass ? 20s : 1500ms)), mustPass ? "pass" : "fail") << vt::Run({"tail", "-3", dir_->File("error.log")}).out;
        (*client)->Close();
      }
    }
  }
}

// The error of the first read on a connection through a front that holds
// the upload, or "read: ok"; the test gives up after 20 s.
asio::awaitable<std::string> FirstReadError(std::shared_ptr<xh::Client> client) {
  auto c = co_await client->Dial(Context::Background());
  if (!c) co_return "dial: " + c.error().Message();
  const uint8_t hello[] = {'h', 'i'};
  co_await (*c)->Write(hello);
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  uint8_t b[64];
  auto r = co_await (*c)->Read(b);
  (*c)->Close();
  co_return r.ec ? r.ec.message() : "read: ok";
}

class NginxStreamed : public NginxTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NginxStreamed, RequestBufferingFailsWithTheCause) {
  const std::string mode = GetParam();
  asio::io_context io;
  const std::string want =
      mode == "stream-one"
          ? "xhttp stream-one: no response from " + kHostName + " within 2s; a proxy in front that buffers request "
                "bodies (nginx proxy_request_buffering on) holds a streamed upload: turn that buffering off or use "
                "mode packet-up"
          : "xhttp stream-up: no response to the upload from " + kHostName + " within 2s; a proxy in front that "
                "buffers request bodies (nginx proxy_request_buffering on) holds a streamed upload: turn that "
                "buffering off or use mode packet-up";
  for (const auto& f : fronts_) {
    for (const char* alpn : {"http/1.1", "h2"}) {
      SCOPED_TRACE(std::string("buffering ") + (f.buffering ? "on" : "off") + ", request buffering " +
                   (f.requestBuffering ? "on" : "off") + ", " + alpn);
      auto cfg = std::make_shared<xh::Config>();
      cfg->Host = kHostName;
      cfg->Path = "/xh";
      cfg->Mode = mode;
      Dialer d{f.port, pki_, kHostName, {alpn}};
      xh::ClientOptions opts;
      opts.headTimeout = 2s;
      auto client = xh::NewClient(cfg, Maker(d), nullptr, false, opts);
      ASSERT_TRUE(client);
      veltrane::testing::LogLines logs;
      const std::string got = RunCo(io, FirstReadError(*client));
      (*client)->Close();
      if (f.requestBuffering) {
        EXPECT_EQ(got, want);
        EXPECT_EQ(logs.Count(want), 1u) << logs.Text();
      } else {
        // The echo answers: the wait ends with the head.
        EXPECT_EQ(got, "read: ok");
        EXPECT_EQ(logs.Count("xhttp " + mode), 0u) << logs.Text();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NginxModes, ::testing::Values("packet-up", "stream-up", "stream-one"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
INSTANTIATE_TEST_SUITE_P(Modes, NginxStreamed, ::testing::Values("stream-up", "stream-one"), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

}  // namespace
}  // namespace xhttptest
