// Scheme handlers of the conversion loop and their shared readings.
#pragma once

#include "core/common/convert/convert.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::convert::detail {

struct Conversion {
  NameRegistry names;
  std::vector<yaml::Mapping> out;
};

void HandleVless(Conversion& c, std::string_view link);
void HandleVmess(Conversion& c, std::string_view link, std::string_view body);
void HandleSS(Conversion& c, std::string_view link);
void HandleSSR(Conversion& c, std::string_view body);
void HandleTrojan(Conversion& c, std::string_view link);
void HandleHTTPSocks(Conversion& c, std::string_view link, std::string_view scheme);
void HandleHysteria(Conversion& c, std::string_view link);
void HandleHysteria2(Conversion& c, std::string_view link, std::string_view scheme);
void HandleTUIC(Conversion& c, std::string_view link);
void HandleAnyTLS(Conversion& c, std::string_view link);
void HandleMieru(Conversion& c, std::string_view link);

std::string Lower(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> ParseBool(std::string_view s);
// An optional sign and decimal digits that fit 64 bits.
Result<int64_t> ParseInt(std::string_view s);
// Cut at every comma, empty pieces included.
yaml::Sequence SplitComma(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace veltrane::convert::detail
