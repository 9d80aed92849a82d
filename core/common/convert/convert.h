// The share-link converter: a subscription text of share links (one per
// line, the whole text usually base64) becomes the proxy records a provider
// hands to the outbound parser, in the configuration's own value form.
#pragma once

#include "core/common/convert/url.h"
#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane::convert {

// Told of a link that was dropped ("error:<why> line:<link without user
// information>"); the engine logs it as a warning.
using WarnFunc = std::function<void(std::string_view)>;

// The records of the lines in their order (a Mieru line may give several);
// "convert v2ray subscribe error: format invalid" when no line gives one.
Result<std::vector<yaml::Mapping>> ConvertsV2Ray(std::string_view content, const WarnFunc& warn = {});

// Padded or unpadded by the text's length, the standard alphabet before the
// URL-safe one; "invalid base64-encoded string" when neither fits.
Result<std::string> DecodeBase64AnyAlphabet(std::string_view s);

// Building blocks of the conversion, exposed for tests.

// Unpadded, then padded, standard alphabet; the second attempt's error.
Result<std::string> tryDecodeBase64(std::string_view s);
// "+" becomes "-" and "/" becomes "_".
std::string urlSafe(std::string_view s);

// Proxy name to the repeats seen so far, for one conversion.
using NameRegistry = std::unordered_map<std::string, int>;
// The name on first sight, later name-01, name-02, ...
std::string uniqueName(NameRegistry& names, std::string_view name);

struct SplitPorts {
  std::string link;   // the link with at most one port
  std::string ports;  // the port list cut out; empty when the link is unchanged
};
// Takes a Hysteria 2 port list such as 443,8443-8450 out of a link.
SplitPorts splitHysteria2Ports(std::string_view link);

// Fills record from a VLESS or VMess link in URL form; "url.Hostname() is
// empty", "url.Port() is empty" or "bad WebSocket max early data size: ...".
Error handleVShareLink(NameRegistry& names, const URL& u, std::string_view scheme, yaml::Mapping& record);

// Adds the XHTTP options an "extra" JSON object (already read into the value
// tree) describes to opts; fields it does not know are ignored.
void parseXHTTPExtra(const yaml::Mapping& extra, yaml::Mapping& opts);

// The JSON value of text as a value tree; objects keep their member order,
// integers stay integers. With first_only, what follows the first complete
// value is ignored; otherwise only blanks may follow it.
Result<yaml::Value> ParseJSONValue(std::string_view text, bool first_only = false);

// The line with its user information (up to the last "@" of the authority)
// cut out, for log messages.
std::string HideUserinfo(std::string_view line);

// Whether the Shadowsocks outbound can build a cipher from method and password.
bool ShadowsocksCipherSupported(std::string_view method, std::string_view password);

}  // namespace veltrane::convert
