// Client handshakes per second and bulk throughput of the own TLS 1.3
// engine against the OpenSSL connection, each against the same OpenSSL
// server over loopback TCP in one run; and the ML-KEM-768 operations a
// X25519MLKEM768 share adds to a handshake.
//   bench_tls --benchmark_filter=Handshake   (own/openssl ratio: goal >= 0.8)
//   bench_tls --benchmark_filter=Bulk        (own/openssl ratio: goal >= 0.9)
// Both handshakes negotiate TLS_AES_256_GCM_SHA384 with X25519. The *12
// benchmarks do the same on TLS 1.2 (ECDHE-ECDSA with X25519, the suite
// named), both ends held to TLS 1.2:
//   bench_tls --benchmark_filter=12/
#include "core/common/crypto/mlkem768.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/tls12.h"
#include "core/component/tls/tls13.h"
#include "core/testing/async.h"

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace {

using namespace veltrane;
using namespace asio::experimental::awaitable_operators;

struct Pki {
  tls::testcerts::Issued root = tls::testcerts::MakeCA("Bench Root");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, &root);
  std::shared_ptr<tls::Config> Client() const {
    auto c = std::make_shared<tls::Config>();
    c->ServerName = "bench.example";
    c->RootCAs = std::make_shared<tls::CertPool>();
    c->RootCAs->AddCert(root.Cert);
    c->CurvePreferences = {tls::X25519};
    return c;
  }
  std::shared_ptr<tls::Config> Server() const {
    auto c = std::make_shared<tls::Config>();
    c->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
    c->CurvePreferences = {tls::X25519};
    c->SessionTicketsDisabled = true;
    return c;
  }
};
const Pki& P() {
  static const Pki p;
  return p;
}

enum class Engine { kOwn, kOpenSSL };

// A client of either engine as a plain connection, its handshake run.
asio::awaitable<Result<net::ConnPtr>> DialClient(Engine e, net::ConnPtr raw, std::shared_ptr<const tls::Config> cfg,
                                                 uint16_t suite) {
  if (e == Engine::kOwn) {
    // Named first: g++ 12 mishandles braced temporaries inside co_await.
    tls::own::HelloOptions opts;
    opts.CipherSuites = {suite};
    auto c = co_await tls::own::DialContext(Context::Background(), std::move(raw), std::move(cfg), std::move(opts));
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  }
  auto c = co_await tls::DialContext(Context::Background(), std::move(raw), std::move(cfg));
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::ConnPtr>> AcceptServer(net::ConnPtr raw, std::shared_ptr<const tls::Config> cfg,
                                                   Engine e = Engine::kOpenSSL) {
  if (e == Engine::kOwn) {
    auto c = co_await tls::own::AcceptContext(Context::Background(), std::move(raw), std::move(cfg));
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  }
  auto c = co_await tls::AcceptContext(Context::Background(), std::move(raw), std::move(cfg));
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

struct Pair {
  net::ConnPtr client, server;
};

asio::awaitable<Pair> Connect(Engine e, testing::TcpPair raw, std::shared_ptr<const tls::Config> ccfg,
                              std::shared_ptr<const tls::Config> scfg, uint16_t suite) {
  auto [c, s] = co_await (DialClient(e, raw.client, ccfg, suite) && AcceptServer(raw.server, scfg));
  if (!c || !s) throw std::runtime_error("handshake failed: " + (c ? s.error() : c.error()).Message());
  co_return Pair{*c, *s};
}

void BM_Handshake(benchmark::State& state, Engine e) {
  asio::io_context io;
  auto ccfg = P().Client();
  auto scfg = P().Server();
  for (auto _ : state) {
    auto pair = testing::RunCo(io, Connect(e, testing::MakeTcpPair(io), ccfg, scfg, tls::own::TLS_AES_256_GCM_SHA384));
    pair.client->Close();
    pair.server->Close();
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Handshake, own, Engine::kOwn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, openssl, Engine::kOpenSSL)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server role: an OpenSSL client against either engine's server.
asio::awaitable<Pair> ConnectToServer(Engine e, testing::TcpPair raw, std::shared_ptr<const tls::Config> ccfg,
                                      std::shared_ptr<const tls::Config> scfg) {
  auto [c, s] = co_await (DialClient(Engine::kOpenSSL, raw.client, ccfg, 0) && AcceptServer(raw.server, scfg, e));
  if (!c || !s) throw std::runtime_error("handshake failed: " + (c ? s.error() : c.error()).Message());
  co_return Pair{*c, *s};
}

void BM_ServerHandshake(benchmark::State& state, Engine e) {
  asio::io_context io;
  auto ccfg = P().Client();
  auto scfg = P().Server();
  for (auto _ : state) {
    auto pair = testing::RunCo(io, ConnectToServer(e, testing::MakeTcpPair(io), ccfg, scfg));
    pair.client->Close();
    pair.server->Close();
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ServerHandshake, own, Engine::kOwn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ServerHandshake, openssl, Engine::kOpenSSL)->UseRealTime()->Unit(benchmark::kMicrosecond);

asio::awaitable<int> Drain(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < total) {
    auto r = co_await c->Read(b);
    if (r.ec) throw std::system_error(r.ec);
    got += r.n;
  }
  co_return 0;
}
asio::awaitable<int> Pump(net::ConnPtr c, size_t total) {
  std::vector<uint8_t> b(65536, 0x5a);
  for (size_t sent = 0; sent < total; sent += b.size()) {
    auto r = co_await c->Write(b);
    if (r.ec) throw std::system_error(r.ec);
  }
  co_return 0;
}
asio::awaitable<int> Transfer(Pair p, size_t total) {
  co_await (Pump(p.client, total) && Drain(p.server, total));
  co_return 0;
}

// The client encrypts 64 MiB per iteration; the OpenSSL server decrypts.
// The OpenSSL client cannot be told its TLS 1.3 suite (its default order
// puts AES-256-GCM first), so the engines meet on that one; the own
// engine's other suites run beside it.
void BM_Bulk(benchmark::State& state, Engine e, uint16_t suite) {
  asio::io_context io;
  auto pair = testing::RunCo(io, Connect(e, testing::MakeTcpPair(io), P().Client(), P().Server(), suite));
  if (e == Engine::kOwn && std::static_pointer_cast<tls::TLSConn>(pair.client)->State().CipherSuite != suite)
    throw std::runtime_error("suite not negotiated");
  const size_t total = 64u << 20;
  for (auto _ : state) testing::RunCo(io, Transfer(pair, total));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  pair.client->Close();
  pair.server->Close();
}
BENCHMARK_CAPTURE(BM_Bulk, own_aes256gcm, Engine::kOwn, tls::own::TLS_AES_256_GCM_SHA384)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, openssl_aes256gcm, Engine::kOpenSSL, tls::own::TLS_AES_256_GCM_SHA384)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, own_aes128gcm, Engine::kOwn, tls::own::TLS_AES_128_GCM_SHA256)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, own_chacha20poly1305, Engine::kOwn, tls::own::TLS_CHACHA20_POLY1305_SHA256)->UseRealTime();

// The server role: each engine's server encrypts toward an OpenSSL client
// (the own server prefers AES-128-GCM, OpenSSL's AES-256-GCM).
asio::awaitable<int> ServerTransfer(Pair p, size_t total) {
  co_await (Pump(p.server, total) && Drain(p.client, total));
  co_return 0;
}
void BM_ServerBulk(benchmark::State& state, Engine e) {
  asio::io_context io;
  auto pair = testing::RunCo(io, ConnectToServer(e, testing::MakeTcpPair(io), P().Client(), P().Server()));
  const size_t total = 64u << 20;
  for (auto _ : state) testing::RunCo(io, ServerTransfer(pair, total));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  state.SetLabel(fmt::format("suite {:#06x}", std::static_pointer_cast<tls::TLSConn>(pair.server)->State().CipherSuite));
  pair.client->Close();
  pair.server->Close();
}
BENCHMARK_CAPTURE(BM_ServerBulk, own, Engine::kOwn)->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerBulk, openssl, Engine::kOpenSSL)->UseRealTime();

void BM_MLKEM768(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = crypto::mlkem768::GenerateKey();
    auto enc = crypto::mlkem768::Encapsulate(kp.ek);
    auto ss = crypto::mlkem768::Decapsulate(kp.dk, enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_MLKEM768)->Unit(benchmark::kMicrosecond);

// ---- TLS 1.2 ----

std::shared_ptr<tls::Config> Client12(uint16_t suite) {
  auto c = P().Client();
  c->MaxVersion = tls::VersionTLS12;
  c->CipherSuites = {suite};
  // OpenSSL serves an ECDSA certificate only on a curve the client lists;
  // the server still picks X25519.
  c->CurvePreferences = {tls::X25519, tls::CurveP256};
  return c;
}
std::shared_ptr<tls::Config> Server12() {
  auto c = P().Server();
  c->MaxVersion = tls::VersionTLS12;
  return c;
}

// The client role: each engine's client against the OpenSSL server.
void BM_Handshake12(benchmark::State& state, Engine e) {
  asio::io_context io;
  const uint16_t suite = tls::own::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  auto ccfg = Client12(suite);
  auto scfg = Server12();
  for (auto _ : state) {
    auto pair = testing::RunCo(io, Connect(e, testing::MakeTcpPair(io), ccfg, scfg, suite));
    pair.client->Close();
    pair.server->Close();
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Handshake12, own, Engine::kOwn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake12, openssl, Engine::kOpenSSL)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The server role: the OpenSSL client against each engine's server.
void BM_ServerHandshake12(benchmark::State& state, Engine e) {
  asio::io_context io;
  auto ccfg = Client12(tls::own::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);
  auto scfg = Server12();
  for (auto _ : state) {
    auto pair = testing::RunCo(io, ConnectToServer(e, testing::MakeTcpPair(io), ccfg, scfg));
    pair.client->Close();
    pair.server->Close();
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ServerHandshake12, own, Engine::kOwn)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ServerHandshake12, openssl, Engine::kOpenSSL)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 MiB per iteration under the suite: the client encrypts toward the
// OpenSSL server (client role), or the server toward the OpenSSL client.
void BM_Bulk12(benchmark::State& state, Engine e, uint16_t suite, bool server_role) {
  asio::io_context io;
  auto pair = server_role
                  ? testing::RunCo(io, ConnectToServer(e, testing::MakeTcpPair(io), Client12(suite), Server12()))
                  : testing::RunCo(io, Connect(e, testing::MakeTcpPair(io), Client12(suite), Server12(), suite));
  auto st = std::static_pointer_cast<tls::TLSConn>(server_role ? pair.server : pair.client)->State();
  if (st.Version != tls::VersionTLS12 || st.CipherSuite != suite) throw std::runtime_error("suite not negotiated");
  const size_t total = 64u << 20;
  for (auto _ : state) testing::RunCo(io, server_role ? ServerTransfer(pair, total) : Transfer(pair, total));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  pair.client->Close();
  pair.server->Close();
}
constexpr uint16_t kGCM12 = tls::own::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
constexpr uint16_t kChaCha12 = tls::own::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256;
constexpr uint16_t kCBC12 = tls::own::TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA;
BENCHMARK_CAPTURE(BM_Bulk12, own_aes128gcm, Engine::kOwn, kGCM12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, openssl_aes128gcm, Engine::kOpenSSL, kGCM12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, own_chacha20poly1305, Engine::kOwn, kChaCha12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, openssl_chacha20poly1305, Engine::kOpenSSL, kChaCha12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, own_aes128cbc, Engine::kOwn, kCBC12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, openssl_aes128cbc, Engine::kOpenSSL, kCBC12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, server_own_aes128gcm, Engine::kOwn, kGCM12, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, server_openssl_aes128gcm, Engine::kOpenSSL, kGCM12, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, server_own_chacha20poly1305, Engine::kOwn, kChaCha12, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk12, server_openssl_chacha20poly1305, Engine::kOpenSSL, kChaCha12, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
