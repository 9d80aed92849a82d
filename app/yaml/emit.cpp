#include "app/yaml/value.h"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>

namespace tamrix::yaml {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Keep it a float when read back: "100" would be an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void EmitText(YAML::Emitter& out, const std::string& s, bool key) {
  // Texts that a plain scalar would turn into another kind are quoted, and
  // so are control characters, which the emitter may leave plain, and texts
  // that would read as a document marker at the start of a line.
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  bool marker = s.compare(0, 3, "---") == 0 || s.compare(0, 3, "...") == 0;
  bool quote = ResolvePlain(s).kind() != Kind::Text || (key && s == "<<") || marker ||
               std::any_of(s.begin(), s.end(), control);
  if (quote) out << YAML::DoubleQuoted;
  out << s;
}

// The characters yaml-cpp takes in a "!name" tag; others need the verbatim form.
bool LocalTagChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("-#;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
  });
}

void EmitTag(YAML::Emitter& out, const std::string& tag) {
  if (tag.size() > kCoreTag.size() && tag.compare(0, kCoreTag.size(), kCoreTag) == 0 &&
      LocalTagChars(std::string_view(tag).substr(kCoreTag.size()))) {
    out << YAML::SecondaryTag(tag.substr(kCoreTag.size()));
  } else if (tag.size() > 1 && tag[0] == '!' && LocalTagChars(std::string_view(tag).substr(1))) {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

void Emit(YAML::Emitter& out, const Value& v, bool key) {
  switch (v.kind()) {
    case Kind::Null: out << YAML::Null; break;
    case Kind::Bool: out << v.AsBool(); break;
    case Kind::Uint: out << v.AsUint(); break;
    case Kind::Int: out << v.AsInt(); break;
    case Kind::Float: out << FloatText(v.AsFloat()); break;
    case Kind::Text: EmitText(out, v.AsText(), key); break;
    case Kind::List:
      out << YAML::BeginSeq;
      for (const Value& e : v.AsList()) Emit(out, e, false);
      out << YAML::EndSeq;
      break;
    case Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsMapping()) {
        out << YAML::Key;
        Emit(out, k, true);
        out << YAML::Value;
        Emit(out, e, false);
      }
      out << YAML::EndMap;
      break;
    case Kind::Tagged: {
      const Tagged& t = v.AsTagged();
      EmitTag(out, t.tag);
      Emit(out, t.value, key);
      break;
    }
  }
}

}  // namespace

Expected<std::string, std::string> EmitYamlText(const Value& v) {
  YAML::Emitter out;
  Emit(out, v, false);
  if (!out.good()) return Fail("yaml emit: " + out.GetLastError());
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace tamrix::yaml
