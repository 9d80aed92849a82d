// Geodata end to end: fixture files written by the test's own writers and
// read back by independent tools (protoc, mmdblookup), and the engine
// binary fetching missing files from a loopback nginx named by geox-url,
// testing what it fetched, and refusing error answers.
#include "core/component/geodata/fixture/fixture.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace veltrane {
namespace {

using geodata::fixture::MakeCIDR;
using geodata::fixture::Dom;
using geodata::router::Domain;
using testing::FileServer;
using testing::TempDir;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

std::string Sites() {
  geodata::router::GeoSiteList l;
  l.entry.push_back({"cn", {Dom(Domain::Domain_, "example.cn"), Dom(Domain::Full, "www.example.org", {"ads"})}});
  l.entry.push_back({"private", {Dom(Domain::Domain_, "lan")}});
  return geodata::fixture::Encode(l);
}

std::string IPs() {
  geodata::router::GeoIPList l;
  l.entry.push_back({"cn", {MakeCIDR("192.0.2.0/24"), MakeCIDR("2001:db8::/32")}, false});
  return geodata::fixture::Encode(l);
}

std::string Country() {
  geodata::fixture::MmdbWriter w("GeoLite2-Country");
  w.Insert("192.0.2.0/24", geodata::fixture::CountryRecord("CN"));
  return w.Bytes();
}

std::string ASN() {
  geodata::fixture::MmdbWriter w("GeoLite2-ASN");
  w.Insert("192.0.2.0/24", geodata::fixture::GeoLite2ASN(64500, "Example Net"));
  return w.Bytes();
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(GeodataFixtures, IndependentReadersAgree) {
  if (!testing::HaveProgram("protoc")) GTEST_SKIP() << "protoc missing (package protobuf-compiler)";
  const std::string proto = std::string(VELTRANE_SOURCE_DIR) + "/core/component/geodata/router";
  auto decode = [&](const std::string& type, const std::string& bytes) {
    return testing::Run({"protoc", "--proto_path=" + proto, "--decode=vexel.component.geodata.router." + type,
                         "config.proto"},
                        std::chrono::seconds(30), bytes);
  };
  auto site = decode("GeoSiteList", Sites());
  ASSERT_EQ(site.status, 0) << site.err;
  EXPECT_NE(site.out.find("country_code: \"cn\""), std::string::npos) << site.out;
  EXPECT_NE(site.out.find("type: Full\n    value: \"www.example.org\"\n    attribute {\n      key: \"ads\"\n      "
                          "bool_value: true"),
            std::string::npos)
      << site.out;
  auto ip = decode("GeoIPList", IPs());
  ASSERT_EQ(ip.status, 0) << ip.err;
  EXPECT_NE(ip.out.find("ip: \"\\300\\000\\002\\000\"\n    prefix: 24"), std::string::npos) << ip.out;

  if (!testing::HaveProgram("mmdblookup")) GTEST_SKIP() << "mmdblookup missing (package mmdb-bin)";
  TempDir dir;
  dir.Write("asn.mmdb", ASN());
  auto r = testing::Run({"mmdblookup", "--file", dir.File("asn.mmdb"), "--ip", "192.0.2.9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("64500 <uint32>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"Example Net\" <utf8_string>"), std::string::npos) << r.out;
}

class EngineGeodata : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx)";
    server = std::make_unique<FileServer>();
    server->Put("GeoSite.dat", Sites());
    server->Put("GeoIP.dat", IPs());
    server->Put("Country.mmdb", Country());
    server->Put("ASN.mmdb", ASN());
    server->Put("page.html", "<html><body>maintenance</body></html>\n");
  }
  // Runs the engine's configuration test with these geox-url addresses and rules.
  testing::RunResult Test(const std::string& geosite, const std::string& mmdb, const std::string& extra,
                          std::vector<std::string> args = {}) {
    home.Write("config.yaml", "geox-url:\n  geosite: " + server->Url(geosite) + "\n  mmdb: " + server->Url(mmdb) +
                                  "\n  asn: " + server->Url("ASN.mmdb") + "\n  geoip: " + server->Url("GeoIP.dat") +
                                  "\n" + extra +
                                  "rules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - IP-ASN,64500,DIRECT\n"
                                  "  - MATCH,DIRECT\n");
    std::vector<std::string> argv{kEngine, "-t", "-d", home.Path(), "-f", home.File("config.yaml")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::Run(argv, std::chrono::seconds(60));
  }

  TempDir home;
  std::unique_ptr<FileServer> server;
};

TEST_F(EngineGeodata, MissingFilesAreFetchedOnceAndUsed) {
  auto r = Test("GeoSite.dat", "Country.mmdb", "");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("test is successful"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Can't find GeoSite.dat, start download"), std::string::npos);
  EXPECT_NE(r.out.find("Finished initial GeoSite rule cn => DIRECT, records: 2"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites());
  EXPECT_EQ(ReadAll(home.File("geoip.orbisdb")), Country());
  EXPECT_EQ(ReadAll(home.File("ASN.mmdb")), ASN());
  EXPECT_EQ(server->Requests("GeoSite.dat", 1), 1);

  // Present files are used as they are.
  r = Test("GeoSite.dat", "Country.mmdb", "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(server->Requests("GeoSite.dat", 1), 1);
  EXPECT_EQ(server->Requests("Country.mmdb", 1), 1);

  // Geodata mode takes the GeoIP list file instead of the MaxMind database.
  r = Test("GeoSite.dat", "Country.mmdb", "", {"-m"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Finished initial GeoIP rule cn => DIRECT, records: 2"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(home.File("GeoIP.dat")), IPs());
}

TEST_F(EngineGeodata, ErrorAnswersAreRefused) {
  auto r = Test("status/404", "Country.mmdb", "");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("can't download GeoSite.dat: unexpected status 404 Not Found"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(home.File("GeoSite.dat")));

  // An error page answered with success fails the test of the download and
  // leaves no file behind, also after removing an invalid one.
  r = Test("page.html", "Country.mmdb", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("can't download GeoSite.dat: downloaded file is invalid"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(home.File("GeoSite.dat")));
  EXPECT_FALSE(Exists(home.File("GeoSite.dat.tmp")));
  home.Write("GeoSite.dat", "stale junk");
  r = Test("page.html", "Country.mmdb", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("GeoSite.dat invalid, remove and download"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("can't download GeoSite.dat: downloaded file is invalid"), std::string::npos) << r.out;

  r = Test("GeoSite.dat", "page.html", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("can't download MMDB: downloaded file is invalid: not a MaxMind database"), std::string::npos)
      << r.out;
}

TEST_F(EngineGeodata, LoaderAndMatcherSettings) {
  for (const char* settings : {"geodata-loader: standard\ngeosite-matcher: mph\n",
                               "geodata-loader: memc\ngeosite-matcher: hybrid\n"}) {
    auto r = Test("GeoSite.dat", "Country.mmdb", settings);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Geosite Matcher implementation: mph"), std::string::npos) << r.out;
  }
  auto bad = Test("GeoSite.dat", "Country.mmdb", "geodata-loader: fancy\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("unable to locate GeoData loader fancy"), std::string::npos) << bad.out;
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites());
}

}  // namespace
}  // namespace veltrane
