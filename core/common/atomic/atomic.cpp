#include "core/common/atomic/atomic.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace veltrane::atomic {
namespace {

namespace json = boost::json;

std::string_view KindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Result<json::value> Parse(std::string_view data) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(data.data(), data.size()), ec);
  if (ec) return Error::Format("json: {}", ec.message());
  return v;
}

Error Mismatch(const json::value& v, std::string_view target) {
  return Error::Format("json: cannot unmarshal {} into {}", KindName(v.kind()), target);
}

}  // namespace

Error Bool::UnmarshalJSON(std::string_view data) {
  auto v = Parse(data);
  if (!v) return v.error();
  bool out = false;
  if (v->is_bool()) {
    out = v->get_bool();
  } else if (!v->is_null()) {
    return Mismatch(*v, "bool");
  }
  Store(out);
  return {};
}

Error Int64::UnmarshalJSON(std::string_view data) {
  auto v = Parse(data);
  if (!v) return v.error();
  int64_t out = 0;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (!v->is_null()) {
    // Fractions, exponents and values past 64 signed bits read as other
    // kinds of number and do not fit.
    return Mismatch(*v, "int64");
  }
  Store(out);
  return {};
}

namespace detail {

std::string MarshalJSONText(const std::string& s) { return json::serialize(json::string(s)); }

Result<std::string> UnmarshalJSONText(std::string_view data) {
  auto v = Parse(data);
  if (!v) return v.error();
  if (v->is_null()) return std::string();
  if (!v->is_string()) return Mismatch(*v, "string");
  const auto& s = v->get_string();
  return std::string(s.data(), s.size());
}

}  // namespace detail
}  // namespace veltrane::atomic
