#include "core/component/geodata/router/config.h"

#include "core/component/geodata/router/wire.h"

namespace veltrane::geodata::router {

namespace {

// Walks the fields of one message, handing each to fn(field, type, reader);
// fn answers whether it took the value, else it is skipped.
template <typename F>
Error Fields(std::span<const uint8_t> in, F&& fn) {
  WireReader r(in);
  while (!r.Done()) {
    uint32_t field = 0;
    WireType type{};
    if (Error e = r.Tag(&field, &type)) return e;
    bool taken = false;
    if (Error e = fn(field, type, r, taken)) return e;
    if (!taken) {
      if (Error e = r.Skip(field, type)) return e;
    }
  }
  return {};
}

Error Text(WireReader& r, std::string* out) {
  std::string_view s;
  if (Error e = r.String(&s)) return e;
  out->assign(s);
  return {};
}

Error Message(WireReader& r, std::span<const uint8_t>* body) { return r.Bytes(body); }

Error Unmarshal(std::span<const uint8_t> in, Domain::Attribute* out) {
  return Fields(in, [&](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    uint64_t v = 0;
    if (f == 1 && t == WireType::kBytes) {
      taken = true;
      return Text(r, &out->key);
    }
    if ((f == 2 || f == 3) && t == WireType::kVarint) {
      taken = true;
      if (Error e = r.Varint(&v)) return e;
      if (f == 2) {
        out->kind = Domain::Attribute::Kind::kBool;
        out->bool_value = v != 0;
      } else {
        out->kind = Domain::Attribute::Kind::kInt;
        out->int_value = static_cast<int64_t>(v);
      }
    }
    return {};
  });
}

Error Unmarshal(std::span<const uint8_t> in, Domain* out) {
  return Fields(in, [&](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    if (f == 1 && t == WireType::kVarint) {
      taken = true;
      uint64_t v = 0;
      if (Error e = r.Varint(&v)) return e;
      out->type = static_cast<int32_t>(v);
      return {};
    }
    if (f == 2 && t == WireType::kBytes) {
      taken = true;
      return Text(r, &out->value);
    }
    if (f == 3 && t == WireType::kBytes) {
      taken = true;
      std::span<const uint8_t> body;
      if (Error e = Message(r, &body)) return e;
      return Unmarshal(body, &out->attribute.emplace_back());
    }
    return {};
  });
}

Error Unmarshal(std::span<const uint8_t> in, CIDR* out) {
  return Fields(in, [&](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    if (f == 1 && t == WireType::kBytes) {
      taken = true;
      return Text(r, &out->ip);
    }
    if (f == 2 && t == WireType::kVarint) {
      taken = true;
      uint64_t v = 0;
      if (Error e = r.Varint(&v)) return e;
      out->prefix = static_cast<uint32_t>(v);
    }
    return {};
  });
}

// A list message: every field 1 is one entry.
template <typename List, typename Entry>
Error UnmarshalList(std::span<const uint8_t> in, List* out, std::vector<Entry> List::*entries) {
  return Fields(in, [&](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    if (f != 1 || t != WireType::kBytes) return {};
    taken = true;
    std::span<const uint8_t> body;
    if (Error e = Message(r, &body)) return e;
    return Unmarshal(body, &(out->*entries).emplace_back());
  });
}

// A named list (GeoSite, GeoIP): field 1 the name, field 2 one entry each;
// extra takes the message's other fields.
template <typename Rec, typename Item, typename Extra>
Error NamedList(std::span<const uint8_t> in, Rec* out, std::vector<Item> Rec::*items, Extra extra) {
  return Fields(in, [&](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    if (f == 1 && t == WireType::kBytes) {
      taken = true;
      return Text(r, &out->country_code);
    }
    if (f == 2 && t == WireType::kBytes) {
      taken = true;
      std::span<const uint8_t> body;
      if (Error e = Message(r, &body)) return e;
      return Unmarshal(body, &(out->*items).emplace_back());
    }
    return extra(f, t, r, taken);
  });
}

}  // namespace

Error Unmarshal(std::span<const uint8_t> in, GeoSite* out) {
  return NamedList(in, out, &GeoSite::domain, [](uint32_t, WireType, WireReader&, bool&) { return Error(); });
}

Error Unmarshal(std::span<const uint8_t> in, GeoIP* out) {
  return NamedList(in, out, &GeoIP::cidr, [out](uint32_t f, WireType t, WireReader& r, bool& taken) -> Error {
    if (f != 3 || t != WireType::kVarint) return {};
    taken = true;
    uint64_t v = 0;
    if (Error e = r.Varint(&v)) return e;
    out->reverse_match = v != 0;
    return {};
  });
}

Error Unmarshal(std::span<const uint8_t> in, GeoSiteList* out) { return UnmarshalList(in, out, &GeoSiteList::entry); }
Error Unmarshal(std::span<const uint8_t> in, GeoIPList* out) { return UnmarshalList(in, out, &GeoIPList::entry); }

}  // namespace veltrane::geodata::router
