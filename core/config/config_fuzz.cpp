// A whole configuration document, and each of its lines as a name-server
// address: errors are fine, crashes are not. Nothing is applied.
#include "core/config/config.h"
#include "core/config/dns.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    veltrane::log::SetOutput([](std::string_view) {});
    char tmpl[] = "/tmp/fuzz-config-XXXXXX";
    if (const char* home = ::mkdtemp(tmpl)) veltrane::constant::SetHomeDir(home);
    return true;
  }();
  (void)ready;
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)veltrane::config::Parse(text);

  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    (void)veltrane::config::ParseNameServer({line}, (size & 1) != 0, (size & 2) != 0);
    start = end + 1;
  }
  return 0;
}
