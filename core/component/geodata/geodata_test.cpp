#include "core/component/geodata/geodata.h"

#include "core/component/geodata/fixture/fixture.h"
#include "core/component/geodata/standard/standard.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace veltrane::geodata {
namespace {

using fixture::MakeCIDR;
using fixture::Dom;
using router::Domain;

// A loopback server for the files of its directory: /<name> answers the
// file, /status/<code> that status, and every request is counted in
// <dir>/hits.
constexpr const char* kServer = R"PY(
import http.server, os, sys
d = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(os.path.join(d, 'hits'), 'a') as f: f.write(self.path + '\n')
        if self.path.startswith('/status/'):
            self.send_response(int(self.path[8:])); self.send_header('Content-Length', '4'); self.end_headers()
            self.wfile.write(b'oops'); return
        p = os.path.join(d, 'files', self.path.lstrip('/'))
        if not os.path.isfile(p):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        body = open(p, 'rb').read()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

std::string Sites(bool withCN = true) {
  router::GeoSiteList l;
  if (withCN) {
    l.entry.push_back({"cn", {Dom(Domain::Domain_, "example.cn"), Dom(Domain::Full, "ads.example.cn", {"ads"}),
                              Dom(Domain::Plain, "tracker", {"ads", "Track"})}});
  }
  l.entry.push_back({"private", {Dom(Domain::Domain_, "lan")}});
  return fixture::Encode(l);
}

std::string IPs() {
  router::GeoIPList l;
  l.entry.push_back({"cn", {MakeCIDR("192.0.2.0/24")}, false});
  l.entry.push_back({"us", {MakeCIDR("198.51.100.0/24")}, false});
  return fixture::Encode(l);
}

std::string MmdbBytes(const std::string& type) {
  fixture::MmdbWriter w(type);
  w.Insert("192.0.2.0/24", type == "GeoLite2-ASN" ? fixture::GeoLite2ASN(64500, "Example") : fixture::CountryRecord("CN"));
  return w.Bytes();
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Geodata : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
    ResetState();
    SetLoader("memconservative");
    SetSiteMatcher("");
    SetGeodataMode(false);
  }
  void TearDown() override {
    ResetState();
    constant::SetHomeDir(old_);
  }
  // Starts the server with the given files and points every download there.
  void Serve(std::vector<std::pair<std::string, std::string>> files) {
    if (!testing::HaveProgram("python3")) GTEST_SKIP() << "python3 missing (package python3)";
    std::filesystem::create_directories(web.File("files"));
    for (auto& [n, c] : files) web.Write("files/" + n, c);
    web.Write("server.py", kServer);
    port_ = testing::FreePort();
    server_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"python3", web.File("server.py"), std::to_string(port_), web.Path()});
    ASSERT_TRUE(testing::WaitForPort(port_, std::chrono::seconds(20)));
    SetGeoSiteUrl(Url("geosite.dat"));
    SetGeoIpUrl(Url("geoip.dat"));
    SetMmdbUrl(Url("country.mmdb"));
    SetASNUrl(Url("asn.mmdb"));
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  int Hits(const std::string& path) {
    std::ifstream in(web.File("hits"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "/" + path;
    return n;
  }

  testing::TempDir home, web;

 private:
  std::string old_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::Process> server_;
};

TEST_F(Geodata, Settings) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  SetLoader("standard");
  EXPECT_EQ(LoaderName(), "standard");
  for (auto [in, want] : {std::pair{"mph", "mph"}, {"hybrid", "mph"}, {"", "succinct"}, {"MPH", "succinct"}}) {
    SetSiteMatcher(in);
    EXPECT_EQ(SiteMatcher(), want) << in;
  }
  EXPECT_EQ(GetGeoDataLoader("memc").error().Message(), "unable to locate GeoData loader memc");
  EXPECT_TRUE(GetGeoDataLoader("standard"));
  EXPECT_EQ(Verify("other.dat").Message(), "not support name");
  auto a = parseAttrs({" Ads ", "", "x"});
  EXPECT_EQ(a.String(), "ads,x");
}

TEST_F(Geodata, GeoSiteCodes) {
  home.Write("GeoSite.dat", Sites());
  auto sub = *log::Subscribe();
  struct Bad {
    const char* code;
    const char* want;
  } bad[] = {{"", "country code could not be empty"},
             {"!", "country code could not be empty"},
             {"@ads", "empty listname in rule: @ads"},
             {" @ads", "empty listname in rule:  @ads"}};
  for (const auto& b : bad) EXPECT_EQ(LoadGeoSiteMatcher(b.code).error().Message(), b.want) << b.code;
  auto missing = LoadGeoSiteMatcher("jp");
  EXPECT_EQ(missing.error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");

  auto lone = LoadGeoSiteMatcher("cn@");
  ASSERT_TRUE(lone);
  auto cn = LoadGeoSiteMatcher(" CN ");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_EQ(lone->get(), cn->get());
  EXPECT_EQ((*cn)->Count(), 3);
  EXPECT_TRUE((*cn)->ApplyDomain("a.example.cn"));
  EXPECT_TRUE((*cn)->ApplyDomain("mytracker.net"));

  auto ads = LoadGeoSiteMatcher("CN@ADS@track");
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)->Count(), 1);
  EXPECT_TRUE((*ads)->ApplyDomain("a.tracker.org"));
  EXPECT_FALSE((*ads)->ApplyDomain("ads.example.cn"));
  EXPECT_EQ(LoadGeoSiteMatcher("cn@track@ads ")->get(), LoadGeoSiteMatcher("cn@track@ads")->get());
  EXPECT_NE(LoadGeoSiteMatcher("cn@ads@track")->get(), LoadGeoSiteMatcher("cn@track@ads")->get());
  auto none = LoadGeoSiteMatcher("cn@nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0);

  auto notCn = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(notCn);
  EXPECT_FALSE((*notCn)->ApplyDomain("example.cn"));
  EXPECT_TRUE((*notCn)->ApplyDomain("example.org"));
  EXPECT_EQ((*notCn)->Count(), 3);

  std::vector<std::string> warnings;
  while (auto e = sub->TryPop()) {
    if (e->LogLevel == log::LogLevel::kWarning) warnings.push_back(e->Payload);
  }
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "empty attribute list: cn@"), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "attribute match no rule: geosite: cn@nothing"),
            warnings.end());
  log::UnSubscribe(sub);

  // The matcher kind applies to what is built afterwards.
  SetSiteMatcher("mph");
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(mph);
  EXPECT_TRUE((*mph)->ApplyDomain("MYTRACKER.net"));
  EXPECT_FALSE((*cn)->ApplyDomain("MYTRACKER.net"));
}

TEST_F(Geodata, GeoIPCodes) {
  home.Write("GeoIP.dat", IPs());
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoIPMatcher("!").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code  not found in GeoIP.dat");
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(*netip::IPAddr::Parse("192.0.2.9")));
  EXPECT_EQ(LoadGeoIPMatcher("cn")->get(), cn->get());
  auto notCn = LoadGeoIPMatcher("!cn");
  EXPECT_TRUE((*notCn)->Match(*netip::IPAddr::Parse("198.51.100.1")));
  EXPECT_EQ((*notCn)->Count(), 1);
  SetLoader("standard");
  ClearGeoIPCache();
  EXPECT_TRUE(LoadGeoIPMatcher("us"));
}

// A loader that counts its reads and takes its time, to show that
// concurrent requests share one load.
std::atomic<int> g_reads{0};
class SlowLoader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override { return Error::New("no"); }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view, std::string_view) override { return Error::New("no"); }
  Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t>, std::string_view) override { return Error::New("no"); }
  Result<std::vector<Domain>> LoadSiteByPath(std::string_view f, std::string_view l) override {
    ++g_reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return standard::New()->LoadSiteByPath(f, l);
  }
};

TEST_F(Geodata, ConcurrentRulesShareOneLoad) {
  home.Write("GeoSite.dat", Sites());
  RegisterLoader("slow", [] { return std::make_shared<SlowLoader>(); });
  SetLoader("slow");
  g_reads = 0;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { ok += LoadGeoSiteMatcher(i % 2 ? "cn" : "CN").ok(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(g_reads.load(), 1);
}

TEST_F(Geodata, MissingFilesAreDownloadedAndChecked) {
  Serve({{"geosite.dat", Sites()}, {"geoip.dat", IPs()}, {"country.mmdb", MmdbBytes("GeoLite2-Country")},
         {"asn.mmdb", MmdbBytes("GeoLite2-ASN")}});
  ASSERT_FALSE(InitGeoSite());
  EXPECT_TRUE(GeoSiteEnable());
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites());
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));
  ASSERT_FALSE(InitGeoSite());
  EXPECT_EQ(Hits("geosite.dat"), 1);

  ASSERT_FALSE(InitGeoIP());  // geodata mode off: the MaxMind database
  EXPECT_TRUE(Exists(home.File("geoip.orbisdb")));
  ASSERT_FALSE(InitASN());
  EXPECT_TRUE(Exists(home.File("ASN.mmdb")));

  SetGeodataMode(true);
  ASSERT_FALSE(InitGeoIP());
  EXPECT_EQ(ReadAll(home.File("GeoIP.dat")), IPs());
  EXPECT_TRUE(LoadGeoIPMatcher("cn"));
  EXPECT_FALSE(Exists(home.File("GeoIP.dat.tmp")));
}

TEST_F(Geodata, AnUnknownLoaderRemovesNothing) {
  home.Write("GeoSite.dat", Sites());
  SetLoader("fancy");
  EXPECT_EQ(InitGeoSite().Message(), "unable to locate GeoData loader fancy");
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites());
  SetLoader("memconservative");
  EXPECT_FALSE(InitGeoSite());
}

TEST_F(Geodata, InvalidFilesAreReplaced) {
  Serve({{"geosite.dat", Sites()}, {"country.mmdb", MmdbBytes("GeoLite2-Country")}});
  home.Write("geosite.DAT", Sites(false));  // found in any letter case, but without "cn"
  ASSERT_FALSE(InitGeoSite());
  EXPECT_EQ(ReadAll(home.File("geosite.DAT")), Sites());
  home.Write("Country.mmdb", "not a database");
  ASSERT_FALSE(InitGeoIP());
  EXPECT_EQ(ReadAll(home.File("Country.mmdb")), MmdbBytes("GeoLite2-Country"));
}

TEST_F(Geodata, BadDownloadsAreErrorsAndReplaceNothing) {
  Serve({{"page.html", "<html>maintenance</html>"}, {"geosite.dat", Sites()}});
  SetGeoSiteUrl(Url("status/404"));
  Error e = InitGeoSite();
  EXPECT_EQ(e.Message(), "can't download GeoSite.dat: unexpected status 404 Not Found");
  EXPECT_FALSE(Exists(home.File("GeoSite.dat")));

  // An error page served as success fails the check, for the first copy
  // and for the copy fetched after removing an invalid file.
  SetGeoSiteUrl(Url("page.html"));
  e = InitGeoSite();
  EXPECT_EQ(e.Message().rfind("can't download GeoSite.dat: downloaded file is invalid: ", 0), 0u) << e.Message();
  EXPECT_FALSE(Exists(home.File("GeoSite.dat")));
  home.Write("GeoSite.dat", Sites(false));
  e = InitGeoSite();
  EXPECT_EQ(e.Message().rfind("can't download GeoSite.dat: downloaded file is invalid: ", 0), 0u) << e.Message();
  EXPECT_FALSE(Exists(home.File("GeoSite.dat.tmp")));
  EXPECT_EQ(Hits("page.html"), 2);

  // A good file is never replaced by a failed download.
  home.Write("keep.dat", "good");
  EXPECT_TRUE(downloadToPath(Url("status/500"), home.File("keep.dat")));
  EXPECT_TRUE(downloadToPath(Url("page.html"), home.File("keep.dat"),
                             [](const std::string&) { return Error::New("bad"); }));
  EXPECT_TRUE(downloadToPath("http://127.0.0.1:1/x", home.File("keep.dat")));
  EXPECT_EQ(downloadToPath("https://geodata.example.invalid/x", home.File("keep.dat")).Message(),
            "lookup geodata.example.invalid: no such host");
  EXPECT_TRUE(downloadToPath(Url("geosite.dat"), ""));
  EXPECT_EQ(ReadAll(home.File("keep.dat")), "good");
  EXPECT_FALSE(Exists(home.File("keep.dat.tmp")));
  ASSERT_FALSE(downloadToPath(Url("geosite.dat"), home.File("keep.dat")));
  EXPECT_EQ(ReadAll(home.File("keep.dat")), Sites());

  SetMmdbUrl(Url("page.html"));
  EXPECT_EQ(InitGeoIP().Message(), "can't download MMDB: downloaded file is invalid: not a MaxMind database");
  SetASNUrl(Url("status/403"));
  EXPECT_EQ(InitASN().Message(), "can't download ASN.mmdb: unexpected status 403 Forbidden");
}

}  // namespace
}  // namespace veltrane::geodata
