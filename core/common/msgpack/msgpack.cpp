#include "core/common/msgpack/msgpack.h"

#include <cstring>

namespace veltrane::msgpack {

const Error ErrTruncated = Error::New("msgpack: unexpected end of data");
const Error ErrTooDeep = Error::New("msgpack: nesting too deep");
const Error ErrTrailing = Error::New("msgpack: extra bytes after value");
const Error ErrInvalidCode = Error::New("msgpack: invalid code");

namespace {
constexpr int kMaxDepth = 64;
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    s -= 1;
  }
  return {s, static_cast<uint32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::ToTimePoint() const {
  auto d = std::chrono::seconds(Seconds) + std::chrono::nanoseconds(Nanos);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

void Writer::PutBE(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Nil() { Put8(0xc0); }
void Writer::Float(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Put8(0xcb);
  PutBE(bits, 8);
}
void Writer::Bool(bool v) { Put8(v ? 0xc3 : 0xc2); }

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    Put8(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    Put8(0xcc);
    PutBE(v, 1);
  } else if (v <= 0xffff) {
    Put8(0xcd);
    PutBE(v, 2);
  } else if (v <= 0xffffffffu) {
    Put8(0xce);
    PutBE(v, 4);
  } else {
    Put8(0xcf);
    PutBE(v, 8);
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  if (v >= -32) {
    Put8(static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    Put8(0xd0);
    PutBE(static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    Put8(0xd1);
    PutBE(static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    Put8(0xd2);
    PutBE(static_cast<uint64_t>(v), 4);
  } else {
    Put8(0xd3);
    PutBE(static_cast<uint64_t>(v), 8);
  }
}

void Writer::Str(std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    Put8(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    Put8(0xd9);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put8(0xda);
    PutBE(n, 2);
  } else {
    Put8(0xdb);
    PutBE(n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::Bin(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n <= 0xff) {
    Put8(0xc4);
    PutBE(n, 1);
  } else if (n <= 0xffff) {
    Put8(0xc5);
    PutBE(n, 2);
  } else {
    Put8(0xc6);
    PutBE(n, 4);
  }
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::ArrayHeader(uint32_t n) {
  if (n < 16) {
    Put8(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    Put8(0xdc);
    PutBE(n, 2);
  } else {
    Put8(0xdd);
    PutBE(n, 4);
  }
}

void Writer::MapHeader(uint32_t n) {
  if (n < 16) {
    Put8(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    Put8(0xde);
    PutBE(n, 2);
  } else {
    Put8(0xdf);
    PutBE(n, 4);
  }
}

void Writer::Ext(int8_t type, std::span<const uint8_t> data) {
  const size_t n = data.size();
  const auto t = static_cast<uint8_t>(type);
  switch (n) {
    case 1: Put8(0xd4); break;
    case 2: Put8(0xd5); break;
    case 4: Put8(0xd6); break;
    case 8: Put8(0xd7); break;
    case 16: Put8(0xd8); break;
    default:
      if (n <= 0xff) {
        Put8(0xc7);
        PutBE(n, 1);
      } else if (n <= 0xffff) {
        Put8(0xc8);
        PutBE(n, 2);
      } else {
        Put8(0xc9);
        PutBE(n, 4);
      }
  }
  Put8(t);
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::Time(Timestamp t) {
  std::vector<uint8_t> d;
  auto be = [&d](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (t.Seconds >= 0 && (t.Seconds >> 34) == 0) {
    if (t.Nanos == 0 && (t.Seconds >> 32) == 0) {
      be(static_cast<uint64_t>(t.Seconds), 4);
    } else {
      be((static_cast<uint64_t>(t.Nanos) << 34) | static_cast<uint64_t>(t.Seconds), 8);
    }
  } else {
    be(t.Nanos, 4);
    be(static_cast<uint64_t>(t.Seconds), 8);
  }
  Ext(TimestampExtType, d);
}

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (size_t i = 0; i + 1 < map.size(); i += 2) {
    if (map[i].kind == Kind::Str && map[i].bytes == key) return &map[i + 1];
  }
  return nullptr;
}

std::optional<Timestamp> Value::AsTimestamp() const {
  if (kind != Kind::Ext || extType != TimestampExtType) return std::nullopt;
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto be = [p](size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[off + i];
    return v;
  };
  Timestamp t;
  switch (bytes.size()) {
    case 4:
      t.Seconds = static_cast<int64_t>(be(0, 4));
      break;
    case 8: {
      const uint64_t v = be(0, 8);
      t.Nanos = static_cast<uint32_t>(v >> 34);
      t.Seconds = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      t.Nanos = static_cast<uint32_t>(be(0, 4));
      t.Seconds = static_cast<int64_t>(be(4, 8));
      break;
    default:
      return std::nullopt;
  }
  if (t.Nanos >= kNanosPerSecond) return std::nullopt;
  return t;
}

namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t Left() const { return d_.size() - pos_; }

  Error Read(Value& v, int depth) {
    if (depth > kMaxDepth) return ErrTooDeep;
    uint8_t c = 0;
    if (Error e = U8(c)) return e;
    if (c <= 0x7f) return SetUint(v, c);
    if (c >= 0xe0) {
      v.kind = Value::Kind::Int;
      v.i = static_cast<int8_t>(c);
      return {};
    }
    if ((c & 0xf0) == 0x80) return ReadMap(v, c & 0x0f, depth);
    if ((c & 0xf0) == 0x90) return ReadArray(v, c & 0x0f, depth);
    if ((c & 0xe0) == 0xa0) return ReadBytes(v, Value::Kind::Str, c & 0x1f);
    uint64_t n = 0;
    switch (c) {
      case 0xc0: v.kind = Value::Kind::Nil; return {};
      case 0xc2: v.kind = Value::Kind::Bool; v.b = false; return {};
      case 0xc3: v.kind = Value::Kind::Bool; v.b = true; return {};
      case 0xc4: case 0xc5: case 0xc6:
        if (Error e = BE(n, 1 << (c - 0xc4))) return e;
        return ReadBytes(v, Value::Kind::Bin, n);
      case 0xc7: case 0xc8: case 0xc9:
        if (Error e = BE(n, 1 << (c - 0xc7))) return e;
        return ReadExt(v, n);
      case 0xca: {
        if (Error e = BE(n, 4)) return e;
        float f;
        auto u = static_cast<uint32_t>(n);
        std::memcpy(&f, &u, 4);
        v.kind = Value::Kind::Float;
        v.f = f;
        return {};
      }
      case 0xcb: {
        if (Error e = BE(n, 8)) return e;
        double f;
        std::memcpy(&f, &n, 8);
        v.kind = Value::Kind::Float;
        v.f = f;
        return {};
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf:
        if (Error e = BE(n, 1 << (c - 0xcc))) return e;
        return SetUint(v, n);
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const int bytes = 1 << (c - 0xd0);
        if (Error e = BE(n, bytes)) return e;
        int64_t x = static_cast<int64_t>(n);
        if (bytes < 8) {
          const int shift = 64 - 8 * bytes;
          x = static_cast<int64_t>(n << shift) >> shift;
        }
        // A signed form holding a non-negative value reads as unsigned, so
        // every integer has one kind.
        if (x >= 0) return SetUint(v, static_cast<uint64_t>(x));
        v.kind = Value::Kind::Int;
        v.i = x;
        return {};
      }
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
        return ReadExt(v, uint64_t{1} << (c - 0xd4));
      case 0xd9: case 0xda: case 0xdb:
        if (Error e = BE(n, 1 << (c - 0xd9))) return e;
        return ReadBytes(v, Value::Kind::Str, n);
      case 0xdc: case 0xdd:
        if (Error e = BE(n, 2 << (c - 0xdc))) return e;
        return ReadArray(v, n, depth);
      case 0xde: case 0xdf:
        if (Error e = BE(n, 2 << (c - 0xde))) return e;
        return ReadMap(v, n, depth);
      default:
        return ErrInvalidCode;  // 0xc1
    }
  }

 private:
  Error U8(uint8_t& c) {
    if (Left() < 1) return ErrTruncated;
    c = d_[pos_++];
    return {};
  }
  Error BE(uint64_t& v, int bytes) {
    if (Left() < static_cast<size_t>(bytes)) return ErrTruncated;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | d_[pos_++];
    return {};
  }
  static Error SetUint(Value& v, uint64_t n) {
    v.kind = Value::Kind::Uint;
    v.u = n;
    return {};
  }
  Error ReadBytes(Value& v, Value::Kind k, uint64_t n) {
    if (Left() < n) return ErrTruncated;
    v.kind = k;
    v.bytes.assign(reinterpret_cast<const char*>(d_.data() + pos_), n);
    pos_ += n;
    return {};
  }
  Error ReadExt(Value& v, uint64_t n) {
    uint8_t t = 0;
    if (Error e = U8(t)) return e;
    if (Error e = ReadBytes(v, Value::Kind::Ext, n)) return e;
    v.extType = static_cast<int8_t>(t);
    return {};
  }
  Error ReadArray(Value& v, uint64_t n, int depth) {
    // Every element takes at least one byte.
    if (Left() < n) return ErrTruncated;
    v.kind = Value::Kind::Array;
    v.array.resize(n);
    for (auto& e : v.array) {
      if (Error err = Read(e, depth + 1)) return err;
    }
    return {};
  }
  Error ReadMap(Value& v, uint64_t n, int depth) {
    if (Left() / 2 < n) return ErrTruncated;
    v.kind = Value::Kind::Map;
    v.map.resize(2 * n);
    for (auto& e : v.map) {
      if (Error err = Read(e, depth + 1)) return err;
    }
    return {};
  }

  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> Decode(std::span<const uint8_t> data) {
  Reader r(data);
  Value v;
  if (Error e = r.Read(v, 0)) return e;
  if (r.Left() != 0) return ErrTrailing;
  return v;
}

void Encode(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil: w.Nil(); break;
    case Value::Kind::Bool: w.Bool(v.b); break;
    case Value::Kind::Int: w.Int(v.i); break;
    case Value::Kind::Uint: w.Uint(v.u); break;
    case Value::Kind::Float: w.Float(v.f); break;
    case Value::Kind::Str: w.Str(v.bytes); break;
    case Value::Kind::Bin:
      w.Bin({reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()});
      break;
    case Value::Kind::Array:
      w.ArrayHeader(static_cast<uint32_t>(v.array.size()));
      for (const auto& e : v.array) Encode(w, e);
      break;
    case Value::Kind::Map:
      w.MapHeader(static_cast<uint32_t>(v.map.size() / 2));
      for (const auto& e : v.map) Encode(w, e);
      break;
    case Value::Kind::Ext:
      w.Ext(v.extType, {reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()});
      break;
  }
}

}  // namespace veltrane::msgpack
