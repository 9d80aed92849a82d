// Plausible random values for the headers of WebSocket transports: host
// names shaped like those of content-delivery services and Chrome
// User-Agent texts.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::convert {

// HTTP header fields, each with its values; names are matched without case.
using Header = std::map<std::string, std::vector<std::string>>;

// The fixed tables the draws pick from (exposed for tests).
std::span<const std::string_view> UserAgents();
std::span<const std::string_view> HostSuffixes();

// A uniformly drawn entry of the User-Agent table.
std::string RandUserAgent();

// A new random host name: xxx---yy-zzzzzzzz followed by a suffix of the
// host suffix table, the generated part in lower-case letters and digits.
std::string RandHost();

// Sets User-Agent to a random entry unless the header already has a
// non-empty one (under any letter case).
void SetUserAgent(Header& header);

}  // namespace veltrane::convert
