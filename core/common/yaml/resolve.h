// Core-schema typing of plain scalars, shared by the reader and the writer.
#pragma once

#include "core/common/yaml/value.h"

#include <string_view>

namespace veltrane::yaml::detail {

// The value a plain (unquoted, untagged) scalar stands for: null, a boolean,
// an integer, a float, or else the text itself.
Value ResolvePlain(std::string_view s);

// Reads a finite or infinite decimal float text already checked for syntax
// (no sign handling beyond a leading '-' or '+'); overflow gives infinity.
double ReadFloat(std::string_view s);

}  // namespace veltrane::yaml::detail
