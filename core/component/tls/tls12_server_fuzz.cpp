// Client flights for the own server on TLS 1.2 (and 1.3, where the hello
// asks for it): records cut from the input by their own headers. No input
// may crash it or finish the handshake (the client's Finished needs keys
// no input can know).
#include "core/component/tls/fuzz_records.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/tls13.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls;
  static const Config cfg = [] {
    auto leaf = testcerts::Make(testcerts::Spec{"fuzz.example", {"fuzz.example"}});
    Config c;
    c.Certificates = {Certificate{{leaf.Cert}, leaf.Key}};
    c.NextProtos = {"h2", "http/1.1"};
    c.ClientAuth = ClientAuthType::RequestClientCert;
    return c;
  }();
  own::ServerHandshake hs(cfg);
  own::FeedRecords(hs, data, size, true);
  if (hs.Done()) std::abort();
  return 0;
}
