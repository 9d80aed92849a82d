#include "core/common/yaml/resolve.h"
#include "core/common/yaml/value.h"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace veltrane::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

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
  bool quote = detail::ResolvePlain(s).kind() != Kind::kString || (key && s == "<<") || marker ||
               std::any_of(s.begin(), s.end(), control);
  if (quote) out << YAML::DoubleQuoted;
  out << s;
}

// The characters yaml-cpp takes in a "!name" tag; others need the verbatim form.
bool LocalTagChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-#;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
  });
}

void EmitTag(YAML::Emitter& out, const std::string& tag) {
  if (tag.size() > kTagPrefix.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0 &&
      LocalTagChars(std::string_view(tag).substr(kTagPrefix.size()))) {
    out << YAML::SecondaryTag(tag.substr(kTagPrefix.size()));
  } else if (tag.size() > 1 && tag[0] == '!' && LocalTagChars(std::string_view(tag).substr(1))) {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

void Emit(YAML::Emitter& out, const Value& v, bool key) {
  switch (v.kind()) {
    case Kind::kNull: out << YAML::Null; break;
    case Kind::kBool: out << v.AsBool(); break;
    case Kind::kInt: out << v.AsInt(); break;
    case Kind::kUint: out << v.AsUint(); break;
    case Kind::kFloat: out << FloatText(v.AsFloat()); break;
    case Kind::kString: EmitText(out, v.AsString(), key); break;
    case Kind::kSequence:
      out << YAML::BeginSeq;
      for (const Value& e : v.AsSequence()) Emit(out, e, false);
      out << YAML::EndSeq;
      break;
    case Kind::kMapping:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.AsMapping()) {
        out << YAML::Key;
        if (k.IsText()) {
          EmitText(out, k, true);
        } else {
          Emit(out, *k.Node(), true);
        }
        out << YAML::Value;
        Emit(out, e, false);
      }
      out << YAML::EndMap;
      break;
    case Kind::kTagged: {
      const Tagged& t = v.AsTagged();
      EmitTag(out, t.tag);
      Emit(out, t.value, key);
      break;
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  YAML::Emitter out;
  Emit(out, v, false);
  std::string s = out.c_str();
  s += '\n';
  return s;
}

Result<std::string> TryWrite(const Value& v) {
  YAML::Emitter out;
  Emit(out, v, false);
  if (!out.good()) return Error::New("yaml emit: " + out.GetLastError());
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace veltrane::yaml
