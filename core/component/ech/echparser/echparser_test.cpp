#include "core/component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

namespace veltrane::ech::echparser {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The contents of a 0xfe0d configuration, with fields that a case may
// replace as raw bytes.
struct Contents {
  Bytes suites = {0, 1, 0, 1, 0, 1, 0, 3};
  Bytes name = {'p', 'u', 'b', '.', 'e', 'x'};
  Bytes exts = {0xab, 0xcd, 0, 2, 'h', 'i'};
  Bytes Build() const {
    Bytes b = {7, 0x00, 0x20};  // config_id, kem_id
    Put16(b, 32);
    b.insert(b.end(), 32, 0x11);
    Put16(b, suites.size());
    b.insert(b.end(), suites.begin(), suites.end());
    b.push_back(0);  // maximum_name_length
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    Put16(b, exts.size());
    b.insert(b.end(), exts.begin(), exts.end());
    return b;
  }
};

Bytes Config(uint16_t version, const Bytes& contents) {
  Bytes b;
  Put16(b, version);
  Put16(b, contents.size());
  for (uint8_t x : contents) b.push_back(x);  // g++ 12 warns on inserting an empty range
  return b;
}

Bytes List(std::initializer_list<Bytes> configs) {
  Bytes body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  Put16(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(ECHParser, ReadsEveryField) {
  Bytes one = Config(kECHVersion, Contents{}.Build());
  auto list = ParseECHConfigList(List({one}));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const ECHConfig& c = list->front();
  EXPECT_EQ(c.raw, one);
  EXPECT_EQ(c.Version, kECHVersion);
  EXPECT_EQ(c.Length, one.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, Bytes(32, 0x11));
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "pub.ex");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0xabcd, {'h', 'i'}}}));
  EXPECT_EQ(FirstPublicName(List({one})), "pub.ex");
}

TEST(ECHParser, SkipsUnknownVersionsAndKeepsOrder) {
  Contents second;
  second.name = {'b'};
  auto list = ParseECHConfigList(List({Config(kECHVersion, Contents{}.Build()), Config(0xfe0a, {1, 2, 3}),
                                       Config(kECHVersion, second.Build())}));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].PublicName, Bytes{'b'});

  auto onlyUnknown = ParseECHConfigList(List({Config(0x1234, {})}));
  ASSERT_TRUE(onlyUnknown.ok());
  EXPECT_TRUE(onlyUnknown->empty());
  EXPECT_EQ(FirstPublicName(List({Config(0x1234, {})})), std::nullopt);

  auto empty = ParseECHConfigList(Bytes{0, 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ECHParser, ReportsTheMalformedField) {
  Bytes good = Contents{}.Build();
  auto withSuites = [](Bytes s) {
    Contents c;
    c.suites = std::move(s);
    return c.Build();
  };
  auto withExts = [](Bytes e) {
    Contents c;
    c.exts = std::move(e);
    return c.Build();
  };
  // The contents cut after n bytes but declared whole keep the list
  // consistent: the field is then read past the configuration's Length.
  auto cut = [&](size_t n) { return Config(kECHVersion, Bytes(good.begin(), good.begin() + long(n))); };
  Bytes withTail = Config(kECHVersion, good);
  withTail.insert(withTail.end(), {0, 0});
  struct Case {
    const char* name;
    Bytes list;
    std::string want;
  };
  const Case cases[] = {
      {"prefix one short", [&] { Bytes l = List({Config(kECHVersion, good)}); l.push_back(0); return l; }(),
       "tls: malformed ECHConfigList"},
      {"no prefix", {0}, "tls: malformed ECHConfigList"},
      {"trailing two bytes", [&] { Bytes l = withTail; Bytes b; Put16(b, l.size()); b.insert(b.end(), l.begin(), l.end()); return b; }(),
       "tls: malformed ECHConfig"},
      {"length past the data", List({Bytes{0xfe, 0x0d, 0, 9, 1}}), "tls: malformed ECHConfig, invalid length field"},
      {"config_id", List({cut(0)}), "tls: malformed ECHConfig, invalid config_id field"},
      {"kem_id", List({cut(2)}), "tls: malformed ECHConfig, invalid kem_id field"},
      {"public_key", List({cut(20)}), "tls: malformed ECHConfig, invalid public_key field"},
      {"cipher_suites", List({cut(38)}), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"suites of 3 bytes", List({Config(kECHVersion, withSuites({0, 1, 0}))}),
       "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"suites of 5 bytes", List({Config(kECHVersion, withSuites({0, 1, 0, 1, 0}))}),
       "tls: malformed ECHConfig, invalid cipher_suites kdf_id field"},
      {"maximum_name_length", List({cut(47)}), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"public_name", List({cut(50)}), "tls: malformed ECHConfig, invalid public_name field"},
      {"extensions", List({cut(55)}), "tls: malformed ECHConfig, invalid extensions field"},
      {"extension type", List({Config(kECHVersion, withExts({0xab}))}),
       "tls: malformed ECHConfig, invalid extensions type field"},
      {"extension data", List({Config(kECHVersion, withExts({0xab, 0xcd, 0, 3, 'h'}))}),
       "tls: malformed ECHConfig, invalid extensions data field"},
  };
  for (const auto& c : cases) {
    auto got = ParseECHConfigList(c.list);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    if (c.want != "tls: malformed ECHConfigList") {
      EXPECT_TRUE(got.error().Is(ErrMalformedECHConfig)) << c.name;
    }
    EXPECT_EQ(FirstPublicName(c.list), std::nullopt) << c.name;
  }
}

// A configuration's fields end at its own Length: a short Length does not
// let its fields run on into the next configuration.
TEST(ECHParser, FieldsStayInsideTheirLength) {
  Bytes good = Contents{}.Build();
  Bytes shortened = Config(kECHVersion, good);
  shortened[3] = uint8_t(shortened[3] - 3);  // the last 3 bytes now belong to what follows
  Bytes data = shortened;
  auto one = ParseECHConfig(data);
  ASSERT_TRUE(one.err) << "read past Length";
  EXPECT_EQ(one.err.Message(), "tls: malformed ECHConfig, invalid extensions field");

  // Bytes after the extensions but inside Length are ignored.
  Bytes padded = good;
  padded.insert(padded.end(), {9, 9});
  auto p = ParseECHConfig(Config(kECHVersion, padded));
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.config.Length, padded.size());
  EXPECT_EQ(p.config.Extensions.size(), 1u);
}

}  // namespace
}  // namespace veltrane::ech::echparser
