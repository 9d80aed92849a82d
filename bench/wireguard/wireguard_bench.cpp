// Transport messages of 64, 1420 and 9000 bytes sealed and opened by a
// keypair (framing, padding, the receive window) against the bare
// ChaCha20-Poly1305 AEAD sealing and opening the same bytes, in one run:
//   bench_wireguard --benchmark_filter=Transport   (Keypair / BareAead: goal >= 0.9)
// and full handshakes per second (initiation, response, both sides' keys):
//   bench_wireguard --benchmark_filter=Handshake
#include "core/common/crypto/aead.h"
#include "core/transport/wireguard/noise.h"
#include "core/transport/wireguard/session.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace veltrane::transport::wireguard;
namespace crypto = veltrane::crypto;

Key Fill(uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

void BM_TransportKeypair(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  Keypair a(Fill(1), Fill(2), 1, 2), b(Fill(2), Fill(1), 2, 1);
  std::vector<uint8_t> buf(TransportSize(n));
  for (auto _ : st) {
    std::memset(buf.data() + kTransportHeaderSize, 0x5a, n);
    auto m = a.Seal(buf, n);
    auto o = b.Open(*m);
    benchmark::DoNotOptimize(o);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void BM_TransportBareAead(benchmark::State& st) {
  const size_t n = size_t(st.range(0));
  const Key k = Fill(1);
  crypto::Aead seal(crypto::AeadKind::kChaCha20Poly1305, k), open(crypto::AeadKind::kChaCha20Poly1305, k);
  std::vector<uint8_t> buf(n + kTagSize);
  uint64_t counter = 0;
  for (auto _ : st) {
    std::memset(buf.data(), 0x5a, n);
    const auto nonce = CounterNonce(counter++);
    seal.Seal(nonce, {}, {buf.data(), n}, buf.data());
    bool ok = open.Open(nonce, {}, buf, buf.data());
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void BM_Handshake(benchmark::State& st) {
  StaticIdentity i, r;
  i.SetPrivate(Fill(3));
  r.SetPrivate(Fill(4));
  PeerKeys ip, rp;
  ip.Set(i, r.pub);
  rp.Set(r, i.pub);
  uint8_t sec = 0;
  for (auto _ : st) {
    Handshake ih, rh;
    std::array<uint8_t, kInitiationSize> init{};
    std::array<uint8_t, kResponseSize> resp{};
    Tai64n ts{};
    ts[11] = ++sec;
    CreateInitiation(i, ip, ih, Fill(5), ts, 1, init);
    WriteMacs(init, ip.mac1Key, std::nullopt);
    auto c = ConsumeInitiation(r, init);
    AcceptInitiation(rh, *c);
    CreateResponse(rp, rh, Fill(6), 2, resp);
    WriteMacs(resp, rp.mac1Key, std::nullopt);
    ConsumeResponse(i, ip, ih, resp);
    auto a = DeriveTransportKeys(ih, true);
    auto b = DeriveTransportKeys(rh, false);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

BENCHMARK(BM_TransportKeypair)->Arg(64)->Arg(1420)->Arg(9000);
BENCHMARK(BM_TransportBareAead)->Arg(64)->Arg(1420)->Arg(9000);
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
