#include "core/component/mmdb/mmdb.h"

#include "core/common/netip/netip.h"
#include "core/component/geodata/fixture/fixture.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace veltrane::mmdb {
namespace {

using geodata::fixture::MmdbWriter;
using geodata::fixture::MValue;

std::vector<uint8_t> Raw(const char* ip) {
  auto a = *netip::IPAddr::Parse(ip);
  return std::vector<uint8_t>(a.data(), a.data() + a.size());
}

std::shared_ptr<Reader> Write(const testing::TempDir& dir, const std::string& name, const MmdbWriter& w) {
  dir.Write(name, w.Bytes());
  auto r = Reader::Open(dir.File(name));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

MmdbWriter Countries(std::string type) {
  MmdbWriter w(std::move(type));
  w.Insert("192.0.2.0/24", geodata::fixture::CountryRecord("CN"));
  w.Insert("2001:db8::/32", geodata::fixture::CountryRecord("US"));
  w.Insert("198.51.100.0/24", MValue::Map({{"city", MValue::Str("x")}}));
  return w;
}

TEST(Mmdb, CountryKinds) {
  testing::TempDir dir;
  IPReader maxmind(Write(dir, "a.mmdb", Countries("GeoLite2-Country")));
  EXPECT_EQ(maxmind.Kind(), IPKind::kMaxMind);
  EXPECT_EQ(maxmind.LookupCode(Raw("192.0.2.7")), std::vector<std::string>{"cn"});
  EXPECT_EQ(maxmind.LookupCode(Raw("2001:db8::1")), std::vector<std::string>{"us"});
  EXPECT_TRUE(maxmind.LookupCode(Raw("198.51.100.1")).empty());
  EXPECT_TRUE(maxmind.LookupCode(Raw("203.0.113.1")).empty());
  EXPECT_TRUE(maxmind.LookupCode(std::vector<uint8_t>{1, 2, 3}).empty());

  MmdbWriter sing("sing-geoip");
  sing.Insert("192.0.2.0/24", MValue::Str("CN"));
  IPReader s(Write(dir, "s.mmdb", sing));
  EXPECT_EQ(s.Kind(), IPKind::kSing);
  EXPECT_EQ(s.LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"CN"});

  MmdbWriter list("Orbis-geoip0");
  list.Insert("192.0.2.0/24", MValue::Array({MValue::Str("cn"), MValue::U32(5), MValue::Str("private")}));
  list.Insert("198.51.100.0/24", MValue::Str("us"));
  list.Insert("203.0.113.0/24", MValue::U32(7));
  IPReader l(Write(dir, "l.mmdb", list));
  EXPECT_EQ(l.Kind(), IPKind::kList);
  EXPECT_EQ(l.LookupCode(Raw("192.0.2.1")), (std::vector<std::string>{"cn", "private"}));
  EXPECT_EQ(l.LookupCode(Raw("198.51.100.1")), std::vector<std::string>{"us"});
  EXPECT_TRUE(l.LookupCode(Raw("203.0.113.1")).empty());

  // An unlisted type reads as the MaxMind kind; mmdblookup agrees on the file.
  EXPECT_EQ(KindOf("anything"), IPKind::kMaxMind);
  if (testing::HaveProgram("mmdblookup")) {
    auto r = testing::Run({"mmdblookup", "--file", dir.File("a.mmdb"), "--ip", "192.0.2.7", "country", "iso_code"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"CN\" <utf8_string>"), std::string::npos) << r.out;
  }
}

TEST(Mmdb, ListRecordWalk) {
  testing::TempDir dir;
  // Nested members are stepped over, not read, and the texts after them kept.
  MmdbWriter list("Orbis-geoip0");
  list.Insert("192.0.2.0/24",
              MValue::Array({MValue::Str("cn"),
                             MValue::Array({MValue::Str("nested"), MValue::Map({{"k", MValue::Str("v")}})}),
                             MValue::Map({{"a", MValue::Array({MValue::U16(1)})}}), MValue::Str("hk")}));
  IPReader l(Write(dir, "l.mmdb", list));
  uint64_t visited = 0;
  EXPECT_EQ(l.LookupCode(Raw("192.0.2.1"), &visited), (std::vector<std::string>{"cn", "hk"}));
  EXPECT_EQ(visited, 11u);

  // A record that declares far more members than the file holds: the walk
  // ends where the bytes end and answers nothing.
  std::ifstream in(VELTRANE_SOURCE_DIR "/fuzz/corpus/mmdb/list-declared-size.mmdb", std::ios::binary);
  const std::string hostile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(hostile.empty());
  dir.Write("hostile.mmdb", hostile);
  auto opened = Reader::Open(dir.File("hostile.mmdb"));
  ASSERT_TRUE(opened) << opened.error().Message();
  IPReader h(*opened);
  ASSERT_EQ(h.Kind(), IPKind::kList);
  uint64_t most = 0;
  for (const char* ip : {"192.0.2.1", "10.0.0.1", "0.0.0.0", "255.255.255.255", "2001:db8::1"}) {
    (void)h.LookupCode(Raw(ip), &visited);
    most = std::max(most, visited);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, hostile.size());
}

TEST(Mmdb, ASNTypes) {
  testing::TempDir dir;
  auto lsub = log::Subscribe();
  ASSERT_TRUE(lsub);
  for (const char* type : {"GeoLite2-ASN", "DBIP-ASN-Lite (compat=GeoLite2-ASN)"}) {
    MmdbWriter w(type);
    w.Insert("192.0.2.0/24", geodata::fixture::GeoLite2ASN(64500, "Example Net"));
    ASNReader r(Write(dir, "asn.mmdb", w));
    EXPECT_EQ(r.LookupASN(Raw("192.0.2.1")), (std::pair<std::string, std::string>{"64500", "Example Net"}));
    EXPECT_EQ(r.LookupASN(Raw("10.0.0.1")), (std::pair<std::string, std::string>{"0", ""}));
  }
  MmdbWriter info("ipinfo generic_asn_free.mmdb");
  info.Insert("192.0.2.0/24", geodata::fixture::IPInfoASN("AS64501", "Info Net"));
  info.Insert("198.51.100.0/24", geodata::fixture::IPInfoASN("A", "Short"));
  ASNReader i(Write(dir, "info.mmdb", info));
  EXPECT_EQ(i.LookupASN(Raw("192.0.2.1")), (std::pair<std::string, std::string>{"64501", "Info Net"}));
  EXPECT_EQ(i.LookupASN(Raw("198.51.100.1")), (std::pair<std::string, std::string>{"", "Short"}));

  MmdbWriter other("GeoLite2-City");
  other.Insert("192.0.2.0/24", geodata::fixture::GeoLite2ASN(1, "x"));
  ASNReader o(Write(dir, "other.mmdb", other));
  EXPECT_EQ(o.LookupASN(Raw("192.0.2.1")), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(o.LookupASN(Raw("192.0.2.1")), (std::pair<std::string, std::string>{"", ""}));
  int warnings = 0;
  while (auto e = (*lsub)->TryPop()) warnings += e->Payload == "Unsupported ASN type: GeoLite2-City";
  EXPECT_EQ(warnings, 2);
  log::UnSubscribe(*lsub);
}

TEST(Mmdb, VerifyAndOpenErrors) {
  testing::TempDir dir;
  dir.Write("bad.mmdb", "<html>not a database</html>");
  EXPECT_FALSE(Verify(dir.File("bad.mmdb")));
  EXPECT_FALSE(Verify(dir.File("missing.mmdb")));
  dir.Write("good.mmdb", Countries("GeoLite2-Country").Bytes());
  EXPECT_TRUE(Verify(dir.File("good.mmdb")));
  auto r = Reader::Open(dir.File("bad.mmdb"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("bad.mmdb"), std::string::npos);
}

TEST(MmdbDeathTest, FirstOpenFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir home;
  const std::string old = constant::Path().HomeDir();
  constant::SetHomeDir(home.Path());
  EXPECT_EXIT(IPInstance(), ::testing::ExitedWithCode(1), "");
  constant::SetHomeDir(old);
}

TEST(Mmdb, InstancesReloadAndSurviveABadFile) {
  testing::TempDir home;
  const std::string old = constant::Path().HomeDir();
  constant::SetHomeDir(home.Path());
  home.Write("Country.mmdb", Countries("GeoLite2-Country").Bytes());
  MmdbWriter asn("GeoLite2-ASN");
  asn.Insert("192.0.2.0/24", geodata::fixture::GeoLite2ASN(64500, "Example Net"));
  home.Write("ASN.mmdb", asn.Bytes());
  ReloadIP();
  ReloadASN();
  IPReader first = IPInstance();
  EXPECT_EQ(first.LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"cn"});
  EXPECT_EQ(ASNInstance().LookupASN(Raw("192.0.2.1")).first, "64500");

  // A replaced file is read after a reload; the earlier reader still works.
  MmdbWriter next("GeoLite2-Country");
  next.Insert("192.0.2.0/24", geodata::fixture::CountryRecord("JP"));
  home.Write("Country.mmdb.new", next.Bytes());
  std::rename(home.File("Country.mmdb.new").c_str(), home.File("Country.mmdb").c_str());
  EXPECT_EQ(IPInstance().LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"cn"});
  ReloadIP();
  EXPECT_EQ(IPInstance().LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"jp"});
  EXPECT_EQ(first.LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"cn"});

  // A reopen that fails answers empty instead of ending the engine.
  home.Write("Country.mmdb", "broken");
  ReloadIP();
  IPReader broken = IPInstance();
  EXPECT_FALSE(broken.Valid());
  EXPECT_TRUE(broken.LookupCode(Raw("192.0.2.1")).empty());
  home.Write("Country.mmdb", next.Bytes());
  ReloadIP();
  EXPECT_EQ(IPInstance().LookupCode(Raw("192.0.2.1")), std::vector<std::string>{"jp"});
  constant::SetHomeDir(old);
}

}  // namespace
}  // namespace veltrane::mmdb
