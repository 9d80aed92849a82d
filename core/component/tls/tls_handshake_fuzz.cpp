// Feeds the input to our TLS server, or client, as the peer's bytes in
// chunks the input chooses: the record framing in front of the library
// must neither crash, nor hang, nor read past what arrived.
#include "core/component/tls/conn.h"
#include "core/testing/memory_conn.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace {

using namespace veltrane;

std::shared_ptr<const tls::Config> ServerConfig() {
  static const std::shared_ptr<const tls::Config> cfg = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) <= 0) std::abort();
    auto c = std::make_shared<tls::Config>();
    c->Certificates = {tls::Certificate{{tls::X509Certificate::Adopt(x)}, tls::PrivateKey::Adopt(key)}};
    c->NextProtos = {"h2", "http/1.1"};
    return c;
  }();
  return cfg;
}

std::shared_ptr<const tls::Config> ClientConfig() {
  static const std::shared_ptr<const tls::Config> cfg = [] {
    auto c = std::make_shared<tls::Config>();
    c->ServerName = "fuzz.example";
    c->NextProtos = {"h2"};
    c->RootCAs = std::make_shared<tls::CertPool>();
    return c;
  }();
  return cfg;
}

asio::awaitable<void> Drive(std::shared_ptr<tls::Conn> c) {
  if (auto awaited = co_await c->Handshake()) co_return;
  uint8_t b[4096];
  for (int i = 0; i < 64; ++i) {
    auto r = co_await c->Read(b);
    if (r.ec) co_return;
    if (r.n > sizeof b) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool server = in.ConsumeBool();
  std::vector<size_t> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 2048));
  std::string input = in.ConsumeRemainingBytesAsString();
  asio::io_context io;
  testing::ScriptedConn::Options opt;
  opt.chunks = chunks;
  auto raw = testing::ScriptedConn::Make(io.get_executor(), std::move(input), opt);
  auto c = server ? tls::Conn::Server(raw, ServerConfig()) : tls::Conn::Client(raw, ClientConfig());
  bool done = false;
  asio::co_spawn(io, Drive(c), [&](std::exception_ptr) { done = true; });
  io.run();
  if (!done) std::abort();
  return 0;
}
