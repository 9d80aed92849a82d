// The JLS pieces that tests and fuzzers reach: the ALPN rewrite of a
// browser hello and the decoy request's cookie.
#pragma once

#include "core/component/tls/hello.h"

#include <string>
#include <vector>

namespace veltrane::transport::jls {

// The configured ALPN list in a profile's hello: the ALPN extension takes
// the list (dropped when it is empty, appended last when missing), the
// application settings extensions go unless "h2" is in the list.
void overrideUTLSALPN(tls::own::hello::Layout& l, const std::vector<std::string>& alpn);

// "padding=" and 30 to 61 zeros.
std::string PaddingCookie();

}  // namespace veltrane::transport::jls
