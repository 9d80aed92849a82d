// Client flights for the own TLS 1.3 server (ECH outer hellos included):
// records cut from the input by their own headers. No input may crash it or finish the handshake (the
// client's Finished needs keys no input can know).
#include "core/component/ech/ech.h"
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
    // An ECH key, so that outer hellos reach the payload's opening.
    auto gen = veltrane::ech::GenECHConfig("public.example");
    if (!gen.ok() || veltrane::ech::LoadECHKey(gen->KeysPEM, c)) std::abort();
    return c;
  }();
  own::ServerHandshake hs(cfg);
  own::FeedRecords(hs, data, size, false);
  if (hs.Done()) std::abort();
  return 0;
}
