#include "app/json/writer.h"

#include "app/json/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tamrix::json {
namespace {

void AppendQuoted(std::string& out, std::string_view in, const WriteOptions& opts) {
  std::string fixed;
  if (!IsValidUtf8(in)) {
    fixed = Utf8Lossy(in);
    in = fixed;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (opts.script_safe && c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(in[i + 2]) == 0xA8 || static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

}  // namespace

std::string FormatDouble(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  // 1e+20 is written 1e20.
  if (auto p = s.find("e+"); p != std::string::npos) s.erase(p + 1, 1);
  return s;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  has_member_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  has_member_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k, opts_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Int(int64_t i) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", i);
  return *this;
}

Writer& Writer::Uint(uint64_t u) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", u);
  return *this;
}

Writer& Writer::Double(double d) {
  if (!std::isfinite(d)) return Null();
  BeforeValue();
  out_ += FormatDouble(d);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(v.get_bool());
    case boost::json::kind::int64:
      return Int(v.get_int64());
    case boost::json::kind::uint64:
      return Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Double(v.get_double());
    case boost::json::kind::string: {
      auto s = v.get_string();
      return String(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
      });
      BeginObject();
      for (auto* kv : members) {
        Key(std::string_view(kv->key().data(), kv->key().size()));
        Value(kv->value());
      }
      return EndObject();
    }
  }
  return *this;
}

std::string Quote(std::string_view s, WriteOptions opts) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, opts);
  return out;
}

std::string Write(const boost::json::value& v, WriteOptions opts) {
  Writer w(opts);
  w.Value(v);
  return w.Take();
}

}  // namespace tamrix::json
