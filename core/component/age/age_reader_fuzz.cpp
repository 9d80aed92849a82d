// The armor and header readers on arbitrary input, with a fixed identity:
// nothing may crash, and whatever dearmors must armor back to a text that
// dearmors to the same bytes.
#include "core/component/age/age.h"

#include <cstdlib>

namespace age = veltrane::age;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<age::Identity> ids = {age::X25519Identity{{1, 2, 3, 4, 5, 6, 7, 8}}, age::HybridIdentity{{1, 2, 3}}};
  if (auto bin = age::Dearmor(in)) {
    auto again = age::Dearmor(age::Armor(*bin));
    if (!again || *again != *bin) std::abort();
    (void)age::Decrypt(*bin, ids);
  }
  (void)age::Decrypt(in, ids);
  (void)age::parseIdentities(in);
  (void)age::parseRecipients(in);
  return 0;
}
