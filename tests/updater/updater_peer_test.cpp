// The engine binary's updaters driven by curl through the control API:
// against a loopback nginx, the web UI filled at apply and replaced on
// request and the geodata files in use refreshed; against a loopback server
// that can hold a download, the engine replacing itself and starting the
// new file.
#include "core/component/geodata/fixture/fixture.h"
#include "core/component/updater/updater.h"
#include "core/constant/version.h"
#include "tests/geodata/file_server.h"
#include "tests/support/source_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  for (int i = 0; i < 600; ++i) {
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

// The engine program linked (or copied) into dir, as a test may move it.
std::string PlaceEngine(const TempDir& dir) {
  const std::string to = dir.File("veltrane-core");
  if (::link(VELTRANE_ENGINE_BINARY, to.c_str()) != 0) {
    std::filesystem::copy_file(VELTRANE_ENGINE_BINARY, to);
    ::chmod(to.c_str(), 0755);
  }
  return to;
}

// POST /upgrade through the engine: the new release is a small script that
// notes its process id and arguments and then runs the engine again from
// elsewhere, so the test sees the restart happen in place from the new
// file. Two requests at once: the second waits for the first (its package
// download is held until the engine says so), answers from what the first
// installed, and only then does the engine restart.
TEST(EngineUpgrade, ReplacesItselfAndRestartsFromTheNewFile) {
  for (const char* p : {"python3", "curl", "minisign", "cmp"}) {
    if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " missing (package minisign, curl)";
  }
  TempDir keys, www, bin, store, home;
  auto gen = testing::Run({"minisign", "-G", "-W", "-f", "-p", keys.File("k.pub"), "-s", keys.File("k.key")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string exe = PlaceEngine(bin);
  const std::string again = PlaceEngine(store);
  const std::string script = "#!/bin/sh\necho \"$$ $*\" >> " + home.File("started") + "\nexec " + again + " \"$@\"\n";
  const std::string version(constant::EngineVersion);
  const std::string package = "alpha-" + updater::CoreBaseName() + "-" + version + ".gz";
  auto pkg = testing::Run({"python3", "-c",
                           "import gzip, sys\nwith open(sys.argv[1], 'wb') as f:\n"
                           "  with gzip.GzipFile(filename=sys.argv[2], mode='wb', fileobj=f) as g:\n"
                           "    g.write(sys.stdin.buffer.read())",
                           www.File(package), updater::CoreBaseName()},
                          std::chrono::seconds(30), script);
  ASSERT_EQ(pkg.status, 0) << pkg.err;
  auto sig = testing::Run({"minisign", "-S", "-s", keys.File("k.key"), "-m", www.File(package)});
  ASSERT_EQ(sig.status, 0) << sig.err;
  www.Write("rel-version.txt", version + "\n");
  www.Write("alpha-version.txt", version + "\n");

  testing::Process server({"python3", (std::filesystem::path(testsupport::SourcePath(__FILE__)).parent_path() / "gated_server.py").string(), www.Path()});
  ASSERT_TRUE(WaitFor([&] { return server.Output().find('\n') != std::string::npos; })) << server.Errors();
  const std::string base = "http://127.0.0.1:" + server.Output().substr(0, server.Output().find('\n')) + "/";
  const uint16_t port = testing::FreePort();
  home.Write("config.yaml", "external-controller: 127.0.0.1:" + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  ::setenv("VELTRANE_UPDATER_RELEASE_BASE", (base + "rel-").c_str(), 1);
  ::setenv("VELTRANE_UPDATER_ALPHA_BASE", (base + "alpha-").c_str(), 1);
  ::setenv("VELTRANE_UPDATER_PUBLIC_KEY", ReadAll(keys.File("k.pub")).c_str(), 1);
  testing::Process engine({exe, "-d", home.Path()});
  for (const char* v : {"VELTRANE_UPDATER_RELEASE_BASE", "VELTRANE_UPDATER_ALPHA_BASE", "VELTRANE_UPDATER_PUBLIC_KEY"}) {
    ::unsetenv(v);
  }
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30))) << engine.Errors() << engine.Output();
  auto post = [&](const std::string& query) {
    return testing::Run({"curl", "-s", "-w", "\n%{http_code}", "-X", "POST",
                         "http://127.0.0.1:" + std::to_string(port) + "/upgrade" + query},
                        std::chrono::seconds(120));
  };
  const std::string latest = "{\"message\":\"update error: already using latest version " + version + "\"}\n\n500";
  EXPECT_EQ(post("").out, latest);

  testing::RunResult forced, plain;
  std::thread first([&] { forced = post("?channel=alpha&force=true"); });
  ASSERT_TRUE(WaitFor([&] { return engine.Output().find("updater: updating using url") != std::string::npos; }))
      << engine.Output();
  std::thread second([&] { plain = post("?channel=alpha"); });
  ASSERT_TRUE(WaitFor([&] { return engine.Output().find("updater: waiting for the update in progress") != std::string::npos; }))
      << engine.Output();
  www.Write("open", "");
  first.join();
  second.join();
  EXPECT_EQ(forced.out, "{\"status\":\"ok\"}\n\n200") << engine.Output();
  EXPECT_EQ(plain.out, latest) << engine.Output();

  // The new file runs in the engine's place (its process id, its
  // arguments), and the engine it starts answers again.
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(home.File("started")).empty(); })) << engine.Output();
  EXPECT_EQ(ReadAll(home.File("started")), std::to_string(engine.Pid()) + " -d " + home.Path() + "\n");
  EXPECT_EQ(ReadAll(exe), script);
  EXPECT_EQ(testing::Run({"cmp", "-s", VELTRANE_ENGINE_BINARY, bin.File("orbis-backup/veltrane-core")}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(bin.File("orbis-update")));
  EXPECT_TRUE(testing::WaitForPort(port, std::chrono::seconds(30))) << engine.Output();
  EXPECT_NE(engine.Output().find("restarting: "), std::string::npos) << engine.Output();
}

}  // namespace
}  // namespace veltrane
