// Typed reading of JSON values that are already parsed (command arguments,
// settings members), with the decoder's messages the web UI is shown:
// "invalid type: string \"true\", expected a boolean", "missing field `x`",
// "unknown variant `x`, expected one of `a`, `b`".
#pragma once

#include "app/json/reader.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrix::json {

// How the messages name a value: `boolean `true``, `integer `5``,
// `floating point `1.5``, `string "x"`, `null`, `sequence`, `map`.
std::string Describe(const boost::json::value& v);

std::string InvalidType(const boost::json::value& v, std::string_view expected);
std::string InvalidValue(const boost::json::value& v, std::string_view expected);
std::string MissingField(std::string_view name);
std::string DuplicateField(std::string_view name);
std::string UnknownVariant(std::string_view got, std::span<const std::string_view> expected);
std::string InvalidLength(size_t got, std::string_view expected);

Expected<bool, Error> DecodeBool(const boost::json::value& v);
Expected<std::string, Error> DecodeString(const boost::json::value& v);
// Whole numbers only: 5.0 and -1 are refused for unsigned types.
Expected<uint64_t, Error> DecodeU64(const boost::json::value& v);
Expected<uint32_t, Error> DecodeU32(const boost::json::value& v);
Expected<int64_t, Error> DecodeI64(const boost::json::value& v);
// The index of the text among names (an enumeration written as text).
Expected<size_t, Error> DecodeVariant(const boost::json::value& v, std::span<const std::string_view> names);

}  // namespace tamrix::json
