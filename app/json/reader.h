// The application's strict JSON reader. Unlike Boost.JSON's own parser it
// refuses a key given twice in one object and words its failures the way the
// web UI and the settings file expect ("duplicate field `k` at line 1 column
// 9", "trailing characters at ...", "recursion limit exceeded at ...").
#pragma once

#include "app/result/expected.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tamrix::json {

// A reading or decoding failure. Reading failures carry the position where
// reading stopped (1-based line; column counted in bytes of that line);
// decoding failures of an already-read value have none (line 0).
struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // "message at line L column C", or the message alone without a position.
  std::string Display() const;
};

struct ReadOptions {
  // Arrays and objects nested this deep are refused, the outermost value
  // counting as the first level.
  size_t max_depth = 128;
  // Whether anything but white space may follow the value.
  bool allow_trailing = false;
};

Expected<boost::json::value, Error> Read(std::string_view text, const ReadOptions& opts = {});

// message at the 1-based line and column of the byte at offset (the last
// byte read), counted as Read counts them; for readers of their own that
// report positions the same way.
Error ErrorAt(std::string_view text, size_t offset, std::string message);

}  // namespace tamrix::json
