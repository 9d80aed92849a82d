// The seam of the encryption layer: until it is linked in, any text other
// than "" and "none" fails construction with a clear error.
#include "core/adapter/outbound/vless/vless.h"

namespace veltrane::adapter::outbound::vless {

Result<std::shared_ptr<EncryptionClient>> NewEncryptionClient(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<EncryptionClient>{};
  return Error::Wrap("vless encryption", ErrNotAvailable);
}

}  // namespace veltrane::adapter::outbound::vless
