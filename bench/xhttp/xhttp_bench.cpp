// XHTTP over HTTP/2 with TLS against the WebSocket transport over TLS on
// the same loopback path, in one run, both ends on one thread:
//   bench_xhttp --benchmark_filter='Upload|Download'
//     (XHTTP/<mode> / WebSocket: goal >= 0.8 for stream-one and stream-up)
//   bench_xhttp --benchmark_filter=PacketUp
//     (packet-up: batches per second and bytes per second, directly and,
//      when nginx is installed, through nginx with TLS at nginx)
#include "bench/support/goals.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/vmess/websocket.h"
#include "core/transport/xhttp/client.h"
#include "core/transport/xhttp/server.h"
#include "tests/support/relay_server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/detached.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

namespace {

using namespace veltrane;
namespace xh = transport::xhttp;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 32 << 10;
const std::string kName = "bench.example";

const tls::testcerts::Issued& Leaf() {
  static const auto leaf = tls::testcerts::MakeLeaf(kName, {kName}, nullptr);
  return leaf;
}

std::shared_ptr<tls::Config> ServerTLS(std::vector<std::string> alpn) {
  auto cert = tls::X509KeyPair(Leaf().CertPEM, Leaf().KeyPEM);
  auto c = std::make_shared<tls::Config>();
  c->Certificates.push_back(*cert);
  c->NextProtos = std::move(alpn);
  return c;
}

std::shared_ptr<tls::Config> ClientTLS(std::vector<std::string> alpn) {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = kName;
  c->InsecureSkipVerify = true;
  c->NextProtos = std::move(alpn);
  return c;
}

asio::awaitable<size_t> Drain(net::ConnPtr c, size_t want) {
  std::vector<uint8_t> b(64 << 10);
  size_t n = 0;
  while (n < want) {
    auto r = co_await c->Read(b);
    n += r.n;
    if (r.ec) break;
  }
  co_return n;
}

asio::awaitable<void> Send(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (auto awaited = co_await c->Write(b); awaited.ec) co_return;
  }
}

// A loopback TCP connection as the engine's dialer makes it (no Nagle).
asio::awaitable<Result<net::ConnPtr>> Dial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::DialTCP(ex, to);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

// One side's share of a transfer: the bytes, and a flag once done.
struct Outcome {
  size_t want = kTotal;
  size_t bytes = 0;
  bool done = false;
};

asio::awaitable<void> WaitDone(std::shared_ptr<Outcome> o) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!o->done) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(use_nothrow);
  }
}

// What the server does with each accepted stream.
enum class Dir { kUpload, kDownload };

asio::awaitable<void> ServerSide(net::ConnPtr c, Dir dir, std::shared_ptr<Outcome> o) {
  if (dir == Dir::kUpload) {
    o->bytes = co_await Drain(c, o->want);
  } else {
    co_await Send(c, kTotal);
    // Wait for the client's close, so that nothing is cut.
    co_await Drain(c, SIZE_MAX);
  }
  o->done = true;
  c->Close();
}

asio::awaitable<void> WebSocketServer(net::ConnPtr s, Dir dir, std::shared_ptr<Outcome> outcome) {
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(s);
  if (up) co_await ServerSide(up->conn, dir, outcome);
}

// Accepts TLS connections on io and serves them with serve.
struct Listener {
  std::shared_ptr<net::TcpListener> l;
  uint16_t port = 0;
};

template <typename Serve>
Listener Listen(asio::io_context& io, std::shared_ptr<tls::Config> tlsCfg, Serve serve) {
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  Listener out{*l, (*l)->Addr().AddrPort().port};
  auto loop = [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<tls::Config> cfg, Serve serve) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // As the engine's listeners and dialer do: no Nagle delay.
      if (auto tcp = std::dynamic_pointer_cast<net::TcpConn>(*c)) {
        int one = 1;
        ::setsockopt(tcp->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto one = [](net::ConnPtr c, std::shared_ptr<tls::Config> cfg, Serve serve) -> asio::awaitable<void> {
        net::ConnPtr s = c;
        if (cfg) {
          auto t = co_await tls::AcceptContext(Context::Background(), c, cfg);
          if (!t) co_return;
          s = *t;
        }
        co_await serve(s);
      };
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, one(*c, cfg, serve));
    }
  };
  asio::co_spawn(io, loop(*l, tlsCfg, serve), asio::detached);
  return out;
}

// Both directions end at the receiver: the client's transfer is done once
// it read everything, or once the server did.
asio::awaitable<size_t> Transfer(net::ConnPtr c, Dir dir, std::shared_ptr<Outcome> outcome, size_t total) {
  size_t n = 0;
  if (dir == Dir::kUpload) {
    co_await Send(c, total);
    co_await WaitDone(outcome);
    n = outcome->bytes;
  } else {
    n = co_await Drain(c, total);
  }
  c->Close();
  co_return n;
}

asio::awaitable<size_t> WebSocketClient(uint16_t port, transport::vmess::WebsocketConfig ws, Dir dir,
                                        std::shared_ptr<Outcome> outcome) {
  auto raw = co_await Dial(port);
  if (!raw) co_return 0;
  auto cfg = ClientTLS({"http/1.1"});
  auto t = co_await tls::DialContext(Context::Background(), *raw, cfg);
  if (!t) co_return 0;
  auto c = co_await transport::vmess::StreamWebsocketConn(Context::Background(), *t, ws);
  if (!c) co_return 0;
  co_return co_await Transfer(*c, dir, outcome, kTotal);
}

asio::awaitable<size_t> XHTTPClient(std::shared_ptr<xh::Client> client, Dir dir, std::shared_ptr<Outcome> outcome,
                                    size_t total) {
  auto c = co_await client->Dial(Context::Background());
  if (!c) co_return 0;
  co_return co_await Transfer(*c, dir, outcome, total);
}

void RunWebSocket(benchmark::State& state, Dir dir) {
  asio::io_context io;
  auto outcome = std::make_shared<Outcome>();
  auto l = Listen(io, ServerTLS({"http/1.1"}), [outcome, dir](net::ConnPtr s) { return WebSocketServer(s, dir, outcome); });
  transport::vmess::WebsocketConfig ws;
  ws.Host = kName;
  ws.Port = "443";
  ws.Path = "/ws";
  for (auto _ : state) {
    *outcome = {};
    size_t got = testing::RunCo(io, WebSocketClient(l.port, ws, dir, outcome));
    if (got < kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  l.l->Close();
}

xh::TransportMaker Maker(uint16_t port, std::vector<std::string> alpn, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [port, alpn, dials]() {
    xh::DialRawFunc raw = [port, dials](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
      if (dials) (*dials)++;
      co_return co_await Dial(port);
    };
    xh::WrapTLSFunc wrap = [](Context::Ptr ctx, net::ConnPtr c, bool isH2) -> asio::awaitable<Result<net::ConnPtr>> {
      auto cfg = ClientTLS({isH2 ? "h2" : "http/1.1"});
      auto t = co_await tls::DialContext(ctx, c, cfg);
      if (!t) co_return t.error();
      co_return net::ConnPtr(*t);
    };
    return xh::NewTransport(raw, wrap, nullptr, alpn, std::chrono::milliseconds(0));
  };
}

std::shared_ptr<xh::Config> ClientConfig(const std::string& mode) {
  auto c = std::make_shared<xh::Config>();
  c->Host = kName;
  c->Path = "/xh";
  c->Mode = mode;
  return c;
}

// The XHTTP server, counting the requests it answered.
Listener XHTTPServer(asio::io_context& io, std::shared_ptr<Outcome> outcome, Dir dir,
                     std::shared_ptr<std::atomic<int64_t>> requests, bool tls = true) {
  xh::Config cfg;
  cfg.Host = kName;
  cfg.Path = "/xh";
  auto h = xh::NewServerHandler(
      cfg, [outcome, dir](net::ConnPtr c) { return ServerSide(std::move(c), dir, outcome); }, nullptr);
  httpserver::Handler counted = [h = *h, requests](httpserver::ResponseWriter& w, httpserver::Request& r) {
    (*requests)++;
    return h(w, r);
  };
  return Listen(io, tls ? ServerTLS({"h2", "http/1.1"}) : nullptr,
                [counted](net::ConnPtr s) { return httpserver::ServeConn(s, counted); });
}

void RunXHTTP(benchmark::State& state, const std::string& mode, Dir dir) {
  asio::io_context io;
  auto outcome = std::make_shared<Outcome>();
  auto requests = std::make_shared<std::atomic<int64_t>>(0);
  auto l = XHTTPServer(io, outcome, dir, requests);
  auto client = xh::NewClient(ClientConfig(mode), Maker(l.port, {"h2"}), nullptr, false);
  for (auto _ : state) {
    *outcome = {};
    size_t got = testing::RunCo(io, XHTTPClient(*client, dir, outcome, kTotal), std::chrono::seconds(120));
    if (got < kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  (*client)->Close();
  l.l->Close();
}

void BM_UploadWebSocket(benchmark::State& state) { RunWebSocket(state, Dir::kUpload); }
void BM_DownloadWebSocket(benchmark::State& state) { RunWebSocket(state, Dir::kDownload); }
void BM_UploadXHTTP(benchmark::State& state, const char* mode) { RunXHTTP(state, mode, Dir::kUpload); }
void BM_DownloadXHTTP(benchmark::State& state, const char* mode) { RunXHTTP(state, mode, Dir::kDownload); }

BENCHMARK(BM_UploadWebSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadXHTTP, stream_one, "stream-one")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadXHTTP, stream_up, "stream-up")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadWebSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadXHTTP, stream_one, "stream-one")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadXHTTP, stream_up, "stream-up")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadXHTTP, packet_up, "packet-up")->UseRealTime()->Unit(benchmark::kMillisecond);

// Packet-up uploads: 16 MiB in batches of at most 1 MB, at least 30 ms
// apart (the defaults), directly or through nginx.
void RunPacketUp(benchmark::State& state, bool viaNginx) {
  constexpr size_t kUp = 16 << 20;
  asio::io_context io;
  auto outcome = std::make_shared<Outcome>();
  auto requests = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::Process> nginx;
  auto l = XHTTPServer(io, outcome, Dir::kUpload, requests, !viaNginx);
  uint16_t port = l.port;
  if (viaNginx) {
    if (!testing::HaveProgram("nginx")) {
      state.SkipWithError("nginx is not installed");
      return;
    }
    dir = std::make_unique<testing::TempDir>();
    dir->Write("cert.pem", Leaf().CertPEM);
    dir->Write("key.pem", Leaf().KeyPEM);
    port = testing::FreePort();
    const std::string d = dir->Path();
    dir->Write("nginx.conf",
               "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                   "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " +
                   d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
                   "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n    ssl_certificate " +
                   d + "/cert.pem;\n    ssl_certificate_key " + d +
                   "/key.pem;\n    client_max_body_size 0;\n    client_body_buffer_size 2m;\n    location /xh/ {\n"
                   "      proxy_pass http://127.0.0.1:" + std::to_string(l.port) +
                   ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                   "      proxy_set_header Host $host;\n    }\n  }\n}\n");
    nginx = std::make_unique<testing::Process>(
        std::vector<std::string>{"nginx", "-p", d, "-c", dir->File("nginx.conf"), "-g", "daemon off;"});
    if (!testing::WaitForPort(port, std::chrono::seconds(10))) {
      state.SkipWithError("nginx did not start");
      return;
    }
  }
  auto client = xh::NewClient(ClientConfig("packet-up"), Maker(port, {"h2"}), nullptr, false);
  int64_t batches = 0;
  for (auto _ : state) {
    *outcome = {};
    outcome->want = kUp;
    const int64_t before = requests->load();
    // The last batch leaves with its timer; the server reads exactly kUp.
    size_t got = testing::RunCo(io, XHTTPClient(*client, Dir::kUpload, outcome, kUp), std::chrono::seconds(120));
    // One GET per connection; the rest are batches.
    batches += requests->load() - before - 1;
    if (got < kUp) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUp));
  state.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kIsRate);
  (*client)->Close();
  l.l->Close();
}

void BM_PacketUpDirect(benchmark::State& state) { RunPacketUp(state, false); }
void BM_PacketUpNginx(benchmark::State& state) { RunPacketUp(state, true); }
BENCHMARK(BM_PacketUpDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketUpNginx)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// stream-one and stream-up at 0.8 of the WebSocket transport, each way.
int main(int argc, char** argv) {
  std::vector<veltrane::bench::Goal> goals;
  for (const char* dir : {"Upload", "Download"}) {
    for (const char* mode : {"stream_one", "stream_up"}) {
      goals.push_back({std::string("XHTTP ") + mode + ", " + dir + " / WebSocket",
                       std::string("BM_") + dir + "XHTTP/" + mode, std::string("BM_") + dir + "WebSocket", "", 0.8});
    }
  }
  return veltrane::bench::RunWithGoals(argc, argv, goals);
}
