// The text conventions the engine's messages are written in: Go-style %q
// quoting, %v lists, durations such as "1.5s" and RFC 3339 time stamps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::textfmt {

// One UTF-8 sequence at s[i]: the code point and its length; an invalid
// sequence gives ok false, U+FFFD and length 1.
struct Rune {
  char32_t r;
  size_t n;
  bool ok;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t r);

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v, \" and \\,
// \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// other non-printable characters; printable characters stay as they are.
std::string Quote(std::string_view s);
// Appends the quoted form of s to out.
void AppendQuoted(std::string& out, std::string_view s);
// Whether a code point counts as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// "1.5s", "100ms", "1m30s", "2h0m0s", "0s", "1µs", "-250ms".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class Fraction {
  kNone,     // 2026-10-18T17:59:47+08:00
  kTrimmed,  // up to nine digits, trailing zeros dropped (RFC3339Nano)
  kNine,     // always nine digits
};
// A wall-clock time in RFC 3339 form in the local zone ("Z" when the local
// zone is UTC) or in UTC when utc is set.
std::string FormatTime(std::chrono::system_clock::time_point t, Fraction frac, bool utc = false);

// The %v form of a list of texts: "[a b c]".
std::string ListV(const std::vector<std::string>& items);

// Appends serialised JSON made safe to embed in HTML: <, > and & as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as
// \ufffd. Outside its strings JSON has none of these characters.
void AppendHTMLSafeJSON(std::string& out, std::string_view json);

// HTTP head text, for the transports that write and read a head of their own.
// a and b equal when ASCII case is ignored.
bool EqualFold(std::string_view a, std::string_view b);
// s without the spaces and tabs at either end and a trailing CR.
std::string_view TrimHeaderSpace(std::string_view s);
// A header name in canonical form: the first letter and every letter after
// a hyphen upper case, the rest lower case ("x-FORWARDED-for" gives
// "X-Forwarded-For").
std::string CanonicalHeaderKey(std::string_view k);

}  // namespace veltrane::textfmt
