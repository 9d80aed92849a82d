// Scheme handlers of the conversion loop and their shared readings.
#pragma once

#include "core/common/convert/convert.h"
#include "core/common/registry/registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::convert::detail {

struct Conversion {
  NameRegistry names;
  std::vector<yaml::Mapping> out;
  const WarnFunc* warn = nullptr;
};

// One line of a subscription: the whole link, its scheme in lower case
// and what follows "://".
struct Link {
  std::string_view line;
  std::string scheme;
  std::string_view body;
};

// The scheme registry: a handler appends the records its link gives (none
// for a link it cannot read). A handler registers itself beside its code:
//
//   VELTRANE_REGISTER(SchemeKind, "trojan", HandleTrojan);
using SchemeHandler = void (*)(Conversion& c, const Link& link);
struct SchemeKind {
  using Factory = SchemeHandler;
};

// A record with its first keys: name (made unique), type, server and port.
yaml::Mapping NewRecord(Conversion& c, std::string_view name, std::string_view type, std::string server,
                        std::string port);

std::string Lower(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> ParseBool(std::string_view s);
// An optional sign and decimal digits that fit 64 bits.
Result<int64_t> ParseInt(std::string_view s);
// Cut at every comma, empty pieces included.
yaml::Sequence SplitComma(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace veltrane::convert::detail
