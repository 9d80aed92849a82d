// The option-text and padding-plan parsers on arbitrary text: a parsed plan
// never draws more padding than the 16-bit length can say.
#include "core/transport/vless/encryption/encryption.h"

#include <cstdlib>

namespace enc = veltrane::vless::encryption;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plan = enc::ParsePadding(text)) {
    auto d = enc::CreatPadding(*plan);
    if (!plan->lens.empty() && (d.total < 35 || d.total > 65553)) std::abort();
    size_t sum = 0;
    for (size_t l : d.lens) sum += l;
    if (sum != d.total) std::abort();
  }
  asio::io_context io;
  (void)enc::NewClient(text);
  if (auto s = enc::NewServer(text, io.get_executor()); s && *s) (*s)->Close();
  // The same text behind a valid prefix and key, so the later parts are reached.
  std::string c = "mlkem768x25519plus.random.0rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.";
  c.append(text);
  (void)enc::NewClient(c);
  return 0;
}
