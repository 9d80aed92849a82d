#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/router/condition.h"
#include "core/component/geodata/router/config.h"
#include "core/component/geodata/router/wire.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::geodata::router {
namespace {

using fixture::MakeCIDR;
using fixture::Dom;

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

GeoSiteList SampleSites() {
  GeoSiteList l;
  l.entry.push_back(GeoSite{"CN", {Dom(Domain::Domain_, "example.cn"), Dom(Domain::Full, "full.example.org"),
                                   Dom(Domain::Plain, "keyword", {"ads"}), Dom(Domain::Regex, "^re[0-9]+\\.net$")}});
  l.entry.push_back(GeoSite{"private", {Dom(Domain::Domain_, "lan")}});
  return l;
}

TEST(Records, RoundTripAndAgreeWithProtoc) {
  const std::string bytes = fixture::Encode(SampleSites());
  GeoSiteList back;
  ASSERT_FALSE(Unmarshal(Bytes(bytes), &back));
  ASSERT_EQ(back.entry.size(), 2u);
  EXPECT_EQ(back.entry[0].country_code, "CN");
  ASSERT_EQ(back.entry[0].domain.size(), 4u);
  EXPECT_EQ(back.entry[0].domain[1].type, Domain::Full);
  EXPECT_EQ(back.entry[0].domain[2].attribute.at(0).key, "ads");
  EXPECT_TRUE(back.entry[0].domain[2].attribute.at(0).bool_value);

  GeoIPList ips;
  GeoIP cn{"cn", {MakeCIDR("192.0.2.0/24"), MakeCIDR("2001:db8::/32")}, true};
  ips.entry.push_back(cn);
  const std::string ipBytes = fixture::Encode(ips);

  if (!testing::HaveProgram("protoc")) GTEST_SKIP() << "protoc missing (package protobuf-compiler)";
  testing::TempDir dir;
  const std::string proto = std::string(VELTRANE_SOURCE_DIR) + "/core/component/geodata/router";
  auto encode = [&](const std::string& type, const std::string& text) {
    auto r = testing::Run({"protoc", "--proto_path=" + proto, "--encode=vexel.component.geodata.router." + type,
                           "config.proto"},
                          std::chrono::seconds(30), text);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(encode("GeoSiteList",
                   "entry { country_code: \"CN\" domain { type: Domain value: \"example.cn\" }"
                   " domain { type: Full value: \"full.example.org\" }"
                   " domain { value: \"keyword\" attribute { key: \"ads\" bool_value: true } }"
                   " domain { type: Regex value: \"^re[0-9]+\\\\.net$\" } }"
                   "entry { country_code: \"private\" domain { type: Domain value: \"lan\" } }"),
            bytes);
  EXPECT_EQ(encode("GeoIPList",
                   "entry { country_code: \"cn\" cidr { ip: \"\\300\\000\\002\\000\" prefix: 24 }"
                   " cidr { ip: \" \\001\\r\\270\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\" prefix: 32 }"
                   " reverse_match: true }"),
            ipBytes);
}

TEST(Records, UnknownFieldsAreSkipped) {
  std::string site;
  fixture::AppendUint(site, 9, 77);                  // unknown varint
  fixture::AppendBytes(site, 1, "XX");
  site += std::string("\x1D\x01\x02\x03\x04", 5);   // field 3, fixed32
  site += std::string("\x21", 1) + std::string(8, '\x05');  // field 4, fixed64
  site += "\x2B\x08\x01\x2C";                       // field 5 as a group holding a varint
  fixture::AppendUint(site, 2, 1);                  // field 2 with the wrong wire type
  std::string list;
  fixture::AppendBytes(list, 1, site);
  GeoSiteList l;
  ASSERT_FALSE(Unmarshal(Bytes(list), &l));
  ASSERT_EQ(l.entry.size(), 1u);
  EXPECT_EQ(l.entry[0].country_code, "XX");
  EXPECT_TRUE(l.entry[0].domain.empty());
}

TEST(Records, InvalidWireData) {
  const std::string cases[] = {
      std::string("\x0A\x05" "ab", 4),                           // length past the end
      std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 11),  // varint over 64 bits
      std::string("\x00\x01", 2),                                // field 0
      std::string("\x0C", 1),                                    // a lone end-group
      std::string("\x0B\x08\x01", 3),                            // a group that never ends
      std::string("\x0F", 1),                                    // wire type 7
      "<html>not found</html>",
  };
  for (const auto& c : cases) {
    GeoSiteList l;
    Error e = Unmarshal(Bytes(c), &l);
    EXPECT_TRUE(e.Is(ErrInvalidWireFormat)) << c;
    GeoIPList g;
    EXPECT_TRUE(Unmarshal(Bytes(c), &g)) << c;
  }
  size_t n = 0;
  EXPECT_EQ(DecodeVarint(Bytes(std::string("\xAC\x02", 2)), &n), 300u);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(DecodeVarint(Bytes(std::string("\x80\x80", 2)), &n));
}

TEST(Matchers, SuccinctAndMph) {
  const std::vector<Domain> list = SampleSites().entry[0].domain;
  auto s = NewSuccinctMatcherGroup(list);
  auto m = NewMphMatcherGroup(list);
  ASSERT_TRUE(s && m);
  EXPECT_EQ((*s)->Count(), 4);
  EXPECT_EQ((*m)->Count(), 4);
  struct Case {
    const char* name;
    bool succinct, mph;
  } cases[] = {
      {"example.cn", true, true},        {"a.b.example.cn", true, true},      {"badexample.cn", false, false},
      {"full.example.org", true, true},  {"a.full.example.org", false, false}, {"mykeyword.com", true, true},
      {"MYKEYWORD.com", false, true},    {"re12.net", true, true},            {"re.net", false, false},
      {"EXAMPLE.CN", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*s)->ApplyDomain(c.name), c.succinct) << c.name;
    EXPECT_EQ((*m)->ApplyDomain(c.name), c.mph) << c.name;
  }
  auto no = NewNotDomainMatcher(*s);
  EXPECT_FALSE(no->ApplyDomain("example.cn"));
  EXPECT_TRUE(no->ApplyDomain("other.org"));
  EXPECT_EQ(no->Count(), 4);

  auto empty = NewSuccinctMatcherGroup({});
  EXPECT_EQ((*empty)->Count(), 0);
  EXPECT_FALSE((*empty)->ApplyDomain("example.cn"));
  EXPECT_TRUE((*NewMphMatcherGroup({}))->ApplyDomain("empty___"));

  std::vector<Domain> odd = {Dom(7, "x.com"), Dom(Domain::Full, "y.com")};
  auto so = NewSuccinctMatcherGroup(odd);
  ASSERT_TRUE(so);
  EXPECT_TRUE((*so)->ApplyDomain("y.com"));
  auto mo = NewMphMatcherGroup(odd);
  ASSERT_FALSE(mo);
  EXPECT_EQ(mo.error().Message(), "unsupported domain type 7");
  EXPECT_FALSE(NewSuccinctMatcherGroup({Dom(Domain::Regex, "(")}));
  EXPECT_FALSE(NewSuccinctMatcherGroup({Dom(Domain::Full, "a..b")}));
}

TEST(Matchers, GeoIP) {
  auto m = NewGeoIPMatcher({MakeCIDR("192.0.2.0/24"), MakeCIDR("192.0.2.128/25"), MakeCIDR("2001:db8::/32"),
                            MakeCIDR("::ffff:198.51.100.0/120")});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 4);
  auto ip = [](const char* s) { return *netip::IPAddr::Parse(s); };
  EXPECT_TRUE((*m)->Match(ip("192.0.2.1")));
  EXPECT_TRUE((*m)->Match(ip("2001:db8::9")));
  EXPECT_FALSE((*m)->Match(ip("198.51.100.1")));
  EXPECT_TRUE((*m)->Match(ip("::ffff:198.51.100.1")));
  EXPECT_FALSE((*m)->Match(ip("10.0.0.1")));
  EXPECT_TRUE(NewNotIPMatcher(*m)->Match(ip("10.0.0.1")));

  CIDR five{std::string("\x01\x02\x03\x04\x05", 5), 8};
  auto bad = NewGeoIPMatcher({five});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error when loading GeoIP: invalid IP: ?0102030405");
  CIDR wide = MakeCIDR("10.0.0.0/8");
  wide.prefix = 33;
  auto bad2 = NewGeoIPMatcher({MakeCIDR("10.0.0.0/8"), wide});
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().Message(), "error when loading GeoIP: not valid ipcidr range: invalid Prefix");
}

}  // namespace
}  // namespace veltrane::geodata::router
