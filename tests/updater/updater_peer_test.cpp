// The engine binary's updaters against a loopback nginx, driven by curl
// through the control API: the web UI filled at apply and replaced on
// request, and the geodata files in use refreshed.
#include "core/component/geodata/fixture/fixture.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane {
namespace {

using testing::FileServer;
using testing::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Zip(TempDir& dir, const std::string& name, const std::string& content) {
  auto r = testing::Run({"python3", "-c",
                         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr(sys.argv[2], "
                         "sys.argv[3])",
                         dir.File("ui.zip"), name, content});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadAll(dir.File("ui.zip"));
}

std::string Sites(const std::string& domain) {
  geodata::router::GeoSiteList l;
  l.entry.push_back({"cn", {geodata::fixture::Dom(geodata::router::Domain::Domain_, domain)}});
  return geodata::fixture::Encode(l);
}

bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(EngineUpdaters, UIAndGeodataThroughTheControlAPI) {
  if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx-light)";
  for (const char* p : {"python3", "curl"}) {
    if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  FileServer server;
  TempDir home, work;
  server.Put("ui.zip", Zip(work, "dist/index.html", "v1"));
  server.Put("GeoSite.dat", Sites("new.cn"));
  home.Write("GeoSite.dat", Sites("old.cn"));
  const uint16_t port = testing::FreePort();
  home.Write("config.yaml", "external-controller: 127.0.0.1:" + std::to_string(port) +
                                "\nexternal-ui: dash\nexternal-ui-url: " + server.Url("ui.zip") +
                                "\ngeox-url:\n  geosite: " + server.Url("GeoSite.dat") +
                                "\nrules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n");
  testing::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path()});
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30))) << engine.Errors() << engine.Output();
  ASSERT_TRUE(WaitFor([&] { return ReadAll(home.File("dash/index.html")) == "v1"; })) << engine.Output();

  auto post = [&](const std::string& path) {
    return testing::Run({"curl", "-s", "-w", "\n%{http_code}", "-X", "POST",
                         "http://127.0.0.1:" + std::to_string(port) + path});
  };
  server.Put("ui.zip", Zip(work, "index.html", "v2"));
  auto ui = post("/upgrade/ui");
  EXPECT_EQ(ui.out, "{\"status\":\"ok\"}\n\n200") << ui.err;
  EXPECT_EQ(ReadAll(home.File("dash/index.html")), "v2");

  server.Put("ui.zip", "<html>maintenance</html>");
  auto bad = post("/upgrade/ui");
  EXPECT_EQ(bad.out, "{\"message\":\"can't extract compressed file: unknown or unsupported file type\"}\n\n500");
  EXPECT_EQ(ReadAll(home.File("dash/index.html")), "v2");

  auto geo = post("/upgrade/geo");
  EXPECT_EQ(geo.out, "\n204") << engine.Output();
  EXPECT_EQ(ReadAll(home.File("GeoSite.dat")), Sites("new.cn"));
  EXPECT_EQ(server.Requests("GeoIP.dat") + server.Requests("Country.mmdb"), 0);
}

}  // namespace
}  // namespace veltrane
