// curl, a python3 socket client and python3-websockets against the tunnel
// server of the test-side sudoku server, in the modes stream, auto and ws,
// with nginx-light as the fallback or without one.
#include "core/common/keytext/sudoku.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/sudoku/config.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

const std::string kPage = "the fallback page\n";

class SudokuTunnelCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vt::HaveProgram("curl")) throw std::runtime_error("curl is needed");
    if (!std::filesystem::exists("/usr/bin/python3")) throw std::runtime_error("/usr/bin/python3 is needed");
    dir_ = new vt::TempDir;
    std::filesystem::create_directories(dir_->File("www"));
    std::filesystem::create_directories(dir_->File("t"));
    dir_->Write("www/page.txt", kPage);
    nginx_ = vt::FreePort();
    dir_->Write("nginx.conf",
                fmt::format("daemon off; master_process off; pid {0}/nginx.pid; error_log stderr;\n"
                            "events {{}}\n"
                            "http {{ access_log off; client_body_temp_path {0}/t; proxy_temp_path {0}/t;\n"
                            "  fastcgi_temp_path {0}/t; uwsgi_temp_path {0}/t; scgi_temp_path {0}/t;\n"
                            "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
                            dir_->Path(), nginx_));
    nginxProc_ = new vt::Process({"/usr/sbin/nginx", "-p", dir_->Path(), "-c", dir_->File("nginx.conf"), "-e", "stderr"});
    if (!vt::WaitForPort(nginx_, 10s)) throw std::runtime_error("nginx did not start");
    auto kp = veltrane::sudoku::GenKeyPair();
    if (!kp) throw std::runtime_error(kp.error().Message());
    pub_ = kp->Public;
    dir_->Write("big.bin", std::string(1048577, 'b'));
  }
  static void TearDownTestSuite() {
    delete nginxProc_;
    delete dir_;
  }

  void Start(const std::string& mode, bool fallback) {
    port_ = vt::FreePort();
    std::string fb = fallback ? "127.0.0.1:" + std::to_string(nginx_) : "-";
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{
        SUDOKU_TEST_SERVER, std::to_string(port_), pub_, "prefer_entropy", "0", "chacha20-poly1305", "1", mode, fb});
    ASSERT_EQ(vt::enginepeer::FirstLine(*server_), std::to_string(port_)) << server_->Errors();
  }

  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  // The status code on the last line, the body before it.
  std::pair<std::string, std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vt::Run(argv, 60s);
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {"", r.out};
    return {r.out.substr(0, nl), r.out.substr(nl + 1)};
  }
  std::string Authorize(const std::string& mode) {
    auto [body, code] = Curl({"-H", "X-Sudoku-Tunnel: " + mode, Url("/session")});
    EXPECT_EQ(code, "200");
    std::smatch m;
    if (!std::regex_match(body, m, std::regex("token=([A-Za-z0-9_-]{22})\ncap=upload-seq"))) {
      ADD_FAILURE() << body;
      return "";
    }
    return m[1].str();
  }
  std::pair<std::string, std::string> Upload(const std::string& token, int seq, const std::string& file) {
    return Curl({"-H", "X-Sudoku-Tunnel: stream", "-H", "Content-Type: application/octet-stream", "--data-binary",
                 "@" + dir_->File(file), Url(fmt::format("/api/v1/upload?token={}&seq={}", token, seq))});
  }

  static vt::TempDir* dir_;
  static vt::Process* nginxProc_;
  static uint16_t nginx_;
  static std::string pub_;
  uint16_t port_ = 0;
  std::unique_ptr<vt::Process> server_;
};

vt::TempDir* SudokuTunnelCurl::dir_ = nullptr;
vt::Process* SudokuTunnelCurl::nginxProc_ = nullptr;
uint16_t SudokuTunnelCurl::nginx_ = 0;
std::string SudokuTunnelCurl::pub_;

TEST_F(SudokuTunnelCurl, SessionExchanges) {
  for (std::string mode : {"stream", "auto"}) {
    for (bool fallback : {false, true}) {
      SCOPED_TRACE(mode + (fallback ? " with fallback" : ""));
      Start(mode, fallback);
      std::string token = Authorize("stream");
      ASSERT_FALSE(token.empty());
      dir_->Write("one.bin", "first upload");
      dir_->Write("two.bin", "second upload");
      auto gap = Upload(token, 2, "two.bin");
      EXPECT_EQ(gap.second, "409");
      EXPECT_EQ(gap.first, "sequence gap");
      auto big = Upload(token, 1, "big.bin");
      EXPECT_EQ(big.second, "413");
      EXPECT_EQ(big.first, "too large");
      EXPECT_EQ(Upload(token, 1, "one.bin").second, "200");
      EXPECT_EQ(Upload(token, 1, "one.bin").second, "200");
      // What was uploaded is no sudoku stream: the handshake over the
      // tunnel fails and the server side stops sending, so a pull ends with
      // the trailer.
      std::string raw;
      for (int i = 0; i < 4 && raw.find("X-Sudoku-Stream-EOF") == std::string::npos; ++i) {
        auto r = vt::Run({"curl", "-s", "--raw", "-N", "-m", "30", "-H", "X-Sudoku-Tunnel: stream",
                          Url("/stream?token=" + token)},
                         60s);
        raw = r.out;
      }
      EXPECT_TRUE(raw.ends_with("0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n")) << raw;
      auto close = Curl({"-X", "POST", "-H", "X-Sudoku-Tunnel: stream", Url("/api/v1/upload?token=unknown&close=1")});
      EXPECT_EQ(close.second, "200");
      EXPECT_EQ(close.first, "OK");
    }
  }
}

TEST_F(SudokuTunnelCurl, PollRequestInStreamMode) {
  Start("stream", false);
  auto r = Curl({"-H", "X-Sudoku-Tunnel: poll", Url("/page.txt")});
  EXPECT_EQ(r.second, "404");
  EXPECT_EQ(r.first, "not found");
  Start("stream", true);
  auto f = Curl({"-H", "X-Sudoku-Tunnel: poll", Url("/page.txt")});
  EXPECT_EQ(f.second, "200");
  EXPECT_EQ(f.first, kPage);
}

// One POST carries the whole tunnel: the request body in, a chunked
// response out. The body here is no sudoku stream, so the server ends the
// response once the handshake has failed.
TEST_F(SudokuTunnelCurl, SingleRequestStreamFromPython) {
  Start("stream", false);
  std::string script = fmt::format(R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', {0}), timeout=30)
s.sendall(b'POST /v2/events HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\nTransfer-Encoding: chunked\r\n\r\n')
head = b''
while not head.endswith(b'\r\n\r\n'):
    b = s.recv(1)
    if not b:
        break
    head += b
sys.stdout.write('%d\n' % len(head))
sys.stdout.write(head.decode().split('\r\n')[0] + '\n')
s.sendall(b'10\r\n' + b'\x7f' * 16 + b'\r\n0\r\n\r\n')
rest = b''
while True:
    b = s.recv(65536)
    if not b:
        break
    rest += b
sys.stdout.write(repr(rest) + '\n')
)",
                                   port_);
  auto r = vt::Run({"/usr/bin/python3", "-c", script}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "177\nHTTP/1.1 200 OK\nb'0\\r\\n\\r\\n'\n") << r.err;
}

// python3-websockets as the client of the ws handler: the token in the
// header or in the query passes (the tunnel then carries what the client
// sends; it is no sudoku stream, so the server closes with status 1000), a
// stale or missing one gets 404.
TEST_F(SudokuTunnelCurl, WebSocketClientFromPython) {
  Start("ws", false);
  auto auth = veltrane::sudoku::httpmask::TunnelAuth::New(veltrane::sudoku::ServerAEADSeed(pub_), 0s);
  ASSERT_TRUE(auth);
  auto now = std::chrono::system_clock::now();
  std::string fresh = auth->Token("ws", "GET", "/ws", now);
  std::string stale = auth->Token("ws", "GET", "/ws", now - 120s);
  const std::string script = R"(
import asyncio, sys, websockets
async def main(url, token):
    headers = {'Authorization': 'Bearer ' + token} if token else {}
    try:
        async with websockets.connect(url, extra_headers=headers, compression=None, open_timeout=20) as ws:
            await ws.send(b'first upload' * 4)
            await ws.ping()
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 30)
            except websockets.ConnectionClosed as e:
                print('closed', e.code)
    except websockets.InvalidStatusCode as e:
        print('status', e.status_code)
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";
  std::string base = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
  struct Case {
    std::string url, header, want;
  } cases[] = {
      {base, fresh, "closed 1000\n"},
      {base + "?auth=" + fresh, "", "closed 1000\n"},
      {base, stale, "status 404\n"},
      {base, "", "status 404\n"},
      {"ws://127.0.0.1:" + std::to_string(port_) + "/ws/below", fresh, "status 404\n"},
  };
  for (auto& c : cases) {
    auto r = vt::Run({"/usr/bin/python3", "-c", script, c.url, c.header}, 90s);
    EXPECT_EQ(r.out, c.want) << c.url << " " << r.err;
  }
  // A POST to /ws, and a GET without the upgrade that asks for ws.
  auto post = Curl({"-X", "POST", "-H", "Upgrade: websocket", "-H", "Connection: Upgrade", Url("/ws")});
  EXPECT_EQ(post.second, "400");
  auto noUpgrade = Curl({"-H", "X-Sudoku-Tunnel: ws", Url("/ws")});
  EXPECT_EQ(noUpgrade.second, "400");
  EXPECT_EQ(noUpgrade.first, "bad request");
}

// Our ws client against python3-websockets as the server: a frame right
// behind the 101, the token in header and query, a ping, binary echo and the
// server's close.
asio::awaitable<std::string> WSClient(uint16_t port) {
  namespace hm = veltrane::sudoku::httpmask;
  auto ex = co_await asio::this_coro::executor;
  veltrane::netip::AddrPort to{veltrane::netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await veltrane::net::DialTCP(ex, to);
  if (!c) co_return std::string("dial failed");
  auto t = hm::NormalizeWSDialTarget("127.0.0.1:" + std::to_string(port), false, "");
  auto ws = co_await hm::OpenWebSocketTunnel(*c, *t, false, "", "client key", std::chrono::system_clock::now());
  if (!ws) co_return ws.error().Message();
  (*ws)->SetReadDeadline(veltrane::net::Clock::now() + 20s);
  std::string got;
  std::vector<uint8_t> b(4096);
  std::string msg = "echo me";
  bool sent = false;
  for (;;) {
    auto r = co_await (*ws)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) {
      if (veltrane::IsEOFCode(r.ec)) {
        got += "|eof";
      } else {
        got += "|" + r.ec.message();
      }
      break;
    }
    if (!sent && got.find("auth ok") != std::string::npos) {
      sent = true;
      co_await (*ws)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    }
  }
  (*ws)->Close();
  co_return got;
}

TEST_F(SudokuTunnelCurl, OurWebSocketClientAgainstPython) {
  std::string script = R"(
import asyncio, websockets
async def handler(ws, path=None):
    p = ws.path if path is None else path
    ok = ws.request_headers.get('Authorization', '').startswith('Bearer ') and 'auth=' in p and p.startswith('/ws')
    await ws.send(b'auth ok' if ok else b'auth missing')
    msg = await ws.recv()
    await ws.ping()
    await ws.send(b'|' + msg)
    await ws.close()
async def main():
    async with websockets.serve(handler, '127.0.0.1', 0, compression=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(120)
asyncio.run(main())
)";
  vt::Process py({"/usr/bin/python3", "-c", script});
  std::string port = vt::enginepeer::FirstLine(py, 20s);
  asio::io_context io;
  std::string got = vt::RunCo(io, WSClient(static_cast<uint16_t>(std::stoi(port))));
  EXPECT_EQ(got, "auth ok|echo me|eof") << py.Errors();
}

}  // namespace
