#include "app/kernel_api/lines.h"

#include "app/json/decode.h"
#include "app/json/reader.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

namespace tamrix::kernel_api {
namespace {

// The two fields of a record in an object or a two-element array; nullopt
// when the line is no such record.
std::optional<std::array<boost::json::value, 2>> TwoFields(std::string_view line, std::string_view a,
                                                            std::string_view b) {
  auto v = json::Read(line);
  if (!v) return std::nullopt;
  if (v->is_array()) {
    auto& arr = v->get_array();
    if (arr.size() != 2) return std::nullopt;
    return std::array<boost::json::value, 2>{std::move(arr[0]), std::move(arr[1])};
  }
  if (!v->is_object()) return std::nullopt;
  auto& obj = v->get_object();
  auto fa = obj.find(a), fb = obj.find(b);
  if (fa == obj.end() || fb == obj.end()) return std::nullopt;
  return std::array<boost::json::value, 2>{std::move(fa->value()), std::move(fb->value())};
}

}  // namespace

std::vector<std::string> FrameStreamLines(LineBuffer& buf, std::string_view chunk) {
  std::vector<std::string> lines;
  std::string& b = buf.bytes;
  b.append(chunk);
  size_t start = 0;
  size_t from = buf.scanned;
  for (;;) {
    size_t nl = b.find('\n', from);
    if (nl == std::string::npos) break;
    std::string_view line(b.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(json::Utf8Lossy(line));
    start = from = nl + 1;
  }
  b.erase(0, start);
  buf.scanned = b.size();
  if (b.size() > kMaxUnterminatedLine) {
    log::Warn("veltrane_lib::kernel_api", "line framer: oversized line without a newline, dropping buffer",
              {{"bytes", std::to_string(b.size())}});
    b.clear();
    buf.scanned = 0;
  }
  return lines;
}

std::optional<TrafficFrame> DecodeTrafficFrame(std::string_view line) {
  auto f = TwoFields(line, "up", "down");
  if (!f) return std::nullopt;
  auto up = json::DecodeU64((*f)[0]);
  auto down = json::DecodeU64((*f)[1]);
  if (!up || !down) return std::nullopt;
  return TrafficFrame{*up, *down};
}

std::string TrafficPayloadJson(const TrafficFrame& f) {
  json::Writer w;
  w.BeginObject().Key("up").Uint(f.up).Key("down").Uint(f.down).EndObject();
  return w.Take();
}

std::optional<Wire> DecodeWire(std::string_view line) {
  auto f = TwoFields(line, "type", "payload");
  if (!f) return std::nullopt;
  auto type = json::DecodeString((*f)[0]);
  auto payload = json::DecodeString((*f)[1]);
  if (!type || !payload) return std::nullopt;
  return Wire{std::move(type).value(), std::move(payload).value()};
}

}  // namespace tamrix::kernel_api
