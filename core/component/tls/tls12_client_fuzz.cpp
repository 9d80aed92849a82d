// Server flights for the own client once the server settles on TLS 1.2:
// records cut from the input by their own headers, fed to a client that
// offered TLS 1.3 and 1.2 and holds a session cache. No input may crash it
// or let it finish without the server's Finished under keys no input knows.
#include "core/component/tls/fuzz_records.h"
#include "core/component/tls/tls13.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls;
  static const Config cfg = [] {
    Config c;
    c.ServerName = "fuzz.example";
    c.InsecureSkipVerify = true;
    c.CurvePreferences = {X25519, CurveP256, CurveP384};
    c.NextProtos = {"h2", "http/1.1"};
    c.ClientSessionCache = std::make_shared<ClientSessionCache>();
    return c;
  }();
  own::HelloOptions opts;
  opts.CertCompression = {2, 1};
  own::ClientHandshake hs(cfg, opts);
  if (!hs.Start().ok()) std::abort();
  own::FeedRecords(hs, data, size, true);
  if (hs.Done()) std::abort();
  return 0;
}
