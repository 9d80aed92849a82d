// Request bodies read as JSON the way the routes decode them: one value,
// whatever follows it dropped.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace veltrane::hub::route {

// The first JSON value of the text, or nothing when it does not start with
// a complete one.
std::optional<boost::json::value> DecodeFirstValue(std::string_view text);

}  // namespace veltrane::hub::route
