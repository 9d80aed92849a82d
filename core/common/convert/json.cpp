#include "core/common/convert/convert.h"

#include <boost/json.hpp>

namespace veltrane::convert {
namespace {

yaml::Value FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return v.get_bool();
    case boost::json::kind::int64: return v.get_int64();
    case boost::json::kind::uint64: return v.get_uint64();
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::string: return std::string_view(v.get_string());
    case boost::json::kind::array: {
      yaml::Sequence seq;
      seq.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) seq.push_back(FromJSON(e));
      return seq;
    }
    case boost::json::kind::object: {
      yaml::Mapping m;
      for (const auto& [k, e] : v.get_object()) m.Set(std::string(k), FromJSON(e));
      return m;
    }
  }
  return {};
}

}  // namespace

Result<yaml::Value> ParseJSONValue(std::string_view text, bool first_only) {
  boost::json::parse_options opts;
  opts.max_depth = 128;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  if (first_only) {
    p.write_some(text.data(), text.size(), ec);
  } else {
    p.write(text.data(), text.size(), ec);
  }
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error::New(ec.message());
  return FromJSON(p.release());
}

}  // namespace veltrane::convert
