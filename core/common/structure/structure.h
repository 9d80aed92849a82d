// Fills option records from one mapping of the configuration tree. Each
// record lists its fields once, with the tag text that names each field's
// key per section, so one record can serve several sections:
//
//   struct PluginOption {
//     std::string host;
//     uint16_t port = 0;
//     std::optional<bool> tls;
//     BaseOption base;
//     static void Describe(structure::Record<PluginOption>& r) {
//       r.Field("Host", &PluginOption::host, R"(obfs:"host")");
//       r.Field("Port", &PluginOption::port, R"(obfs:"port" proxy:"port,omitempty")");
//       r.Field("TLS", &PluginOption::tls, R"(obfs:"tls,omitempty")");
//       r.Embed("BaseOption", &PluginOption::base);
//     }
//   };
//
//   structure::Decoder d({.TagKey = "obfs", .WeakTyping = true});
//   PluginOption opt;          // defaults go in before decoding
//   Error err = d.Decode(mapping, &opt);
//
// Supported field types: bool, the integer types, float, double,
// std::string, std::vector, std::map, std::unordered_map, std::optional (a
// reference that may be null), yaml::Value (holds any value unchanged),
// records with Describe, and types that read themselves from text (a member
// `Error UnmarshalText(std::string_view)` or a TextUnmarshaler
// specialization). Integers are named by their C++ type in messages: int is
// "int", unsigned is "uint", int64_t is "int64", uint16_t is "uint16".
#pragma once

#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::structure {

// Value kinds of decode targets, named in messages by KindName.
enum class Kind : uint8_t {
  kBool, kInt, kInt8, kInt16, kInt32, kInt64, kUint, kUint8, kUint16, kUint32, kUint64,
  kFloat32, kFloat64, kString, kSlice, kMap, kStruct, kPtr, kInterface, kOther,
};
std::string_view KindName(Kind k);

// Replaces every occurrence of one text by another.
class Replacer {
 public:
  constexpr Replacer(std::string_view from, std::string_view to) : from_(from), to_(to) {}
  std::string Replace(std::string_view s) const;

 private:
  std::string_view from_, to_;
};

// "_" to "-": skip_cert_verify matches a field keyed skip-cert-verify.
inline constexpr Replacer DefaultKeyRewriter{"_", "-"};

struct DecoderOptions {
  std::string TagKey;
  bool WeakTyping = false;
  const Replacer* KeyRewriter = nullptr;  // may be absent
};

struct TypeInfo;

struct FieldInfo {
  std::string name;  // declared name: the key when the tag names none
  std::string tag;   // key:"value" pairs, one per section
  bool embedded = false;
  bool writable = true;
  const TypeInfo* type = nullptr;
  std::function<void*(void*)> get;  // the field inside its record
};

// Describes one target type to the decoder; made once per type by TypeOf.
struct TypeInfo {
  Kind kind = Kind::kOther;
  std::string name;            // for messages
  std::string_view kind_name;  // KindName(kind) unless the type says otherwise
  int bits = 0;                // integers and floats
  bool text_only = false;      // readable from text and nothing else
  const TypeInfo* elem = nullptr;  // list, map and reference elements
  const TypeInfo* key = nullptr;   // map keys

  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*move_assign)(void* dst, void* src) = nullptr;
  void (*store_int)(void*, uint64_t) = nullptr;  // two's-complement bits, range already checked
  void (*store_float)(void*, double) = nullptr;
  Error (*unmarshal_text)(void*, std::string_view) = nullptr;
  void (*reserve)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void (*insert)(void* map, void* key, void* value) = nullptr;  // moves from key and value
  bool (*is_null)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  void* (*deref)(void*) = nullptr;
  void (*set_any)(void*, const yaml::Value&) = nullptr;
  void (*describe)(std::vector<FieldInfo>&) = nullptr;

  // A record's fields in declaration order, described on first use.
  const std::vector<FieldInfo>& Fields() const;

 private:
  mutable std::once_flag fields_once_;
  mutable std::vector<FieldInfo> fields_;
};

template <typename T>
const TypeInfo& TypeOf();

// Specialize for a type that cannot carry the member itself:
//   template <> struct TextUnmarshaler<netip::Prefix> {
//     static Error UnmarshalText(netip::Prefix& p, std::string_view text);
//   };
template <typename T>
struct TextUnmarshaler {};

// The builder a record's Describe receives.
template <typename T>
class Record {
 public:
  explicit Record(std::vector<FieldInfo>& out) : out_(out) {}

  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  Record& Field(std::string name, M C::*member, std::string tag = {}) {
    return Add(std::move(name), member, std::move(tag), false);
  }
  // A field declared by its type alone: a record embedded this way is
  // flattened into this one.
  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  Record& Embed(std::string name, M C::*member, std::string tag = {}) {
    return Add(std::move(name), member, std::move(tag), true);
  }
  // The last field is matched and reported but never written.
  Record& ReadOnly() {
    out_.back().writable = false;
    return *this;
  }

 private:
  template <typename M, typename C>
  Record& Add(std::string name, M C::*member, std::string tag, bool embedded) {
    M T::*ptr = member;
    out_.push_back(FieldInfo{std::move(name), std::move(tag), embedded, true, &TypeOf<M>(),
                             [ptr](void* rec) -> void* { return &(static_cast<T*>(rec)->*ptr); }});
    return *this;
  }
  std::vector<FieldInfo>& out_;
};

class Decoder {
 public:
  explicit Decoder(DecoderOptions options) : options_(std::move(options)) {}

  // Fills the record *dst from src; on error *dst may be partly filled.
  template <typename T>
  Error Decode(const yaml::Mapping& src, T* dst) const {
    if (dst == nullptr) return Error::New("decode must recive a ptr struct");
    return DecodeMapping(src, dst, TypeOf<T>());
  }
  // The same from any value: a mapping for a record, null changes nothing.
  template <typename T>
  Error Decode(const yaml::Value& src, T* dst) const {
    if (dst == nullptr) return Error::New("decode must recive a ptr struct");
    return DecodeValue(src, dst, TypeOf<T>());
  }

  const DecoderOptions& Options() const { return options_; }

 private:
  Error DecodeMapping(const yaml::Mapping& src, void* dst, const TypeInfo& t) const;
  Error DecodeValue(const yaml::Value& src, void* dst, const TypeInfo& t) const;

  DecoderOptions options_;
};

inline Decoder NewDecoder(DecoderOptions options) { return Decoder(std::move(options)); }

namespace detail {

// The unqualified name of a record type for messages.
std::string RecordName(const std::type_info& ti);

template <typename T>
concept Described = requires(Record<T>& r) { T::Describe(r); };

template <typename T>
concept MemberText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};
template <typename T>
concept TraitText = requires(T& v, std::string_view s) {
  { TextUnmarshaler<T>::UnmarshalText(v, s) } -> std::same_as<Error>;
};

template <typename T>
struct Traits {
  static_assert(sizeof(T) == 0, "this type cannot be a decode target: give it a static Describe or UnmarshalText");
};

template <>
struct Traits<bool> {
  static void Fill(TypeInfo& t) { t.kind = Kind::kBool; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Traits<T> {
  static void Fill(TypeInfo& t) {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: t.kind = s ? Kind::kInt8 : Kind::kUint8; break;
      case 2: t.kind = s ? Kind::kInt16 : Kind::kUint16; break;
      case 4: t.kind = s ? Kind::kInt : Kind::kUint; break;
      default: t.kind = s ? Kind::kInt64 : Kind::kUint64; break;
    }
    t.bits = sizeof(T) * 8;
    t.store_int = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  }
};

template <std::floating_point T>
struct Traits<T> {
  static void Fill(TypeInfo& t) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float or double");
    t.kind = sizeof(T) == 4 ? Kind::kFloat32 : Kind::kFloat64;
    t.bits = sizeof(T) * 8;
    t.store_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  }
};

template <>
struct Traits<std::string> {
  static void Fill(TypeInfo& t) { t.kind = Kind::kString; }
};

template <>
struct Traits<yaml::Value> {
  static void Fill(TypeInfo& t) {
    t.kind = Kind::kInterface;
    t.name = "interface {}";
    t.set_any = [](void* p, const yaml::Value& v) { *static_cast<yaml::Value*>(p) = v; };
  }
};

template <typename E>
struct Traits<std::vector<E>> {
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element slots");
  static void Fill(TypeInfo& t) {
    using V = std::vector<E>;
    t.kind = Kind::kSlice;
    t.elem = &TypeOf<E>();
    t.name = "[]" + t.elem->name;
    t.reserve = [](void* p, size_t n) { static_cast<V*>(p)->reserve(n); };
    t.resize = [](void* p, size_t n) { static_cast<V*>(p)->resize(n); };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
  }
};

template <typename M>
void FillMap(TypeInfo& t) {
  using K = typename M::key_type;
  using E = typename M::mapped_type;
  t.kind = Kind::kMap;
  t.key = &TypeOf<K>();
  t.elem = &TypeOf<E>();
  t.name = "map[" + t.key->name + "]" + t.elem->name;
  t.insert = [](void* m, void* k, void* v) {
    static_cast<M*>(m)->insert_or_assign(std::move(*static_cast<K*>(k)), std::move(*static_cast<E*>(v)));
  };
}
template <typename K, typename E, typename C, typename A>
struct Traits<std::map<K, E, C, A>> {
  static void Fill(TypeInfo& t) { FillMap<std::map<K, E, C, A>>(t); }
};
template <typename K, typename E, typename H, typename Q, typename A>
struct Traits<std::unordered_map<K, E, H, Q, A>> {
  static void Fill(TypeInfo& t) { FillMap<std::unordered_map<K, E, H, Q, A>>(t); }
};

template <typename E>
struct Traits<std::optional<E>> {
  static void Fill(TypeInfo& t) {
    using O = std::optional<E>;
    t.kind = Kind::kPtr;
    t.elem = &TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.is_null = [](const void* p) { return !static_cast<const O*>(p)->has_value(); };
    t.emplace = [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); };
    t.deref = [](void* p) -> void* { return &**static_cast<O*>(p); };
  }
};

// Fixed arrays are a kind the decoder refuses.
template <typename E, size_t N>
struct Traits<std::array<E, N>> {
  static void Fill(TypeInfo& t) {
    t.kind = Kind::kOther;
    t.kind_name = "array";
    t.name = "[" + std::to_string(N) + "]" + TypeOf<E>().name;
  }
};

template <typename T>
  requires Described<T>
struct Traits<T> {
  static void Fill(TypeInfo& t) {
    t.kind = Kind::kStruct;
    t.name = RecordName(typeid(T));
    t.describe = [](std::vector<FieldInfo>& out) {
      Record<T> r(out);
      T::Describe(r);
    };
  }
};

template <typename T>
  requires(!Described<T> && (MemberText<T> || TraitText<T>))
struct Traits<T> {
  static void Fill(TypeInfo& t) {
    t.kind = Kind::kOther;
    t.kind_name = "struct";
    t.text_only = true;
    t.name = RecordName(typeid(T));
  }
};

}  // namespace detail

template <typename T>
const TypeInfo& TypeOf() {
  // Made once and kept for the life of the process. Records describe their
  // fields only on first use, so a record may hold lists of itself.
  static const TypeInfo* info = [] {
    auto* t = new TypeInfo();
    t->create = []() -> void* { return new T(); };
    t->destroy = [](void* p) { delete static_cast<T*>(p); };
    t->move_assign = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); };
    detail::Traits<T>::Fill(*t);
    if (t->kind_name.empty()) t->kind_name = KindName(t->kind);
    if (t->name.empty()) t->name = std::string(t->kind_name);
    if constexpr (detail::MemberText<T>) {
      t->unmarshal_text = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
    } else if constexpr (detail::TraitText<T>) {
      t->unmarshal_text = [](void* p, std::string_view s) {
        return TextUnmarshaler<T>::UnmarshalText(*static_cast<T*>(p), s);
      };
    }
    return t;
  }();
  return *info;
}

}  // namespace veltrane::structure
