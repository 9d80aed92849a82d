// Number texts as option values write them. Integers: an optional sign,
// then "0x"/"0X" (hexadecimal), "0o"/"0O" (octal), "0b"/"0B" (binary), a
// leading "0" (octal) or decimal digits; "_" may separate digits. Floats:
// decimal or hexadecimal ("0x1.8p3") with an optional exponent, or inf,
// infinity and nan in any case. Errors read `parsing "08": invalid syntax`
// or `parsing "70000": value out of range`.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::structure {

// bits is the width of the target, 1 to 64.
Result<int64_t> ParseInt(std::string_view s, int bits);
Result<uint64_t> ParseUint(std::string_view s, int bits);
// bits is 32 or 64; the result is rounded to that width.
Result<double> ParseFloat(std::string_view s, int bits);

// The message of a value that does not fit, for the text form of the value.
std::string RangeMessage(std::string_view text);

// Exponent form with the shortest digits that read back to d, at least two
// exponent digits: 1.5E+00, 1E+02, 5E-01; +Inf, -Inf, NaN.
std::string FormatFloatE(double d);

}  // namespace veltrane::structure
