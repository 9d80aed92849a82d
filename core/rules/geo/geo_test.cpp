#include "core/rules/geo/geo.h"

#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"
#include "core/rules/parser.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::rules::geo {
namespace {

using geodata::fixture::MakeCIDR;
using geodata::fixture::Dom;
using geodata::router::Domain;

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

constant::Metadata To(const char* dst, const char* src = "10.9.9.9") {
  constant::Metadata m;
  m.DstIP = IP(dst);
  m.SrcIP = IP(src);
  return m;
}

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
    geodata::ResetState();
    geodata::SetGeodataMode(false);
    for (auto set : {geodata::SetGeoIpUrl, geodata::SetGeoSiteUrl, geodata::SetMmdbUrl, geodata::SetASNUrl}) set("");

    geodata::router::GeoSiteList sites;
    sites.entry.push_back({"cn", {Dom(Domain::Domain_, "example.cn")}});
    sites.entry.push_back({"ads", {Dom(Domain::Full, "ads.example.org")}});
    home.Write("GeoSite.dat", geodata::fixture::Encode(sites));
    geodata::router::GeoIPList ips;
    ips.entry.push_back({"cn", {MakeCIDR("192.0.2.0/24"), MakeCIDR("2001:db8::/32")}, false});
    ips.entry.push_back({"us", {MakeCIDR("198.51.100.0/24")}, false});
    home.Write("GeoIP.dat", geodata::fixture::Encode(ips));
    geodata::fixture::MmdbWriter country("GeoLite2-Country");
    country.Insert("192.0.2.0/24", geodata::fixture::CountryRecord("CN"));
    country.Insert("198.51.100.0/24", geodata::fixture::CountryRecord("US"));
    home.Write("Country.mmdb", country.Bytes());
    geodata::fixture::MmdbWriter asn("GeoLite2-ASN");
    asn.Insert("192.0.2.0/24", geodata::fixture::GeoLite2ASN(64500, "Example Net"));
    home.Write("ASN.mmdb", asn.Bytes());
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  void TearDown() override {
    geodata::ResetState();
    geodata::SetGeodataMode(false);
    constant::SetHomeDir(old_);
  }
  Result<constant::RulePtr> Line(std::string_view line) {
    auto cut = common::ParseRulePayload(line, true);
    return ParseRule(cut.Type, cut.Payload, cut.Target, cut.Params, nullptr);
  }

  testing::TempDir home;

 private:
  std::string old_;
};

TEST_F(GeoRules, LanNeedsNoDataAndKeepsTheRecord) {
  testing::TempDir empty;
  constant::SetHomeDir(empty.Path());
  auto upper = NewGEOIP("LAN", "DIRECT", false, false);
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_EQ((*upper)->Payload(), "lan");
  EXPECT_EQ((*upper)->GetRecodeSize(), 0u);
  for (const char* ip : {"192.168.1.10", "127.0.0.1", "fe80::1", "0.0.0.0", "::", "::ffff:10.0.0.1", "224.0.0.1",
                         "fd00::1", "169.254.1.1"}) {
    auto m = To(ip);
    EXPECT_TRUE((*upper)->Match(m, {}).Matched) << ip;
    EXPECT_FALSE(m.DstGeoIP.has_value());
  }
  for (const char* ip : {"8.8.8.8", "2001:4860::1", "::ffff:0.0.0.0"}) {
    auto m = To(ip);
    EXPECT_FALSE((*upper)->Match(m, {}).Matched) << ip;
  }
}

TEST_F(GeoRules, MaxMindLookupOncePerEnd) {
  auto cn = NewGEOIP("CN", "PROXY", false, false);
  auto us = NewGEOIP("us", "PROXY", false, false);
  ASSERT_TRUE(cn && us) << (cn ? us.error() : cn.error()).Message();
  auto m = To("192.0.2.5");
  EXPECT_TRUE((*cn)->Match(m, {}).Matched);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE((*us)->Match(m, {}).Matched);
  // The stored list answers; no second lookup.
  m.DstGeoIP = std::vector<std::string>{"us"};
  EXPECT_TRUE((*us)->Match(m, {}).Matched);
  auto out = To("203.0.113.1");
  EXPECT_FALSE((*cn)->Match(out, {}).Matched);
  EXPECT_EQ(out.DstGeoIP, std::vector<std::string>{});
  EXPECT_EQ((*cn)->GetRecodeSize(), 0u);
  EXPECT_EQ((*cn)->GetIPMatcher().error().Message(), "not geodata mode");
  EXPECT_TRUE((*cn)->MatchIp(IP("192.0.2.1")));
  EXPECT_FALSE((*cn)->MatchIp(IP("198.51.100.1")));
}

TEST_F(GeoRules, GeodataModeRemembersMatchedCountries) {
  geodata::SetGeodataMode(true);
  auto cn = NewGEOIP("cn", "PROXY", false, false);
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_EQ((*cn)->GetRecodeSize(), 2u);
  auto m = To("2001:db8::1");
  EXPECT_TRUE((*cn)->Match(m, {}).Matched);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"cn"});
  auto other = To("198.51.100.1");
  other.DstGeoIP = std::vector<std::string>{"cn"};
  EXPECT_TRUE((*cn)->Match(other, {}).Matched);
  auto miss = To("198.51.100.1");
  EXPECT_FALSE((*cn)->Match(miss, {}).Matched);
  EXPECT_FALSE(miss.DstGeoIP.has_value());
  auto bad = NewGEOIP("zz", "PROXY", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("[GeoIP] failed to decode geodata file: GeoIP.dat", 0), 0u);
}

TEST_F(GeoRules, SourceAndResolution) {
  auto src = Line("SRC-GEOIP,cn,DIRECT");
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::kSrcGeoIP);
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolves; };
  auto m = To("8.8.8.8", "192.0.2.1");
  EXPECT_TRUE((*src)->Match(m, h).Matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(m.SrcGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE(m.DstGeoIP.has_value());

  auto dst = Line("GEOIP,CN,PROXY");
  ASSERT_TRUE(dst);
  constant::Metadata host;
  host.Host = "example.cn";
  EXPECT_FALSE((*dst)->Match(host, h).Matched);  // resolution fails: no address
  EXPECT_EQ(resolves, 1);
  constant::RuleMatchHelper resolving;
  resolving.ResolveIP = [&] { host.DstIP = IP("192.0.2.77"); };
  EXPECT_TRUE((*dst)->Match(host, resolving).Matched);
  auto noResolve = Line("GEOIP,CN,PROXY,no-resolve");
  constant::Metadata host2;
  host2.Host = "example.cn";
  EXPECT_FALSE((*noResolve)->Match(host2, resolving).Matched);
  EXPECT_FALSE(host2.DstIP.IsValid());
}

TEST_F(GeoRules, GeoSite) {
  auto r = Line("GEOSITE,CN,PROXY");
  ASSERT_TRUE(r) << r.error().Message();
  auto* site = dynamic_cast<GEOSITE*>(r->get());
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->Payload(), "CN");
  EXPECT_EQ(site->GetRecodeSize(), 1u);
  constant::Metadata m;
  EXPECT_FALSE(site->Match(m, {}).Matched);
  m.Host = "www.example.cn";
  EXPECT_TRUE(site->Match(m, {}).Matched);
  m.SniffHost = "other.org";
  EXPECT_FALSE(site->Match(m, {}).Matched);
  EXPECT_TRUE(site->MatchDomain("example.cn"));
  auto bad = NewGEOSITE("nope", "PROXY");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("load GeoSite data error, failed to decode geodata file", 0), 0u);
}

TEST_F(GeoRules, ASN) {
  auto r = Line("IP-ASN,64500,PROXY");
  ASSERT_TRUE(r) << r.error().Message();
  auto m = To("192.0.2.1");
  EXPECT_TRUE((*r)->Match(m, {}).Matched);
  EXPECT_EQ(m.DstIPASN, "64500 Example Net");
  auto prefixed = Line("IP-ASN,AS64500,PROXY");
  auto m2 = To("192.0.2.1");
  EXPECT_FALSE((*prefixed)->Match(m2, {}).Matched);
  auto src = Line("SRC-IP-ASN,64500,PROXY");
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::kSrcIPASN);
  auto m3 = To("8.8.8.8", "192.0.2.1");
  EXPECT_TRUE((*src)->Match(m3, {}).Matched);
  EXPECT_EQ(m3.SrcIPASN, "64500 Example Net");
  auto none = To("203.0.113.1");
  EXPECT_FALSE((*r)->Match(none, {}).Matched);
  EXPECT_EQ(none.DstIPASN, "0 ");
}

TEST_F(GeoRules, DnsFallbackFilter) {
  for (bool mode : {false, true}) {
    geodata::SetGeodataMode(mode);
    auto cn = NewGEOIP("cn", "dns.fallback-filter.geoip", false, true);
    ASSERT_TRUE(cn) << cn.error().Message();
    auto view = (*cn)->DnsFallbackFilter();
    const constant::IpMatcher* ip = view.get();
    EXPECT_FALSE(ip->MatchIp(IP("10.0.0.1"))) << mode;
    EXPECT_FALSE(ip->MatchIp(IP("192.0.2.1"))) << mode;
    EXPECT_TRUE(ip->MatchIp(IP("198.51.100.1"))) << mode;
    EXPECT_FALSE(ip->MatchIp(netip::IPAddr())) << mode;
    EXPECT_EQ(view->Payload(), "cn");
  }
  auto lan = NewGEOIP("lan", "x", false, true);
  auto lanView = (*lan)->DnsFallbackFilter();
  EXPECT_TRUE(lanView->MatchIp(IP("8.8.8.8")));
  EXPECT_FALSE(lanView->MatchIp(IP("192.168.0.1")));
}

TEST_F(GeoRules, MissingDataFailsTheRule) {
  testing::TempDir empty;
  constant::SetHomeDir(empty.Path());
  geodata::ResetState();
  auto r = Line("GEOIP,CN,PROXY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("can't download MMDB: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(Line("GEOSITE,cn,PROXY").error().Message().rfind("can't download GeoSite.dat: ", 0), 0u);
  EXPECT_EQ(Line("IP-ASN,1,PROXY").error().Message().rfind("can't download ASN.mmdb: ", 0), 0u);
}

}  // namespace
}  // namespace veltrane::rules::geo
