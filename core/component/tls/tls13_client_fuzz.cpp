// Server flights for the own TLS 1.3 client: records cut from the input by
// their own headers, fed to a client that has sent its ClientHello. No input
// may crash it or let it finish without a valid Finished.
#include "core/component/tls/fuzz_records.h"
#include "core/component/tls/tls13.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls;
  static const Config cfg = [] {
    Config c;
    c.ServerName = "fuzz.example";
    c.InsecureSkipVerify = true;
    c.CurvePreferences = {X25519, CurveP256};
    return c;
  }();
  own::ClientHandshake hs(cfg);
  if (!hs.Start().ok()) std::abort();
  own::FeedRecords(hs, data, size, false);
  // Finishing needs the server's Finished under keys no input can know.
  if (hs.Done()) std::abort();
  return 0;
}
