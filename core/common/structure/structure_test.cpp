#include "core/common/structure/structure.h"

#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::structure {

template <>
struct TextUnmarshaler<netip::Prefix> {
  static Error UnmarshalText(netip::Prefix& p, std::string_view s) {
    auto r = netip::Prefix::Parse(s);
    if (!r) return Error::Format("invalid prefix {}", textfmt::Quote(s));
    p = *r;
    return {};
  }
};

namespace {

using yaml::Mapping;
using yaml::Sequence;
using yaml::Value;

const DecoderOptions kWeak{.TagKey = "t", .WeakTyping = true};
const DecoderOptions kStrict{.TagKey = "t", .WeakTyping = false};

// One field of type T under the key "v".
template <typename T>
struct One {
  T v{};
  static void Describe(Record<One>& r) { r.Field("V", &One::v, R"(t:"v")"); }
};

// Decodes {v: in} into a One<T> that starts as start; returns the error text.
template <typename T>
std::string DecodeV(const Value& in, T* out, bool weak = true, T start = T{}) {
  One<T> rec;
  rec.v = std::move(start);
  Error err = Decoder(weak ? kWeak : kStrict).Decode(Mapping{{"v", in}}, &rec);
  *out = std::move(rec.v);
  return err.Message();
}

TEST(Scalars, IntegerTexts) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"1_000", 1000, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0_7", 7, ""},
      {"-0b101", -5, ""},
      {"+12", 12, ""},
      {"0", 0, ""},
      {"0x_1f", 31, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"08", 0, R"(cannot parse 'v' as int: parsing "08": invalid syntax)"},
      {"0x", 0, R"(cannot parse 'v' as int: parsing "0x": invalid syntax)"},
      {"", 0, R"(cannot parse 'v' as int: parsing "": invalid syntax)"},
      {"_1", 0, R"(cannot parse 'v' as int: parsing "_1": invalid syntax)"},
      {"1__0", 0, R"(cannot parse 'v' as int: parsing "1__0": invalid syntax)"},
      {"1_", 0, R"(cannot parse 'v' as int: parsing "1_": invalid syntax)"},
      {"1.5", 0, R"(cannot parse 'v' as int: parsing "1.5": invalid syntax)"},
      {" 1", 0, R"(cannot parse 'v' as int: parsing " 1": invalid syntax)"},
      {"9223372036854775808", 0, R"(cannot parse 'v' as int: parsing "9223372036854775808": value out of range)"},
      {"0x1_0000_0000_0000_0000", 0,
       R"(cannot parse 'v' as int: parsing "0x1_0000_0000_0000_0000": value out of range)"},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(DecodeV<int64_t>(Value(c.text), &got), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(Scalars, IntegersMustFitTheirField) {
  uint16_t port = 1;
  EXPECT_EQ(DecodeV<uint16_t>(Value(70000), &port, true, uint16_t{1}),
            R"(cannot parse 'v' as int: parsing "70000": value out of range)");
  EXPECT_EQ(port, 1);  // the starting value: nothing was cut and stored
  EXPECT_EQ(DecodeV<uint16_t>(Value("70000"), &port),
            R"(cannot parse 'v' as int: parsing "70000": value out of range)");
  EXPECT_EQ(DecodeV<uint16_t>(Value(65535), &port), "");
  EXPECT_EQ(port, 65535);

  int8_t small = 0;
  EXPECT_EQ(DecodeV<int8_t>(Value(-129), &small), R"(cannot parse 'v' as int: parsing "-129": value out of range)");
  EXPECT_EQ(DecodeV<int8_t>(Value(-128), &small), "");
  EXPECT_EQ(small, -128);
  EXPECT_EQ(DecodeV<int8_t>(Value(70000), &small, /*weak=*/false),
            R"(cannot parse 'v' as int: parsing "70000": value out of range)");

  int i32 = 0;
  EXPECT_EQ(DecodeV<int>(Value(int64_t{3000000000}), &i32),
            R"(cannot parse 'v' as int: parsing "3000000000": value out of range)");
  EXPECT_EQ(DecodeV<int>(Value(1e20), &i32), R"(cannot parse 'v' as int: parsing "1e+20": value out of range)");
  EXPECT_EQ(DecodeV<int>(Value(std::nan("")), &i32), R"(cannot parse 'v' as int: parsing "nan": value out of range)");

  unsigned u = 0;
  EXPECT_EQ(DecodeV<unsigned>(Value(-1), &u), R"(cannot parse 'v' as int: parsing "-1": value out of range)");
  EXPECT_EQ(DecodeV<unsigned>(Value("-1"), &u), R"(cannot parse 'v' as int: parsing "-1": invalid syntax)");
  EXPECT_EQ(DecodeV<unsigned>(Value(-0.5), &u), "");
  EXPECT_EQ(u, 0u);

  uint64_t big = 0;
  EXPECT_EQ(DecodeV<uint64_t>(Value(std::numeric_limits<uint64_t>::max()), &big, /*weak=*/false), "");
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  int64_t signed64 = 0;
  EXPECT_EQ(DecodeV<int64_t>(Value(std::numeric_limits<uint64_t>::max()), &signed64),
            R"(cannot parse 'v' as int: parsing "18446744073709551615": value out of range)");
}

TEST(Scalars, StrictAndWeakConversions) {
  bool b = false;
  EXPECT_EQ(DecodeV<bool>(Value(2), &b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(DecodeV<bool>(Value(0), &b, true, true), "");
  EXPECT_FALSE(b);
  EXPECT_EQ(DecodeV<bool>(Value(2), &b, false), "'v' expected type 'bool', got unconvertible type 'int'");
  EXPECT_EQ(DecodeV<bool>(Value("true"), &b), "'v' expected type 'bool', got unconvertible type 'string'");
  EXPECT_EQ(DecodeV<bool>(Value(1.0), &b), "'v' expected type 'bool', got unconvertible type 'float64'");

  int i = 0;
  EXPECT_EQ(DecodeV<int>(Value(3.9), &i), "");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(DecodeV<int>(Value(-3.9), &i), "");
  EXPECT_EQ(i, -3);
  EXPECT_EQ(DecodeV<int>(Value(true), &i), "'v' expected type 'int', got unconvertible type 'bool'");
  EXPECT_EQ(DecodeV<int>(Value("12"), &i, false), "'v' expected type 'int', got unconvertible type 'string'");
  EXPECT_EQ(DecodeV<int>(Value(3.9), &i, false), "'v' expected type 'int', got unconvertible type 'float64'");
  EXPECT_EQ(DecodeV<int>(Value(Sequence{1}), &i), "'v' expected type 'int', got unconvertible type 'slice'");

  uint16_t port = 0;
  EXPECT_EQ(DecodeV<uint16_t>(Value(443), &port, false), "'v' expected type 'uint16', got unconvertible type 'int'");
  EXPECT_EQ(DecodeV<uint16_t>(Value("443"), &port), "");
  EXPECT_EQ(port, 443);

  double d = 0;
  EXPECT_EQ(DecodeV<double>(Value(std::numeric_limits<uint64_t>::max()), &d, false), "");
  EXPECT_EQ(d, 18446744073709551615.0);
  EXPECT_EQ(DecodeV<double>(Value(5), &d, false), "'v' expected type 'float64', got unconvertible type 'int'");
  EXPECT_EQ(DecodeV<double>(Value(5), &d), "");
  EXPECT_EQ(d, 5.0);
  struct FloatCase {
    std::string text;
    double want;
    std::string err;
  } floats[] = {
      {"1.5", 1.5, ""},
      {"-2e3", -2000, ""},
      {".5", 0.5, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""},
      {"0x1.8P1", 3, ""},
      {"Infinity", std::numeric_limits<double>::infinity(), ""},
      {"-inf", -std::numeric_limits<double>::infinity(), ""},
      {"1e-400", 0, ""},
      {"0x1", 0, R"(cannot parse 'v' as int: parsing "0x1": invalid syntax)"},
      {"abc", 0, R"(cannot parse 'v' as int: parsing "abc": invalid syntax)"},
      {"1e", 0, R"(cannot parse 'v' as int: parsing "1e": invalid syntax)"},
      {"1e400", 0, R"(cannot parse 'v' as int: parsing "1e400": value out of range)"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(DecodeV<double>(Value(c.text), &d), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(d, c.want) << c.text;
    }
  }
  double nan = 0;
  EXPECT_EQ(DecodeV<double>(Value("NaN"), &nan), "");
  EXPECT_TRUE(std::isnan(nan));

  float f = 0;
  EXPECT_EQ(DecodeV<float>(Value("1e39"), &f), R"(cannot parse 'v' as int: parsing "1e39": value out of range)");
  EXPECT_EQ(DecodeV<float>(Value("0.1"), &f), "");
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(DecodeV<float>(Value(1e300), &f), "");
  EXPECT_TRUE(std::isinf(f));

  struct TextCase {
    Value in;
    std::string want;
  } texts[] = {
      {Value(8080), "8080"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5E+00"},
      {Value(100.0), "1E+02"},
      {Value(0.5), "5E-01"},
      {Value(1e-300), "1E-300"},
      {Value(0.1), "1E-01"},
      {Value(123456.789), "1.23456789E+05"},
  };
  for (const auto& c : texts) {
    std::string s;
    EXPECT_EQ(DecodeV<std::string>(c.in, &s), "");
    EXPECT_EQ(s, c.want);
  }
  std::string s;
  EXPECT_EQ(DecodeV<std::string>(Value(true), &s), "'v' expected type 'string', got unconvertible type 'bool'");
  EXPECT_EQ(DecodeV<std::string>(Value(8080), &s, false), "'v' expected type 'string', got unconvertible type 'int'");
}

TEST(Lists, ElementsNullsAndBytes) {
  std::vector<int> ints;
  EXPECT_EQ(DecodeV(Value(Sequence{1, Value(), 3}), &ints), "");
  EXPECT_EQ(ints, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(DecodeV(Value(Sequence{1, Value(), 3}), &ints, false), "'v[1]' can not be null");

  std::vector<std::vector<int>> nested;
  EXPECT_EQ(DecodeV(Value(Sequence{Sequence{1}, Value()}), &nested, false), "");
  EXPECT_EQ(nested, (std::vector<std::vector<int>>{{1}, {}}));

  // A failing element leaves the list as it was; an empty list replaces it.
  EXPECT_EQ(DecodeV(Value(Sequence{1, "x"}), &ints, true, std::vector<int>{9}),
            R"(cannot parse 'v[1]' as int: parsing "x": invalid syntax)");
  EXPECT_EQ(ints, std::vector<int>{9});
  EXPECT_EQ(DecodeV(Value(Sequence{}), &ints, true, std::vector<int>{9}), "");
  EXPECT_TRUE(ints.empty());
  EXPECT_EQ(DecodeV(Value("1,2"), &ints), "'v' is not a slice");

  std::vector<uint8_t> bytes;
  EXPECT_EQ(DecodeV(Value("aGk="), &bytes), "");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(DecodeV(Value("aGVs\nbG8="), &bytes), "");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(DecodeV(Value(""), &bytes, true, std::vector<uint8_t>{1}), "");
  EXPECT_TRUE(bytes.empty());
  struct BadCase {
    std::string text, err;
  } bad[] = {
      {"aGk", "try decode 'v' by base64 error: illegal base64 data at input byte 0"},
      {"aG!=", "try decode 'v' by base64 error: illegal base64 data at input byte 2"},
      {"a===", "try decode 'v' by base64 error: illegal base64 data at input byte 1"},
      {"aGk=x", "try decode 'v' by base64 error: illegal base64 data at input byte 4"},
      {"aG=", "try decode 'v' by base64 error: illegal base64 data at input byte 3"},
  };
  for (const auto& c : bad) EXPECT_EQ(DecodeV(Value(c.text), &bytes), c.err) << c.text;
  // A list of numbers still fills a byte list element by element.
  EXPECT_EQ(DecodeV(Value(Sequence{1, 255}), &bytes), "");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 255}));
}

TEST(Maps, EntriesCollectTheirErrors) {
  std::map<std::string, int> m;
  std::string err = DecodeV(Value(Mapping{{"a", 1}, {"b", Value()}, {"c", "x"}, {"d", "0x10"}}), &m, true,
                            std::map<std::string, int>{{"kept", 7}, {"a", 100}});
  EXPECT_EQ(err, R"(filed v[b] invalid,cannot parse 'v[c]' as int: parsing "x": invalid syntax)");
  EXPECT_EQ(m, (std::map<std::string, int>{{"kept", 7}, {"a", 1}, {"d", 16}}));

  std::unordered_map<int, std::string> by_number;
  EXPECT_EQ(DecodeV(Value(Mapping{{"1", "one"}, {"0x2", "two"}, {"x", "bad"}}), &by_number),
            R"(cannot parse 'v[x]' as int: parsing "x": invalid syntax)");
  EXPECT_EQ(by_number, (std::unordered_map<int, std::string>{{1, "one"}, {2, "two"}}));

  EXPECT_EQ(DecodeV(Value(Sequence{1}), &m), "'v' expected a map, got 'slice'");
  EXPECT_EQ(DecodeV(Value(Mapping{}), &m, true, std::map<std::string, int>{{"kept", 7}}), "");
  EXPECT_EQ(m, (std::map<std::string, int>{{"kept", 7}}));

  std::map<std::string, std::vector<std::string>> lists;
  EXPECT_EQ(DecodeV(Value(Mapping{{"x", Sequence{"a", 1}}}), &lists), "");
  EXPECT_EQ(lists["x"], (std::vector<std::string>{"a", "1"}));
}

struct Inner {
  std::string host;
  uint16_t port = 0;
  static void Describe(Record<Inner>& r) {
    r.Field("Host", &Inner::host, R"(t:"host")");
    r.Field("Port", &Inner::port, R"(t:"port")");
  }
};

struct Base {
  std::string name;
  std::string iface;
  static void Describe(Record<Base>& r) {
    r.Field("Name", &Base::name, R"(t:"name")");
    r.Field("Interface", &Base::iface, R"(t:"interface-name,omitempty")");
  }
};

struct Deeper {
  int level = 0;
  static void Describe(Record<Deeper>& r) { r.Field("Level", &Deeper::level, R"(t:"level,omitempty")"); }
};

struct Middle {
  Deeper deeper;
  std::string mid;
  static void Describe(Record<Middle>& r) {
    r.Embed("Deeper", &Middle::deeper);
    r.Field("Mid", &Middle::mid, R"(t:"mid,omitempty")");
  }
};

struct Outer {
  Base base;
  Middle middle;
  std::string server;
  int port = 0;
  std::string skip = "untouched";
  std::string read_only = "fixed";
  std::optional<bool> udp;
  std::optional<Inner> maybe;
  Inner inner;
  std::vector<Inner> list;
  yaml::Value extra;
  static void Describe(Record<Outer>& r) {
    r.Field("Server", &Outer::server, R"(t:"server" other:"host")");
    r.Field("Port", &Outer::port, R"(t:"port")");
    r.Embed("Base", &Outer::base);
    r.Field("Middle", &Outer::middle, R"(t:",squash")");
    r.Field("Skip", &Outer::skip, R"(t:"-")");
    r.Field("ReadOnly", &Outer::read_only, R"(t:"read-only,omitempty")").ReadOnly();
    r.Field("UDP", &Outer::udp, R"(t:"udp,omitempty")");
    r.Field("Maybe", &Outer::maybe, R"(t:"maybe,omitempty")");
    r.Field("Inner", &Outer::inner, R"(t:"inner,omitempty")");
    r.Field("List", &Outer::list, R"(t:"list,omitempty")");
    r.Field("Extra", &Outer::extra, R"(t:"extra,omitempty")");
  }
};

Mapping Required() { return Mapping{{"server", "a.example"}, {"port", 443}, {"name", "n"}}; }

Mapping With(Mapping m, std::initializer_list<Mapping::Entry> more) {
  for (const auto& e : more) m.Set(e.first, e.second);
  return m;
}

TEST(Records, FieldsNestedEmbeddedAndReferences) {
  Outer o;
  Mapping in = With(Required(), {{"interface-name", "eth0"},
                                 {"level", 3},
                                 {"mid", "m"},
                                 {"skip", "written?"},
                                 {"read-only", "written?"},
                                 {"unknown-key", 1},
                                 {"maybe", Mapping{{"host", "h"}, {"port", 1}}},
                                 {"inner", Mapping{{"host", "i"}, {"port", "0x50"}}},
                                 {"list", Sequence{Mapping{{"host", "l0"}, {"port", 1}}}},
                                 {"extra", Sequence{1, "two"}}});
  Error err = Decoder(kWeak).Decode(in, &o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.server, "a.example");
  EXPECT_EQ(o.port, 443);
  EXPECT_EQ(o.base.name, "n");  // embedded record: same level
  EXPECT_EQ(o.base.iface, "eth0");
  EXPECT_EQ(o.middle.mid, "m");  // squash tag
  EXPECT_EQ(o.middle.deeper.level, 3);  // flattened twice
  EXPECT_EQ(o.skip, "untouched");
  EXPECT_EQ(o.read_only, "fixed");
  EXPECT_FALSE(o.udp.has_value());  // absent reference stays null
  ASSERT_TRUE(o.maybe.has_value());
  EXPECT_EQ(o.maybe->host, "h");
  EXPECT_EQ(o.inner.port, 80);
  ASSERT_EQ(o.list.size(), 1u);
  EXPECT_EQ(o.list[0].host, "l0");
  EXPECT_EQ(o.extra, Value(Sequence{1, "two"}));

  // A key with a null value counts as present and keeps the default.
  Outer defaults;
  defaults.port = 8080;
  ASSERT_FALSE(Decoder(kWeak).Decode(With(Required(), {{"port", Value()}, {"udp", Value()}}), &defaults));
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_FALSE(defaults.udp.has_value());

  Outer present;
  ASSERT_FALSE(Decoder(kWeak).Decode(With(Required(), {{"udp", 1}}), &present));
  EXPECT_EQ(present.udp, std::optional<bool>(true));
}

TEST(Records, ErrorsJoinedInOrder) {
  // Required fields missing: names sorted by byte, joined with ", ".
  Outer o;
  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{}, &o).Message(), "'' has unset fields: name, port, server");

  // Field errors in field order, the unset error last, joined with ",".
  Mapping bad{{"server", Sequence{}}, {"name", "n"}, {"inner", Mapping{{"host", "h"}, {"port", 70000}}},
              {"maybe", "text"}};
  EXPECT_EQ(Decoder(kWeak).Decode(bad, &o).Message(),
            "'server' expected type 'string', got unconvertible type 'slice',"
            "'maybe' expected a map, got 'string',"
            R"(cannot parse 'inner.port' as int: parsing "70000": value out of range,)"
            "'' has unset fields: port");

  Outer o2;
  EXPECT_EQ(Decoder(kWeak).Decode(With(Required(), {{"inner", Mapping{}}}), &o2).Message(),
            "'inner' has unset fields: host, port");
  EXPECT_EQ(Decoder(kWeak).Decode(With(Required(), {{"list", Sequence{Mapping{{"host", "x"}}}}}), &o2).Message(),
            "'list[0]' has unset fields: port");

  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{}, static_cast<Outer*>(nullptr)).Message(),
            "decode must recive a ptr struct");
  EXPECT_EQ(Decoder(kWeak).Decode(Value("text"), &o2).Message(), "'' expected a map, got 'string'");
  EXPECT_FALSE(Decoder(kWeak).Decode(Value(), &o2));
}

struct Proxy {
  std::string server;
  bool skip_cert_verify = false;
  std::string tag_less;
  static void Describe(Record<Proxy>& r) {
    r.Field("Server", &Proxy::server, R"(proxy:"server" group:"server")");
    r.Field("SkipCertVerify", &Proxy::skip_cert_verify, R"(proxy:"skip-cert-verify" group:"skip-cert-verify")");
    r.Field("TagLess", &Proxy::tag_less, R"(proxy:"tag-less,omitempty")");
  }
};

TEST(Records, KeyLookup) {
  const DecoderOptions proxy{.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &DefaultKeyRewriter};
  const DecoderOptions group{.TagKey = "group", .WeakTyping = true};
  Mapping in{{"Server", "s"}, {"skip_cert_verify", true}, {"taglESS", "x"}};

  Proxy p;
  ASSERT_FALSE(Decoder(proxy).Decode(in, &p));
  EXPECT_EQ(p.server, "s");
  EXPECT_TRUE(p.skip_cert_verify);

  // Without the rewriter the underscore form is not matched; a field with no
  // tag for this section is keyed by its declared name, case-insensitively.
  Proxy g;
  EXPECT_EQ(Decoder(group).Decode(in, &g).Message(), "'' has unset fields: skip-cert-verify");
  EXPECT_EQ(g.server, "s");
  EXPECT_EQ(g.tag_less, "x");
  EXPECT_EQ(Decoder(group).Decode(Mapping{{"server", "s"}}, &g).Message(),
            "'' has unset fields: TagLess, skip-cert-verify");
  EXPECT_EQ(Decoder(group).Decode(Mapping{{"server", "s"}, {"skip-cert-verify", 1}, {"TAGLESS", "t"}}, &g), Error{});
  EXPECT_EQ(g.tag_less, "t");

  // An exact key wins over a case-insensitive one.
  Proxy exact;
  ASSERT_FALSE(Decoder(proxy).Decode(Mapping{{"SERVER", "upper"}, {"server", "exact"}, {"skip-cert-verify", false}},
                                     &exact));
  EXPECT_EQ(exact.server, "exact");

  // The rewritten name is the field's path and its name in the unset list.
  Proxy bad;
  EXPECT_EQ(Decoder(proxy).Decode(Mapping{{"SKIP_CERT_VERIFY", "yes"}}, &bad).Message(),
            "'skip-cert-verify' expected type 'bool', got unconvertible type 'string','' has unset fields: server");

  // Unicode simple case folding: KELVIN SIGN matches k.
  struct Kelvin {
    int k = 0;
    static void Describe(Record<Kelvin>& r) { r.Field("K", &Kelvin::k, R"(t:"k")"); }
  } kv;
  ASSERT_FALSE(Decoder(kWeak).Decode(Mapping{{"\xE2\x84\xAA", 5}}, &kv));
  EXPECT_EQ(kv.k, 5);
}

struct Squashes {
  std::string text;
  std::optional<Inner> ref;
  std::optional<Inner> null_ref;
  std::map<std::string, yaml::Value> rest;
  int n = 0;
  static void Describe(Record<Squashes>& r) {
    r.Field("Text", &Squashes::text, R"(t:",squash")");
    r.Field("Ref", &Squashes::ref, R"(t:",squash")");
    r.Field("NullRef", &Squashes::null_ref, R"(t:",squash")");
    r.Field("Rest", &Squashes::rest, R"(t:",remain")");
    r.Field("N", &Squashes::n, R"(t:"n")");
  }
};

TEST(Records, SquashAndRemain) {
  Squashes s;
  s.ref.emplace();  // a set reference to a record is flattened
  std::string err = Decoder(kWeak).Decode(Mapping{{"n", 1}, {"host", "h"}, {"port", 2}, {"a", "x"}, {"b", Value()}},
                                          &s).Message();
  EXPECT_EQ(err, "Text: unsupported type for squash: string,NullRef: unsupported type for squash: ptr,"
                 "filed [b] invalid");
  EXPECT_EQ(s.n, 1);
  EXPECT_EQ(s.ref->host, "h");
  EXPECT_EQ(s.ref->port, 2);
  EXPECT_EQ(s.rest, (std::map<std::string, yaml::Value>{{"a", "x"}}));
}

struct Hex {
  std::string digits;
  Error UnmarshalText(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return Error::New("not hexadecimal");
    }
    digits = std::string(s);
    return {};
  }
};

struct Texts {
  std::vector<netip::Prefix> prefixes;
  Hex hash;
  std::optional<Hex> maybe;
  std::array<int, 2> fixed{};
  static void Describe(Record<Texts>& r) {
    r.Field("Prefixes", &Texts::prefixes, R"(t:"prefixes,omitempty")");
    r.Field("Hash", &Texts::hash, R"(t:"hash,omitempty")");
    r.Field("Maybe", &Texts::maybe, R"(t:"maybe,omitempty")");
    r.Field("Fixed", &Texts::fixed, R"(t:"fixed,omitempty")");
  }
};

TEST(Records, TypesReadFromText) {
  Texts t;
  ASSERT_FALSE(Decoder(kWeak).Decode(
      Mapping{{"prefixes", Sequence{"10.0.0.0/8", "fd00::/8"}}, {"hash", "00ff"}, {"maybe", 1234}}, &t));
  ASSERT_EQ(t.prefixes.size(), 2u);
  EXPECT_EQ(t.prefixes[1].String(), "fd00::/8");
  EXPECT_EQ(t.hash.digits, "00ff");
  ASSERT_TRUE(t.maybe.has_value());
  EXPECT_EQ(t.maybe->digits, "1234");  // a number read through its text form

  Texts bad;
  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{{"prefixes", Sequence{"10.0.0.0/8", "10.0.0.0/33"}}}, &bad).Message(),
            R"(cannot parse 'prefixes[1]' as Prefix: invalid prefix "10.0.0.0/33")");
  EXPECT_TRUE(bad.prefixes.empty());
  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{{"hash", "xyz"}}, &bad).Message(),
            "cannot parse 'hash' as Hex: not hexadecimal");
  EXPECT_EQ(Decoder(kStrict).Decode(Mapping{{"hash", 12}}, &bad).Message(),
            "'hash' expected type 'Hex', got unconvertible type 'int'");
  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{{"hash", Sequence{}}}, &bad).Message(),
            "'hash' expected type 'Hex', got unconvertible type 'slice'");
  EXPECT_EQ(Decoder(kWeak).Decode(Mapping{{"fixed", Sequence{1, 2}}}, &bad).Message(), "type array not support");
}

// A record that lists itself: field descriptions are made on first use.
struct Tree {
  std::string name;
  std::vector<Tree> children;
  static void Describe(Record<Tree>& r) {
    r.Field("Name", &Tree::name, R"(t:"name")");
    r.Field("Children", &Tree::children, R"(t:"children,omitempty")");
  }
};

TEST(Records, SelfReference) {
  auto parsed = yaml::Parse("name: root\nchildren:\n  - name: a\n  - name: b\n    children: [{name: c}, {}]\n");
  ASSERT_TRUE(parsed.ok());
  Tree t;
  EXPECT_EQ(Decoder(kWeak).Decode(*parsed, &t).Message(), "'children[1].children[1]' has unset fields: name");
  EXPECT_EQ(t.name, "root");
  // A failed element fails its list, and the lists around it, which stay unset.
  EXPECT_TRUE(t.children.empty());

  auto good = yaml::Parse("name: root\nchildren:\n  - name: a\n    children: [{name: b}]\n");
  ASSERT_TRUE(good.ok());
  Tree g;
  ASSERT_FALSE(Decoder(kWeak).Decode(*good, &g));
  ASSERT_EQ(g.children.size(), 1u);
  ASSERT_EQ(g.children[0].children.size(), 1u);
  EXPECT_EQ(g.children[0].children[0].name, "b");
}

}  // namespace
}  // namespace veltrane::structure
