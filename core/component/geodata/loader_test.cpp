#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/standard/standard.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::geodata {
namespace {

using fixture::MakeCIDR;
using fixture::Dom;
using router::Domain;

class Loaders : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
  }
  void TearDown() override { constant::SetHomeDir(old_); }

  static std::string Sites() {
    router::GeoSiteList l;
    l.entry.push_back({"ads", {Dom(Domain::Full, "ads.example")}});
    l.entry.push_back({"CN", {Dom(Domain::Domain_, "example.cn"), Dom(Domain::Plain, "baidu")}});
    l.entry.push_back({"private", {Dom(Domain::Domain_, "lan")}});
    return fixture::Encode(l);
  }
  static std::string IPs() {
    router::GeoIPList l;
    l.entry.push_back({"us", {MakeCIDR("198.51.100.0/24")}, false});
    l.entry.push_back({"CN", {MakeCIDR("192.0.2.0/24"), MakeCIDR("2001:db8::/32")}, false});
    return fixture::Encode(l);
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    while (auto e = sub_->TryPop()) {
      if (e->LogLevel == log::LogLevel::kWarning) out.push_back(e->Payload);
    }
    return out;
  }

  testing::TempDir home;
  log::Subscription sub_ = *log::Subscribe();

 private:
  std::string old_;
};

TEST_F(Loaders, BothLoadersReadTheWantedEntry) {
  home.Write("GeoSite.dat", Sites());
  home.Write("GeoIP.dat", IPs());
  for (auto loader : {standard::New(), memconservative::New()}) {
    auto cn = loader->LoadSiteByPath("GeoSite.dat", "cn");
    ASSERT_TRUE(cn) << cn.error().Message();
    ASSERT_EQ(cn->size(), 2u);
    EXPECT_EQ((*cn)[0].value, "example.cn");
    auto ip = loader->LoadIPByPath("GeoIP.dat", "Cn");
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ(ip->size(), 2u);
  }
  auto s = standard::New();
  EXPECT_EQ(s->LoadSiteByPath("GeoSite.dat", "jp").error().Message(), "list jp not found");
  EXPECT_EQ(s->LoadIPByPath("GeoIP.dat", "jp").error().Message(), "country jp not found");
  auto missing = s->LoadSiteByPath("none.dat", "cn");
  EXPECT_EQ(missing.error().Message().rfind("failed to open file: none.dat, base error: open ", 0), 0u);
  const std::string bytes = Sites();
  EXPECT_TRUE(s->LoadSiteByBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "ads"));

  auto m = memconservative::New();
  EXPECT_EQ(m->LoadSiteByPath("GeoSite.dat", "jp").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");
  EXPECT_EQ(m->LoadIPByPath("GeoIP.dat", "jp").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code jp not found in GeoIP.dat");
  EXPECT_EQ(m->LoadSiteByBytes({}, "cn").error().Message(), "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(m->LoadIPByBytes({}, "cn").error().Message(), "memConservative do not support LoadIPByBytes");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(Loaders, MemConservativeCachesPerLoader) {
  home.Write("GeoSite.dat", Sites());
  auto m = memconservative::New();
  ASSERT_TRUE(m->LoadSiteByPath("GeoSite.dat", "cn"));
  home.Write("GeoSite.dat", "");  // a second read would find nothing
  EXPECT_TRUE(m->LoadSiteByPath("GeoSite.dat", "CN"));
  EXPECT_FALSE(memconservative::New()->LoadSiteByPath("GeoSite.dat", "cn"));
}

TEST_F(Loaders, MemConservativeWalkFailures) {
  // An entry with its fields in another order: the walk gives up and the
  // whole file is read the standard way.
  std::string site;
  fixture::AppendBytes(site, 2, fixture::Encode(Dom(Domain::Full, "a.cn")));
  fixture::AppendBytes(site, 1, "cn");
  std::string reordered;
  fixture::AppendBytes(reordered, 1, site);
  home.Write("reordered.dat", reordered);
  auto r = memconservative::New()->LoadSiteByPath("reordered.dat", "cn");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->at(0).value, "a.cn");
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "failed to decode geosite file: reordered.dat, fallback to the original ReadFile method"});

  home.Write("page.html", "<html><body>404 Not Found</body></html>\n");
  auto html = memconservative::New()->LoadSiteByPath("page.html", "cn");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Message(),
            "failed to decode geodata file: page.html, base error: proto: cannot parse invalid wire-format data");

  home.Write("empty.dat", "");
  EXPECT_EQ(memconservative::New()->LoadIPByPath("empty.dat", "cn").error().Message(),
            "failed to decode geodata file: empty.dat, base error: country code cn not found in empty.dat");

  // Stated lengths past the end: short read for the wanted entry, skipped
  // over (and so not found) for another.
  const std::string whole = Sites();
  std::string cut = whole.substr(0, whole.size() - 3);
  home.Write("cut.dat", cut);
  EXPECT_EQ(memconservative::New()->LoadSiteByPath("cut.dat", "zz").error().Message(),
            "failed to decode geodata file: cut.dat, base error: list zz not found in cut.dat");
  auto wanted = memconservative::New()->LoadSiteByPath("cut.dat", "private");
  ASSERT_FALSE(wanted);
  EXPECT_NE(wanted.error().Message().find("proto: cannot parse invalid wire-format data"), std::string::npos);

  // An entry length too short to hold its own name is refused instead of
  // stepping the walk backwards.
  std::string loop("\x0A\x01\x0A\x05" "abcde", 9);
  home.Write("loop.dat", loop);
  auto l = memconservative::New()->LoadSiteByPath("loop.dat", "zz");
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("proto: cannot parse"), std::string::npos) << l.error().Message();

  // A huge stated length allocates nothing.
  std::string huge("\x0A\xFF\xFF\xFF\xFF\x0F\x0A\x02" "cn", 10);
  home.Write("huge.dat", huge);
  EXPECT_FALSE(memconservative::New()->LoadSiteByPath("huge.dat", "cn"));
}

TEST_F(Loaders, ErrorsOfTheDecoderAreDistinct) {
  std::string bad("\x0B", 1);
  home.Write("bad.dat", bad);
  auto d = memconservative::Decode(home.File("bad.dat"), "cn");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(memconservative::errInvalidGeodataFile));
  home.Write("varint.dat", std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12));
  d = memconservative::Decode(home.File("varint.dat"), "cn");
  EXPECT_TRUE(d.error().Is(memconservative::errInvalidGeodataVarintLength));
  d = memconservative::Decode(home.File("absent.dat"), "cn");
  EXPECT_EQ(d.error().Message().rfind("failed to open file: " + home.File("absent.dat"), 0), 0u);
}

}  // namespace
}  // namespace veltrane::geodata
