// The records of the engine's line-streamed routes and the framer that cuts
// a streamed body into lines. Both records are read the way the
// application reads every record: an object (other members skipped, a
// member given twice refused) or an array of the fields in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::kernel_api {

// Bytes held without a newline before the framer gives up on the line.
inline constexpr size_t kMaxUnterminatedLine = size_t(1) << 20;

// The bytes after the last newline of one stream, and how far they were
// already searched, so a long line arriving in small chunks costs O(n).
struct LineBuffer {
  std::string bytes;
  size_t scanned = 0;
};

// Appends chunk and returns every complete line now in the buffer, in
// order: the newline and one carriage return before it removed, empty lines
// skipped, invalid UTF-8 replaced by U+FFFD. An unterminated rest longer
// than kMaxUnterminatedLine is dropped with a warning.
std::vector<std::string> FrameStreamLines(LineBuffer& buf, std::string_view chunk);

// One line of "/traffic": the engine's upload and download figures.
struct TrafficFrame {
  uint64_t up = 0;
  uint64_t down = 0;
};
std::optional<TrafficFrame> DecodeTrafficFrame(std::string_view line);
// {"up":1,"down":2}
std::string TrafficPayloadJson(const TrafficFrame& f);

// One line of "/logs": the engine's level name and the log text.
struct Wire {
  std::string type;
  std::string payload;
};
std::optional<Wire> DecodeWire(std::string_view line);

}  // namespace tamrix::kernel_api
