#include "core/component/updater/updater.h"

#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/geodata.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/process.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace veltrane::updater {
namespace {

using geodata::fixture::MakeCIDR;
using testing::FileServer;
using testing::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string IPs(const std::string& code, const std::string& prefix) {
  geodata::router::GeoIPList l;
  l.entry.push_back({code, {MakeCIDR(prefix)}, false});
  return geodata::fixture::Encode(l);
}

std::string Sites(const std::string& domain) {
  geodata::router::GeoSiteList l;
  l.entry.push_back({"cn", {geodata::fixture::Dom(geodata::router::Domain::Domain_, domain)}});
  return geodata::fixture::Encode(l);
}

std::string Country(const std::string& prefix) {
  geodata::fixture::MmdbWriter w("GeoLite2-Country");
  w.Insert(prefix, geodata::fixture::CountryRecord("CN"));
  return w.Bytes();
}

int64_t MTime(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

void Age(const std::string& p, int64_t seconds) {
  struct timeval tv[2] = {};
  tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - seconds;
  ::utimes(p.c_str(), tv);
}

class GeoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx-light)";
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
    geodata::ResetState();
    geodata::SetLoader("standard");
    server = std::make_unique<FileServer>();
    geodata::SetGeoIpUrl(server->Url("GeoIP.dat"));
    geodata::SetGeoSiteUrl(server->Url("GeoSite.dat"));
    geodata::SetMmdbUrl(server->Url("Country.mmdb"));
    geodata::SetASNUrl(server->Url("ASN.mmdb"));
  }
  void TearDown() override {
    geodata::SetGeodataMode(false);
    geodata::ResetState();
    constant::SetHomeDir(old_);
  }
  // Local files in use, so the marks can be set without downloads.
  void InUse(bool geodataMode) {
    home.Write("GeoIP.dat", IPs("cn", "192.0.2.0/24"));
    home.Write("GeoSite.dat", Sites("old.cn"));
    std::ofstream(constant::Path().MMDB(), std::ios::binary) << Country("192.0.2.0/24");
    geodata::SetGeodataMode(geodataMode);
    ASSERT_FALSE(geodata::InitGeoIP());
    ASSERT_FALSE(geodata::InitGeoSite());
  }

  TempDir home;
  std::unique_ptr<FileServer> server;

 private:
  std::string old_;
};

// First in the file: the marks only ever turn on.
TEST_F(GeoUpdate, NothingInUseFetchesNothing) {
  if (geodata::GeoIpEnable() || geodata::GeoSiteEnable() || geodata::ASNEnable()) GTEST_SKIP() << "marks already set";
  veltrane::testing::LogRecords logs;
  EXPECT_FALSE(UpdateGeoDatabases());
  EXPECT_TRUE(logs.Saw("[GEO] Start updating GEO database"));
  EXPECT_TRUE(logs.Saw("[GEO] Updating GEO database"));
  EXPECT_EQ(server->Requests("GeoIP.dat") + server->Requests("Country.mmdb") + server->Requests("GeoSite.dat"), 0);
}

TEST_F(GeoUpdate, RefreshesTheDatabasesInUsePerMode) {
  InUse(true);
  server->Put("GeoIP.dat", IPs("cn", "198.51.100.0/24"));
  server->Put("GeoSite.dat", Sites("new.cn"));
  server->Put("Country.mmdb", Country("198.51.100.0/24"));
  const std::string oldMmdb = ReadAll(constant::Path().MMDB());
  ASSERT_FALSE(UpdateGeoDatabases());
  EXPECT_EQ(ReadAll(home.File("GeoIP.dat")), IPs("cn", "198.51.100.0/24"));
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites("new.cn"));
  EXPECT_EQ(ReadAll(constant::Path().MMDB()), oldMmdb);
  EXPECT_EQ(server->Requests("Country.mmdb"), 0);
  auto m = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->ApplyDomain("a.new.cn"));

  geodata::SetGeodataMode(false);
  ASSERT_FALSE(UpdateGeoDatabases());
  EXPECT_EQ(ReadAll(constant::Path().MMDB()), Country("198.51.100.0/24"));
  EXPECT_EQ(server->Requests("GeoIP.dat", 1), 1);
  EXPECT_EQ(server->Requests("ASN.mmdb", geodata::ASNEnable() ? 1 : 0), geodata::ASNEnable() ? 1 : 0);
}

TEST_F(GeoUpdate, IdenticalBodyKeepsTheFileUntouched) {
  InUse(true);
  Age(home.File("GeoIP.dat"), 7200);
  Age(home.File("GeoSite.dat"), 7200);
  const int64_t before = MTime(home.File("GeoIP.dat"));
  server->Put("GeoIP.dat", ReadAll(home.File("GeoIP.dat")));
  server->Put("GeoSite.dat", ReadAll(home.File("GeoSite.dat")));
  ASSERT_FALSE(UpdateGeoDatabases());
  EXPECT_EQ(server->Requests("GeoIP.dat", 1), 1);
  EXPECT_EQ(MTime(home.File("GeoIP.dat")), before);
}

TEST_F(GeoUpdate, BadDownloadsKeepTheOldFile) {
  InUse(true);
  const std::string oldIP = ReadAll(home.File("GeoIP.dat"));
  const std::string oldMmdb = ReadAll(constant::Path().MMDB());
  server->Put("GeoSite.dat", Sites("old.cn"));
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::function<Error()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"list without cn", [&] { server->Put("GeoIP.dat", IPs("us", "198.51.100.0/24")); }, UpdateGeoIp,
       "invalid GeoIP database file: "},
      {"empty body", [&] { server->Put("GeoIP.dat", ""); }, UpdateGeoIp,
       "can't download GeoIP database file: no data"},
      {"missing file", [&] { geodata::SetGeoIpUrl(server->Url("status/404")); },
       UpdateGeoIp, "can't download GeoIP database file: 404"},
      {"not a MaxMind database", [&] { server->Put("Country.mmdb", "<html>maintenance</html>"); }, UpdateMMDB,
       "invalid MMDB database file: "},
  };
  for (const auto& c : cases) {
    c.serve();
    Error e = c.run();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << c.what << ": " << e.Message();
    EXPECT_EQ(ReadAll(home.File("GeoIP.dat")), oldIP) << c.what;
    EXPECT_EQ(ReadAll(constant::Path().MMDB()), oldMmdb) << c.what;
  }
  // The route's entry point logs and returns the first failure.
  veltrane::testing::LogRecords logs;
  EXPECT_TRUE(UpdateGeoDatabases());
  EXPECT_TRUE(logs.Saw("[GEO] update GEO database error: can't download GeoIP database file: 404"));
}

TEST_F(GeoUpdate, ASecondRunMeanwhileIsRefused) {
  InUse(true);
  // A listener that never answers holds the first run until it closes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  geodata::SetGeoIpUrl("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/GeoIP.dat");
  veltrane::testing::LogRecords logs;
  auto first = std::async(std::launch::async, [] { return UpdateGeoDatabases(); });
  ASSERT_TRUE(logs.Saw("[GEO] Updating GEO database"));
  Error second = UpdateGeoDatabases();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Message(), "GEO database is updating, skip");
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  EXPECT_TRUE(first.get());
}

TEST_F(GeoUpdate, PeriodicTask) {
  veltrane::testing::LogRecords logs;
  SetGeoUpdateInterval(0);
  RegisterGeoUpdater();
  EXPECT_TRUE(logs.Saw("[GEO] Invalid update interval: 0"));

  SetGeoUpdateInterval(1);
  RegisterGeoUpdater();  // no file yet
  EXPECT_TRUE(logs.Saw("[GEO] Get GEO database update time error: stat "));

  InUse(true);
  // The first file in the order GeoIP, MMDB, ASN, GeoSite decides.
  Age(home.File("GeoIP.dat"), 7200);
  server->Put("GeoIP.dat", IPs("cn", "203.0.113.0/24"));
  server->Put("GeoSite.dat", Sites("old.cn"));
  RegisterGeoUpdater();
  EXPECT_TRUE(logs.Saw("[GEO] last update time "));
  EXPECT_TRUE(logs.Saw("[GEO] Database has not been updated for 1h0m0s, update now"));
  for (int i = 0; i < 200 && ReadAll(home.File("GeoIP.dat")) != IPs("cn", "203.0.113.0/24"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadAll(home.File("GeoIP.dat")), IPs("cn", "203.0.113.0/24"));
  // Let the catch-up run end before the home directory goes.
  for (int i = 0; i < 100 && UpdateGeoDatabases(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace veltrane::updater
