// VLESS encryption ("mlkem768x25519plus", AES-256-GCM records) without TLS
// against bare TLS 1.3 (OpenSSL picks TLS_AES_256_GCM_SHA384, the same
// AEAD), both over loopback TCP, in one run:
//   bench_vless_encryption --benchmark_filter=Bulk   (Encryption / BareTLS13: goal >= 0.9)
// and full and resumed handshakes per second (ML-KEM-768 server key, no
// padding gaps):
//   bench_vless_encryption --benchmark_filter=Handshake
#include "core/common/keytext/vless.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/transport/vless/encryption/encryption.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using namespace veltrane;
namespace enc = veltrane::vless::encryption;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 32 << 10;

asio::awaitable<size_t> Drain(net::ConnPtr c) {
  std::vector<uint8_t> b(64 << 10);
  size_t n = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    n += r.n;
    if (r.ec) co_return n;
  }
}

asio::awaitable<void> Send(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    if (auto awaited = co_await c->Write(b); awaited.ec) co_return;
  }
}

asio::awaitable<void> Sleep(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Instances {
  std::shared_ptr<enc::ClientInstance> client;
  std::shared_ptr<enc::ServerInstance> server;
};
Instances Make(asio::io_context& io, const std::string& mode, const std::string& rtt) {
  static const auto k = *enc::GenMLKEM768("");
  auto c = enc::NewClient("mlkem768x25519plus." + mode + "." + rtt + ".100-35-35." + k.Second);
  auto s = enc::NewServer("mlkem768x25519plus." + mode + ".600s.100-35-35." + k.First, io.get_executor());
  if (!c || !s) throw std::runtime_error("bad bench options");
  return {*c, *s};
}

// Drives a transfer of `total` bytes from a dialled connection to an
// accepted one, wrapping each side with the given handshakes.
template <typename ClientWrap, typename ServerWrap>
size_t Transfer(asio::io_context& io, size_t total, ClientWrap cw, ServerWrap sw) {
  auto p = testing::MakeTcpPair(io);
  return testing::RunCo(io, [&]() -> asio::awaitable<size_t> {
    auto done = std::make_shared<size_t>(0);
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [&, done, finished]() -> asio::awaitable<void> {
          net::ConnPtr s = co_await sw(net::ConnPtr(p.server));
          if (s) *done = co_await Drain(s);
          *finished = true;
        },
        asio::detached);
    net::ConnPtr c = co_await cw(net::ConnPtr(p.client));
    if (!c) co_return 0;
    co_await Send(c, total);
    c->Close();
    while (!*finished) co_await Sleep(io, std::chrono::milliseconds(1));
    co_return *done;
  }(), std::chrono::seconds(120));
}

void BM_BulkBareTLS13(benchmark::State& state) {
  asio::io_context io;
  static const auto leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, nullptr);
  auto scfg = std::make_shared<tls::Config>();
  scfg->Certificates.push_back(*tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM));
  scfg->MinVersion = 0x0304;
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->ServerName = "bench.example";
  ccfg->InsecureSkipVerify = true;
  ccfg->MinVersion = 0x0304;
  for (auto _ : state) {
    size_t got = Transfer(
        io, kTotal,
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await tls::DialContext(Context::Background(), c, ccfg);
          co_return r ? net::ConnPtr(*r) : nullptr;
        },
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await tls::AcceptContext(Context::Background(), c, scfg);
          co_return r ? net::ConnPtr(*r) : nullptr;
        });
    if (got < kTotal * 9 / 10) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkBareTLS13)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: "native"; 1: "random" (header mask).
void BM_BulkEncryption(benchmark::State& state) {
  asio::io_context io;
  auto in = Make(io, state.range(0) ? "random" : "native", "1rtt");
  for (auto _ : state) {
    size_t got = Transfer(
        io, kTotal,
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await in.client->Handshake(c);
          co_return r ? net::ConnPtr(*r) : nullptr;
        },
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await in.server->Handshake(c);
          co_return r ? net::ConnPtr(*r) : nullptr;
        });
    if (got < kTotal * 9 / 10) state.SkipWithError("short transfer");
  }
  in.server->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_BulkEncryption)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One connection per iteration carrying one byte: arg 0 full ("1rtt"),
// arg 1 resumed ("0rtt" after a first full handshake).
void BM_Handshake(benchmark::State& state) {
  asio::io_context io;
  const bool resumed = state.range(0) != 0;
  auto in = Make(io, "native", resumed ? "0rtt" : "1rtt");
  auto one = [&] {
    return Transfer(
        io, 1,
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await in.client->Handshake(c);
          co_return r ? net::ConnPtr(*r) : nullptr;
        },
        [&](net::ConnPtr c) -> asio::awaitable<net::ConnPtr> {
          auto r = co_await in.server->Handshake(c);
          co_return r ? net::ConnPtr(*r) : nullptr;
        });
  };
  if (resumed) one();
  for (auto _ : state) {
    if (one() != kChunk) state.SkipWithError("handshake failed");
  }
  if (resumed && !in.client->HasTicket()) state.SkipWithError("no ticket");
  in.server->Close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
