// The encryption layer's connection seen as the Vision flow's outer layer:
// the raw connection beneath it, and its opened plaintext not yet read.
#pragma once

#include "core/common/net/conn.h"
#include "core/transport/vless/encryption/encryption.h"

namespace veltrane::transport::vless {

net::ConnPtr EncryptedOuter(veltrane::vless::encryption::CommonConnPtr c);

}  // namespace veltrane::transport::vless
