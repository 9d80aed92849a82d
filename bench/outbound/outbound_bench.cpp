// Throughput through the SOCKS5 outbound to dante against dante alone (our
// codec's handshake on a plain socket) in the same run: the difference is
// the cost of the outbound's wrappers. A sink on loopback counts the bytes
// and answers once a whole chunk has arrived.
#include "core/adapter/outbound/socks5/socks5.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/socks5/socks5.h"

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace veltrane;
namespace vt = veltrane::testing;

constexpr size_t kChunk = 4 << 20;  // bytes per iteration

// Reads kChunk bytes, answers one byte, again and again.
class Sink {
 public:
  Sink() {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    lis_ = *l;
    runtime::Spawn(io_.get_executor(), Accept(lis_), "sink");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    asio::post(io_, [this] {
      lis_->Close();
      io_.stop();
    });
    thread_.join();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), Serve(*c), "sink-conn");
    }
  }
  static asio::awaitable<void> Serve(net::ConnPtr c) {
    std::vector<uint8_t> b(64 << 10);
    size_t got = 0;
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.ec) co_return;
      got += r.n;
      if (got >= kChunk) {
        got -= kChunk;
        uint8_t ack = 1;
        co_await c->Write(std::span(&ack, 1));
      }
    }
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<net::TcpListener> lis_;
  std::thread thread_;
};

std::string User() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

class Dante {
 public:
  Dante() : port_(vt::FreePort()) {
    if (!vt::HaveProgram("danted")) {
      throw std::runtime_error("danted is missing: install the Debian package dante-server");
    }
    dir_.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                                  "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                  "user.privileged: " + User() + "\nuser.unprivileged: " + User() + "\n"
                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{"danted", "-f", dir_.File("danted.conf")});
    if (!vt::WaitForPort(port_)) throw std::runtime_error("danted did not start: " + proc_->Errors());
  }
  uint16_t Port() const { return port_; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

struct Env {
  Sink sink;
  Dante dante;
};
Env& TheEnv() {
  static Env env;
  return env;
}

asio::awaitable<std::error_code> Pump(net::ConnPtr c, const std::vector<uint8_t>& data) {
  auto w = co_await c->Write(data);
  if (w.ec) co_return w.ec;
  uint8_t ack = 0;
  auto r = co_await c->Read(std::span(&ack, 1));
  co_return r.ec;
}

asio::awaitable<Result<net::ConnPtr>> DirectSocks(uint16_t dante, uint16_t sink) {
  auto ex = co_await asio::this_coro::executor;
  netip::AddrPort server{netip::IPAddr::V4(127, 0, 0, 1), dante};
  auto c = co_await net::DialTCP(ex, server);
  if (!c) co_return c.error();
  netip::AddrPort target{netip::IPAddr::V4(127, 0, 0, 1), sink};
  auto addr = transport::socks5::AddrFromStdAddrPort(target);
  auto r = co_await transport::socks5::ClientHandshake(**c, addr, transport::socks5::CmdConnect, nullptr);
  if (!r) co_return r.error();
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::ConnPtr>> ThroughOutbound(uint16_t dante, uint16_t sink) {
  adapter::outbound::socks5::Socks5Option o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = dante;
  auto s = adapter::outbound::socks5::NewSocks5(o);
  if (!s) co_return s.error();
  auto md = std::make_shared<constant::Metadata>();
  md->SetRemoteAddress("127.0.0.1:" + std::to_string(sink));
  auto c = co_await (*s)->DialContext(Context::Background(), md);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

template <bool kOutbound>
void BM_Socks5ToDante(benchmark::State& state) {
  Env& env = TheEnv();
  asio::io_context io;
  auto dial = kOutbound ? ThroughOutbound(env.dante.Port(), env.sink.Port())
                        : DirectSocks(env.dante.Port(), env.sink.Port());
  auto c = vt::RunCo(io, std::move(dial));
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : state) {
    auto ec = vt::RunCo(io, Pump(*c, data));
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  (*c)->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

BENCHMARK_TEMPLATE(BM_Socks5ToDante, false)->Name("DanteAlone")->UseRealTime()->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_Socks5ToDante, true)->Name("Socks5OutboundToDante")->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
