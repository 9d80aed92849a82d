// The answers every route writes: JSON bodies in the control API's form,
// error records, plain text and the empty answer.
#pragma once

#include "core/hub/route/http.h"

#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace veltrane::hub::route {

// The fixed error texts.
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";

// Serialised JSON made safe for HTML (<, > and & inside strings as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped), invalid UTF-8 replaced by
// U+FFFD, and a line feed appended.
std::string JSONBody(std::string_view json);
// The same, appended to out (for buffers a stream reuses).
void AppendJSONBody(std::string& out, std::string_view json);
// Every body is written by Boost.JSON: a value built here, or a record
// text one of the engine's records wrote.
std::string JSONText(const boost::json::value& v);
// A record text as a value to nest in a larger one.
Result<boost::json::value> ParseRecord(std::string_view json);
// {"message": text}
std::string ErrorJSON(std::string_view message);

asio::awaitable<Error> SendJSON(ResponseWriter& w, int status, std::string_view json);
asio::awaitable<Error> SendValue(ResponseWriter& w, int status, const boost::json::value& v);
asio::awaitable<Error> SendError(ResponseWriter& w, int status, std::string_view message);
asio::awaitable<Error> SendText(ResponseWriter& w, int status, std::string_view text);
asio::awaitable<Error> SendNoContent(ResponseWriter& w);

}  // namespace veltrane::hub::route
