// The JLS pieces that tests and fuzzers reach: the ALPN rewrite of a
// browser hello, the reserved random endings and the decoy request's cookie.
#pragma once

#include "core/component/tls/hello.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::jls {

// The configured ALPN list in a profile's hello: the ALPN extension takes
// the list (dropped when it is empty, appended last when missing), the
// application settings extensions go unless "h2" is in the list.
void overrideUTLSALPN(tls::own::hello::Layout& l, const std::vector<std::string>& alpn);

// Whether a random ends in a value TLS 1.3 gives meaning to (the two
// downgrade sentinels, the HelloRetryRequest random's tail).
bool reservedEnding(std::span<const uint8_t, 32> random);

// "padding=" and 30 to 61 zeros.
std::string PaddingCookie();

}  // namespace veltrane::transport::jls
