// PEM blocks, certificate lists and key pairs from arbitrary text.
#include "core/component/tls/x509.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane;
  FuzzedDataProvider in(data, size);
  std::string cert = in.ConsumeRandomLengthString(size);
  std::string key = in.ConsumeRemainingBytesAsString();
  for (const auto& b : tls::DecodePEM(cert)) {
    if (b.Type.empty()) std::abort();
  }
  tls::CertPool pool;
  pool.AppendCertsFromPEM(cert);
  // Duplicates are kept once, so never more than were parsed.
  if (pool.Len() > tls::ParseCertificatesPEM(cert).size()) std::abort();
  auto pair = tls::X509KeyPair(cert, key);
  if (pair.ok() && (pair->Certificate.empty() || !pair->PrivateKey)) std::abort();
  // A refusal never quotes the inputs (the messages are plain ASCII, so a
  // key with another byte in it can only appear there by being quoted).
  bool marked = false;
  for (unsigned char ch : key) marked = marked || ch < 0x20 || ch >= 0x7f;
  if (!pair.ok() && marked && key.size() >= 8 && pair.error().Message().find(key) != std::string::npos) std::abort();
  return 0;
}
