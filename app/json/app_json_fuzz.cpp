// Fuzzes the strict reader: any input either reads to a value that the writer
// turns into text that reads back to the same value, or fails with a message.
#include "app/json/reader.h"
#include "app/json/writer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Equal values, allowing the last digit of a double to differ and a number
// too large for a double to come back as null.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      auto it = y.find(kv.key());
      if (it == y.end() || !Same(kv.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tamrix::json::Read(text);
  if (!v.ok()) {
    if (v.error().message.empty()) std::abort();
    return 0;
  }
  auto again = tamrix::json::Read(tamrix::json::Write(*v));
  if (!again.ok()) std::abort();
  // Object keys are written sorted, so compare by value rather than by text.
  if (!Same(*v, *again)) std::abort();
  return 0;
}
