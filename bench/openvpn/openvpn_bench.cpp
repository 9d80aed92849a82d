// Data packets of 1400 bytes sealed and opened by a DataChannel (framing,
// packet ids, the replay window, HMAC instances from the pool) against the
// bare cipher doing the same cryptography on the same bytes, in one run:
//   bench_openvpn --benchmark_filter=Data   (Channel / Bare per cipher: goal >= 0.8)
// and the replay window alone, in order and with every other id late:
//   bench_openvpn --benchmark_filter=Replay
#include "core/common/crypto/cipher.h"
#include "core/transport/openvpn/data_channel.h"
#include "core/transport/openvpn/hmac.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

using namespace veltrane::transport::openvpn;
namespace crypto = veltrane::crypto;

KeyMaterial Keys() {
  KeyMaterial km;
  km.sendCipherKey.assign(32, 1);
  km.recvCipherKey.assign(32, 1);
  km.sendHMACKey.assign(64, 2);
  km.recvHMACKey.assign(64, 2);
  return km;
}

const char* kCiphers[] = {"AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"};

void BM_DataChannel(benchmark::State& st) {
  const char* cipher = kCiphers[st.range(0)];
  const size_t n = size_t(st.range(1));
  KeyMaterial km = Keys();
  auto tx = DataChannel::New(&km, cipher, "SHA256", 7, 1);
  auto rx = DataChannel::New(&km, cipher, "SHA256", 7, 1);
  std::vector<uint8_t> payload(n, 0x5a);
  for (auto _ : st) {
    auto w = (*tx)->Encrypt(payload);
    auto p = (*rx)->Decrypt(*w);
    benchmark::DoNotOptimize(p);
  }
  st.SetLabel(cipher);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

// The same cryptography with nothing around it: the AEAD sealing and
// opening in place, or AES-256-CBC both ways with an HMAC-SHA256 each way.
void BM_DataBare(benchmark::State& st) {
  const char* cipher = kCiphers[st.range(0)];
  const size_t n = size_t(st.range(1));
  KeyMaterial km = Keys();
  std::vector<uint8_t> buf(n + 32, 0x5a);
  uint8_t nonce[12] = {};
  if (st.range(0) < 2) {
    auto alg = st.range(0) == 0 ? crypto::AeadAlg::kAESGCM : crypto::AeadAlg::kChaCha20Poly1305;
    auto seal = crypto::NewSessionAead(alg, km.sendCipherKey);
    auto open = crypto::NewSessionAead(alg, km.sendCipherKey);
    uint32_t counter = 0;
    for (auto _ : st) {
      std::memcpy(nonce, &++counter, 4);
      seal->Seal(nonce, {buf.data(), n}, buf.data(), {nonce, 8});
      bool ok = open->Open(nonce, {buf.data(), n + 16}, buf.data(), {nonce, 8});
      benchmark::DoNotOptimize(ok);
    }
  } else {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, km.sendCipherKey.data(), nonce);
    EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, km.sendCipherKey.data(), nonce);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    HmacPool macTx(Digest::kSHA256, std::span(km.sendHMACKey).first(32));
    HmacPool macRx(Digest::kSHA256, std::span(km.sendHMACKey).first(32));
    size_t blocks = (n + 4 + 16) / 16 * 16;
    std::vector<uint8_t> data(blocks, 0x5a);
    uint8_t tag[32];
    for (auto _ : st) {
      int len = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(enc, data.data(), &len, data.data(), int(blocks));
      macTx.Sum({data}, tag);
      macRx.Sum({data}, tag);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(dec, data.data(), &len, data.data(), int(blocks));
      benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  st.SetLabel(cipher);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}

void BM_ReplayInOrder(benchmark::State& st) {
  ReplayWindow w;
  uint32_t id = 0;
  for (auto _ : st) benchmark::DoNotOptimize(w.Accept(++id));
}

void BM_ReplayLate(benchmark::State& st) {
  ReplayWindow w;
  uint32_t id = 0;
  for (auto _ : st) {
    id += 2;
    benchmark::DoNotOptimize(w.Accept(id));
    benchmark::DoNotOptimize(w.Accept(id - 1));
  }
}

BENCHMARK(BM_DataChannel)->ArgsProduct({{0, 1, 2}, {1400}});
BENCHMARK(BM_DataBare)->ArgsProduct({{0, 1, 2}, {1400}});
BENCHMARK(BM_ReplayInOrder);
BENCHMARK(BM_ReplayLate);

}  // namespace

BENCHMARK_MAIN();
