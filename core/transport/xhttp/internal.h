// What the XHTTP unit's files share and its users need not see.
#pragma once

#include "core/transport/xhttp/config.h"

#include <random>
#include <string>
#include <string_view>

namespace veltrane::transport::xhttp {

inline constexpr std::string_view kPlacementPath = "path";
inline constexpr std::string_view kPlacementQuery = "query";
inline constexpr std::string_view kPlacementCookie = "cookie";
inline constexpr std::string_view kPlacementHeader = "header";
inline constexpr std::string_view kPlacementBody = "body";
inline constexpr std::string_view kPlacementAuto = "auto";

// The process-wide non-cryptographic generator (one per thread).
std::mt19937_64& FastRand();
// length characters drawn uniformly from chars with the cryptographic
// source.
std::string RandomFromCharset(size_t length, std::string_view chars);
std::string DefaultSessionKey(std::string_view placement);
std::string DefaultSeqKey(std::string_view placement);
// The padding settings of a client request to url.
PaddingPlace ClientPaddingPlace(const Config& c, std::string url);
// The first value of name in a raw query, or empty.
std::string QueryGet(std::string_view rawQuery, std::string_view name);
// The raw query with name set to value (earlier values replaced),
// re-encoded in the form encoding with the names in sorted order.
std::string QuerySet(std::string_view rawQuery, std::string_view name, std::string_view value);

}  // namespace veltrane::transport::xhttp
