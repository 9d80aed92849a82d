#include "core/common/orderedmap/orderedmap.h"

#include "core/common/textfmt/textfmt.h"

#include <boost/json.hpp>

#include <cmath>

namespace veltrane::orderedmap::detail {

namespace json = boost::json;

namespace {

// Nesting as deep as the configuration's YAML reader allows.
constexpr size_t kMaxDepth = 256;

yaml::Value FromJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return yaml::Value();
    case json::kind::bool_: return yaml::Value(v.get_bool());
    case json::kind::int64: return yaml::Value(v.get_int64());
    case json::kind::uint64: return yaml::Value(v.get_uint64());
    case json::kind::double_: return yaml::Value(v.get_double());
    case json::kind::string: return yaml::Value(std::string_view(v.get_string()));
    case json::kind::array: {
      yaml::Sequence seq;
      seq.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) seq.push_back(FromJSON(e));
      return yaml::Value(std::move(seq));
    }
    case json::kind::object: {
      yaml::Mapping m;
      for (const auto& kv : v.get_object()) m.Set(std::string(kv.key()), FromJSON(kv.value()));
      return yaml::Value(std::move(m));
    }
  }
  return yaml::Value();
}

Result<json::value> ToJSON(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kNull: return json::value(nullptr);
    case yaml::Kind::kBool: return json::value(v.AsBool());
    case yaml::Kind::kInt: return json::value(v.AsInt());
    case yaml::Kind::kUint: return json::value(v.AsUint());
    case yaml::Kind::kFloat:
      if (!std::isfinite(v.AsFloat())) return Error::Format("json: unsupported value: {}", v.AsFloat());
      return json::value(v.AsFloat());
    case yaml::Kind::kString: return json::value(json::string_view(v.AsString().data(), v.AsString().size()));
    case yaml::Kind::kSequence: {
      json::array a;
      a.reserve(v.AsSequence().size());
      for (const yaml::Value& e : v.AsSequence()) {
        auto one = ToJSON(e);
        if (!one) return one.error();
        a.push_back(std::move(*one));
      }
      return json::value(std::move(a));
    }
    case yaml::Kind::kMapping: {
      json::object o;
      for (const auto& [key, value] : v.AsMapping()) {
        auto one = ToJSON(value);
        if (!one) return one.error();
        o[key] = std::move(*one);
      }
      return json::value(std::move(o));
    }
    case yaml::Kind::kTagged: break;  // no tag survives the engine's reading (yaml::Mode::kConfig)
  }
  return json::value(nullptr);
}

}  // namespace

void JSONReader::Skip() {
  while (at_ < data_.size()) {
    const char c = data_[at_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ':' && c != ',') return;
    ++at_;
  }
}

bool JSONReader::AtEnd() {
  Skip();
  return at_ >= data_.size() || data_[at_] == '}' || data_[at_] == ']';
}

Result<JSONReader::Token> JSONReader::Next() {
  Skip();
  if (at_ >= data_.size()) return Error::New("unexpected end of JSON input");
  const char c = data_[at_];
  if (c == '{' || c == '}' || c == '[' || c == ']') {
    ++at_;
    return Token{Kind::kDelim, c, {}};
  }
  const size_t start = at_;
  auto v = Value();
  if (!v) return v.error();
  switch (v->kind()) {
    case yaml::Kind::kString: return Token{Kind::kString, 0, v->AsString()};
    case yaml::Kind::kBool: return Token{Kind::kBool, 0, {}};
    case yaml::Kind::kNull: return Token{Kind::kNull, 0, {}};
    default: {
      std::string_view written = data_.substr(start, at_ - start);
      while (!written.empty() && (written.back() == ' ' || written.back() == '\n' || written.back() == '\r' ||
                                  written.back() == '\t')) {
        written.remove_suffix(1);
      }
      return Token{Kind::kNumber, 0, std::string(written)};
    }
  }
}

Result<yaml::Value> JSONReader::Value() {
  Skip();
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  json::stream_parser p({}, opt);
  boost::system::error_code ec;
  const std::string_view rest = data_.substr(at_);
  const size_t used = p.write_some(rest.data(), rest.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Error::Format("invalid JSON at offset {}: {}", at_ + used, ec.message());
  at_ += used;
  return FromJSON(p.release());
}

std::string_view JSONReader::Name(Kind k) {
  switch (k) {
    case Kind::kDelim: return "delimiter";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "boolean";
    case Kind::kNull: return "null";
  }
  return "null";
}

Result<std::string> EncodeJSON(const yaml::Value& v) {
  auto j = ToJSON(v);
  if (!j) return j.error();
  std::string out;
  textfmt::AppendHTMLSafeJSON(out, json::serialize(*j));
  out.push_back('\n');
  return out;
}

}  // namespace veltrane::orderedmap::detail
