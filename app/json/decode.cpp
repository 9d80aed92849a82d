#include "app/json/decode.h"

#include "app/json/writer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tamrix::json {
namespace {

Error E(std::string m) { return Error{std::move(m), 0, 0}; }

// The text as a debug dump shows it: quoted, with quotes, backslashes and
// control characters escaped.
std::string DebugQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string Describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", FormatDouble(v.get_double()));
    case boost::json::kind::string: {
      auto s = v.get_string();
      return "string " + DebugQuote(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

std::string InvalidType(const boost::json::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", Describe(v), expected);
}
std::string InvalidValue(const boost::json::value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", Describe(v), expected);
}
std::string MissingField(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string DuplicateField(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string InvalidLength(size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}

std::string UnknownVariant(std::string_view got, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", got);
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", got, list);
}

Expected<bool, Error> DecodeBool(const boost::json::value& v) {
  if (!v.is_bool()) return Fail(E(InvalidType(v, "a boolean")));
  return v.get_bool();
}

Expected<std::string, Error> DecodeString(const boost::json::value& v) {
  if (!v.is_string()) return Fail(E(InvalidType(v, "a string")));
  auto s = v.get_string();
  return std::string(s.data(), s.size());
}

namespace {

template <typename T>
Expected<T, Error> DecodeUnsigned(const boost::json::value& v, std::string_view name) {
  if (v.is_uint64()) {
    if (v.get_uint64() > std::numeric_limits<T>::max()) return Fail(E(InvalidValue(v, name)));
    return static_cast<T>(v.get_uint64());
  }
  if (v.is_int64()) {
    int64_t i = v.get_int64();
    if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return Fail(E(InvalidValue(v, name)));
    return static_cast<T>(i);
  }
  return Fail(E(InvalidType(v, name)));
}

}  // namespace

Expected<uint64_t, Error> DecodeU64(const boost::json::value& v) { return DecodeUnsigned<uint64_t>(v, "u64"); }
Expected<uint32_t, Error> DecodeU32(const boost::json::value& v) { return DecodeUnsigned<uint32_t>(v, "u32"); }

Expected<int64_t, Error> DecodeI64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(E(InvalidValue(v, "i64")));
    }
    return static_cast<int64_t>(v.get_uint64());
  }
  return Fail(E(InvalidType(v, "i64")));
}

Expected<size_t, Error> DecodeVariant(const boost::json::value& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return Fail(E(InvalidType(v, "a string")));
  auto s = v.get_string();
  std::string_view got(s.data(), s.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == got) return i;
  }
  return Fail(E(UnknownVariant(got, names)));
}

}  // namespace tamrix::json
