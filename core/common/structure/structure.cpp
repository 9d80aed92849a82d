#include "core/common/structure/structure.h"
#include "core/common/base64/base64.h"

#include "core/common/structure/number.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>

namespace veltrane::structure {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kSlice: return "slice";
    case Kind::kMap: return "map";
    case Kind::kStruct: return "struct";
    case Kind::kPtr: return "ptr";
    case Kind::kInterface: return "interface";
    case Kind::kOther: return "invalid";
  }
  return "invalid";
}

std::string Replacer::Replace(std::string_view s) const {
  if (from_.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from_, pos)) != std::string_view::npos; pos = hit + from_.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to_);
  }
  out.append(s.substr(pos));
  return out;
}

const std::vector<FieldInfo>& TypeInfo::Fields() const {
  std::call_once(fields_once_, [this] {
    if (describe != nullptr) describe(fields_);
  });
  return fields_;
}

namespace detail {

std::string RecordName(const std::type_info& ti) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), &std::free);
  std::string full = status == 0 && d ? d.get() : ti.name();
  // Drop the namespaces: "veltrane::outbound::VlessOption" reads "VlessOption".
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    if (depth == 0 && full[i] == ':' && full[i + 1] == ':') start = i + 2;
  }
  return full.substr(start);
}

}  // namespace detail

namespace {

using yaml::Value;
using YKind = yaml::Kind;

// Names of input values in messages.
std::string_view InputName(const Value& v) {
  switch (v.kind()) {
    case YKind::kNull: return "invalid";
    case YKind::kBool: return "bool";
    case YKind::kInt: return "int";
    case YKind::kUint: return "uint64";
    case YKind::kFloat: return "float64";
    case YKind::kString: return "string";
    case YKind::kSequence: return "slice";
    case YKind::kMapping: return "map";
    case YKind::kTagged: break;  // no tag survives the engine's reading (yaml::Mode::kConfig)
  }
  return "invalid";
}

std::string FieldPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

Error Join(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return {};
  return Error::New(fmt::format("{}", fmt::join(msgs, ",")));
}

// Unicode simple case folding, code point by code point; bytes that are not
// UTF-8 read as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  int32_t i = 0, j = 0;
  const auto la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  while (i < la && j < lb) {
    UChar32 ca, cb;
    U8_NEXT(pa, i, la, ca);
    U8_NEXT(pb, j, lb, cb);
    if (ca < 0) ca = 0xFFFD;
    if (cb < 0) cb = 0xFFFD;
    if (ca == cb) continue;
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == la && j == lb;
}

// The value of key in a tag of key:"value" pairs; empty when absent.
std::string LookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(1, i - 1);
    tag.remove_prefix(i + 1);
    if (name == key) {
      std::string value;
      for (size_t k = 0; k < quoted.size(); ++k) {
        if (quoted[k] == '\\' && k + 1 < quoted.size()) ++k;
        value += quoted[k];
      }
      return value;
    }
  }
  return {};
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + 1) {
    parts.emplace_back(s.substr(pos, hit - pos));
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}


bool FitsSigned(int64_t v, int bits) {
  if (bits >= 64) return true;
  const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

bool FitsUnsigned(uint64_t v, int bits) { return bits >= 64 || v <= (uint64_t{1} << bits) - 1; }

// A scratch value of a described type, destroyed when it goes out of scope.
class Temp {
 public:
  explicit Temp(const TypeInfo& t) : t_(t), p_(t.create()) {}
  ~Temp() { t_.destroy(p_); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  void* get() const { return p_; }

 private:
  const TypeInfo& t_;
  void* p_;
};

class Impl {
 public:
  explicit Impl(const DecoderOptions& o) : o_(o) {}

  Error decode(const std::string& path, const Value& in, void* out, const TypeInfo& type) const {
    if (in.IsNull()) return {};  // a null value leaves the default in place
    const TypeInfo* t = &type;
    void* p = out;
    for (;;) {
      if (t->kind == Kind::kPtr && t->is_null(p)) t->emplace(p);
      if (t->unmarshal_text != nullptr) {
        if (auto text = ToText(in)) {
          Error err = t->unmarshal_text(p, *text);
          if (!err) return {};
          return Error::WithCause(fmt::format("cannot parse '{}' as {}: {}", path, t->name, err.Message()), err);
        }
      }
      switch (t->kind) {
        case Kind::kBool: return decodeBool(path, in, p, *t);
        case Kind::kInt:
        case Kind::kInt8:
        case Kind::kInt16:
        case Kind::kInt32:
        case Kind::kInt64: return decodeInt(path, in, p, *t);
        case Kind::kUint:
        case Kind::kUint8:
        case Kind::kUint16:
        case Kind::kUint32:
        case Kind::kUint64: return decodeUint(path, in, p, *t);
        case Kind::kFloat32:
        case Kind::kFloat64: return decodeFloat(path, in, p, *t);
        case Kind::kInterface: t->set_any(p, in); return {};
        case Kind::kMap: return decodeMap(path, in, p, *t);
        case Kind::kPtr:
          p = t->deref(p);
          t = t->elem;
          continue;
        case Kind::kSlice: return decodeSlice(path, in, p, *t);
        case Kind::kString: return decodeString(path, in, p, *t);
        case Kind::kStruct: return decodeStruct(path, in, p, *t);
        case Kind::kOther:
          // A type read only from text, given something that is no text.
          if (t->text_only) return Unconvertible(path, in, *t);
          return Error::Format("type {} not support", t->kind_name);
      }
      return Error::Format("type {} not support", t->kind_name);
    }
  }

  Error decodeStructFromMap(const std::string& path, const yaml::Mapping& in, void* out, const TypeInfo& type) const {
    struct Slot {
      const FieldInfo* field;
      void* p;
      const TypeInfo* type;
    };
    std::vector<std::string> errors;
    std::vector<bool> used(in.size(), false);
    std::vector<Slot> fields;
    std::optional<Slot> remain;

    // Fields of the record first, then those of flattened records, breadth first.
    std::deque<std::pair<const TypeInfo*, void*>> records{{&type, out}};
    while (!records.empty()) {
      auto [rt, rp] = records.front();
      records.pop_front();
      for (const FieldInfo& f : rt->Fields()) {
        Slot s{&f, f.get(rp), f.type};
        if (s.type->kind == Kind::kPtr && !s.type->is_null(s.p) && s.type->elem->kind == Kind::kStruct) {
          s.p = s.type->deref(s.p);
          s.type = s.type->elem;
        }
        bool squash = s.type->kind == Kind::kStruct && f.embedded;
        bool is_remain = false;
        std::vector<std::string> parts = Split(LookupTag(f.tag, o_.TagKey), ',');
        for (size_t i = 1; i < parts.size(); ++i) {
          if (parts[i] == "squash") {
            squash = true;
            break;
          }
          if (parts[i] == "remain") {
            is_remain = true;
            break;
          }
        }
        if (squash) {
          if (s.type->kind != Kind::kStruct) {
            errors.push_back(fmt::format("{}: unsupported type for squash: {}", f.name, s.type->kind_name));
          } else {
            records.emplace_back(s.type, s.p);
          }
          continue;
        }
        if (is_remain) {
          // Only a map can take the leftover keys.
          if (s.type->kind != Kind::kMap) {
            errors.push_back(fmt::format("{}: unsupported type for remain: {}", f.name, s.type->kind_name));
          } else {
            remain = s;
          }
          continue;
        }
        fields.push_back(s);
      }
    }

    std::vector<std::string> unset;
    for (const Slot& s : fields) {
      std::vector<std::string> parts = Split(LookupTag(s.field->tag, o_.TagKey), ',');
      if (parts[0] == "-") continue;
      bool omitempty = std::find(parts.begin() + 1, parts.end(), "omitempty") != parts.end();
      std::string name = parts[0].empty() ? s.field->name : parts[0];

      size_t idx = in.IndexOf(name);
      if (idx == yaml::Mapping::npos) {
        if (o_.KeyRewriter != nullptr) name = o_.KeyRewriter->Replace(name);
        for (size_t i = 0; i < in.size(); ++i) {
          const std::string& k = in.at(i).first;
          if (EqualFold(o_.KeyRewriter != nullptr ? o_.KeyRewriter->Replace(k) : k, name)) {
            idx = i;
            break;
          }
        }
        if (idx == yaml::Mapping::npos) {
          if (!omitempty) unset.push_back(name);
          continue;
        }
      }
      used[idx] = true;
      if (!s.field->writable) continue;
      if (Error err = decode(FieldPath(path, name), in.at(idx).second, s.p, *s.type)) errors.push_back(err.Message());
    }

    if (remain && std::find(used.begin(), used.end(), false) != used.end()) {
      yaml::Mapping rest;
      for (size_t i = 0; i < in.size(); ++i) {
        if (!used[i]) rest.Set(in.at(i).first, in.at(i).second);
      }
      if (Error err = decodeMapFromMap(path, rest, remain->p, *remain->type)) errors.push_back(err.Message());
    }

    if (!unset.empty()) {
      std::sort(unset.begin(), unset.end());
      errors.push_back(fmt::format("'{}' has unset fields: {}", path, fmt::join(unset, ", ")));
    }
    return Join(errors);
  }

 private:
  bool weak() const { return o_.WeakTyping; }

  static Error Unconvertible(const std::string& path, const Value& in, const TypeInfo& t) {
    return Error::Format("'{}' expected type '{}', got unconvertible type '{}'", path, t.name, InputName(in));
  }
  static Error CannotParse(const std::string& path, const std::string& msg) {
    return Error::Format("cannot parse '{}' as int: {}", path, msg);
  }
  // Integers that do not fit their field are refused rather than cut.
  static Error OutOfRange(const std::string& path, const std::string& text) {
    return CannotParse(path, RangeMessage(text));
  }

  // The text form decodeString accepts.
  std::optional<std::string> ToText(const Value& in) const {
    switch (in.kind()) {
      case YKind::kString: return in.AsString();
      case YKind::kInt:
        if (weak()) return std::to_string(in.AsInt());
        break;
      case YKind::kUint:
        if (weak()) return std::to_string(in.AsUint());
        break;
      case YKind::kFloat:
        if (weak()) return FormatFloatE(in.AsFloat());
        break;
      default: break;
    }
    return std::nullopt;
  }

  Error decodeBool(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    bool b;
    if (in.kind() == YKind::kBool) {
      b = in.AsBool();
    } else if (weak() && in.kind() == YKind::kInt) {
      b = in.AsInt() != 0;
    } else if (weak() && in.kind() == YKind::kUint) {
      b = in.AsUint() != 0;
    } else {
      return Unconvertible(path, in, t);
    }
    *static_cast<bool*>(p) = b;
    return {};
  }

  Error decodeInt(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    int64_t v;
    switch (in.kind()) {
      case YKind::kInt: v = in.AsInt(); break;
      case YKind::kUint:
        if (!weak()) return Unconvertible(path, in, t);
        if (in.AsUint() > static_cast<uint64_t>(INT64_MAX)) return OutOfRange(path, std::to_string(in.AsUint()));
        v = static_cast<int64_t>(in.AsUint());
        break;
      case YKind::kFloat: {
        if (!weak()) return Unconvertible(path, in, t);
        double d = std::trunc(in.AsFloat());
        if (!(d >= -0x1p63 && d < 0x1p63)) return OutOfRange(path, fmt::format("{}", in.AsFloat()));
        v = static_cast<int64_t>(d);
        break;
      }
      case YKind::kString: {
        if (!weak()) return Unconvertible(path, in, t);
        auto r = ParseInt(in.AsString(), t.bits);
        if (!r.ok()) return CannotParse(path, r.error().Message());
        v = *r;
        break;
      }
      default: return Unconvertible(path, in, t);
    }
    if (!FitsSigned(v, t.bits)) return OutOfRange(path, std::to_string(v));
    t.store_int(p, static_cast<uint64_t>(v));
    return {};
  }

  Error decodeUint(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    uint64_t v;
    switch (in.kind()) {
      case YKind::kUint: v = in.AsUint(); break;
      case YKind::kInt:
        if (!weak()) return Unconvertible(path, in, t);
        if (in.AsInt() < 0) return OutOfRange(path, std::to_string(in.AsInt()));
        v = static_cast<uint64_t>(in.AsInt());
        break;
      case YKind::kFloat: {
        if (!weak()) return Unconvertible(path, in, t);
        double d = std::trunc(in.AsFloat());
        if (!(d >= 0 && d < 0x1p64)) return OutOfRange(path, fmt::format("{}", in.AsFloat()));
        v = static_cast<uint64_t>(d);
        break;
      }
      case YKind::kString: {
        if (!weak()) return Unconvertible(path, in, t);
        auto r = ParseUint(in.AsString(), t.bits);
        if (!r.ok()) return CannotParse(path, r.error().Message());
        v = *r;
        break;
      }
      default: return Unconvertible(path, in, t);
    }
    if (!FitsUnsigned(v, t.bits)) return OutOfRange(path, std::to_string(v));
    t.store_int(p, v);
    return {};
  }

  Error decodeFloat(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    double d;
    switch (in.kind()) {
      case YKind::kFloat: d = in.AsFloat(); break;
      case YKind::kUint: d = static_cast<double>(in.AsUint()); break;
      case YKind::kInt:
        if (!weak()) return Unconvertible(path, in, t);
        d = static_cast<double>(in.AsInt());
        break;
      case YKind::kString: {
        if (!weak()) return Unconvertible(path, in, t);
        auto r = ParseFloat(in.AsString(), t.bits);
        if (!r.ok()) return CannotParse(path, r.error().Message());
        d = *r;
        break;
      }
      default: return Unconvertible(path, in, t);
    }
    // Beyond the float range the value is infinite, as a float32 cast would
    // round it; the cast itself would be undefined.
    if (t.bits == 32 && std::isfinite(d) && std::fabs(d) > FLT_MAX) d = std::copysign(HUGE_VAL, d);
    t.store_float(p, d);
    return {};
  }

  Error decodeString(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    auto text = ToText(in);
    if (!text) return Unconvertible(path, in, t);
    *static_cast<std::string*>(p) = std::move(*text);
    return {};
  }

  Error decodeSlice(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    const TypeInfo& elem = *t.elem;
    if (in.kind() == YKind::kString && elem.kind == Kind::kUint8) {
      auto bytes = base64::Decode(in.AsString());
      if (!bytes.ok()) {
        return Error::WithCause(fmt::format("try decode '{}' by base64 error: {}", path, bytes.error().Message()),
                                bytes.error());
      }
      Temp list(t);
      t.resize(list.get(), bytes->size());
      for (size_t i = 0; i < bytes->size(); ++i) {
        elem.store_int(t.at(list.get(), i), static_cast<uint8_t>((*bytes)[i]));
      }
      t.move_assign(p, list.get());
      return {};
    }
    if (!in.IsSequence()) return Error::Format("'{}' is not a slice", path);
    const yaml::Sequence& seq = in.AsSequence();
    Temp list(t);
    t.reserve(list.get(), seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
      t.resize(list.get(), i + 1);
      std::string epath = fmt::format("{}[{}]", path, i);
      if (seq[i].IsNull()) {
        if (weak() || elem.kind == Kind::kMap || elem.kind == Kind::kSlice) continue;
        return Error::Format("'{}' can not be null", epath);
      }
      if (Error err = decode(epath, seq[i], t.at(list.get(), i), elem)) return err;
    }
    // Only a fully decoded list replaces the target.
    t.move_assign(p, list.get());
    return {};
  }

  Error decodeMap(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    if (!in.IsMapping()) return Error::Format("'{}' expected a map, got '{}'", path, InputName(in));
    return decodeMapFromMap(path, in.AsMapping(), p, t);
  }

  Error decodeMapFromMap(const std::string& path, const yaml::Mapping& in, void* p, const TypeInfo& t) const {
    std::vector<std::string> errors;
    for (const auto& [k, v] : in) {
      std::string epath = fmt::format("{}[{}]", path, k);
      Temp key(*t.key);
      if (Error err = decode(epath, Value(k), key.get(), *t.key)) {
        errors.push_back(err.Message());
        continue;
      }
      if (v.IsNull()) {
        errors.push_back(fmt::format("filed {} invalid", epath));
        continue;
      }
      Temp value(*t.elem);
      if (Error err = decode(epath, v, value.get(), *t.elem)) {
        errors.push_back(err.Message());
        continue;
      }
      t.insert(p, key.get(), value.get());
    }
    return Join(errors);
  }

  Error decodeStruct(const std::string& path, const Value& in, void* p, const TypeInfo& t) const {
    if (!in.IsMapping()) return Error::Format("'{}' expected a map, got '{}'", path, InputName(in));
    return decodeStructFromMap(path, in.AsMapping(), p, t);
  }

  const DecoderOptions& o_;
};

}  // namespace

Error Decoder::DecodeMapping(const yaml::Mapping& src, void* dst, const TypeInfo& t) const {
  Impl impl(options_);
  if (t.kind == Kind::kStruct) return impl.decodeStructFromMap("", src, dst, t);
  return impl.decode("", Value(src), dst, t);
}

Error Decoder::DecodeValue(const yaml::Value& src, void* dst, const TypeInfo& t) const {
  return Impl(options_).decode("", src, dst, t);
}

}  // namespace veltrane::structure
