#include "core/component/updater/updater.h"

#include "core/constant/version.h"
#include "core/testing/process.h"
#include "tests/geodata/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::updater {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Releases on a loopback nginx: "rel-" and "alpha-" are the two channels'
// bases; packages are gzip files made by Python and signed by minisign.
class CoreUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileServer::Available()) GTEST_SKIP() << "nginx missing (package nginx-light)";
    for (const char* p : {"python3", "minisign"}) {
      if (!testing::HaveProgram(p)) GTEST_SKIP() << p << " missing";
    }
    server = std::make_unique<FileServer>();
    for (const char* k : {"good", "other"}) {
      auto r = testing::Run({"minisign", "-G", "-W", "-f", "-p", keys.File(std::string(k) + ".pub"), "-s",
                             keys.File(std::string(k) + ".key")});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ::setenv("VELTRANE_UPDATER_RELEASE_BASE", server->Url("rel-").c_str(), 1);
    ::setenv("VELTRANE_UPDATER_ALPHA_BASE", server->Url("alpha-").c_str(), 1);
    ::setenv("VELTRANE_UPDATER_PUBLIC_KEY", ReadAll(keys.File("good.pub")).c_str(), 1);
    exe = bin.File("veltrane-core");
    bin.Write("veltrane-core", "#!/bin/sh\necho old\n");
    ::chmod(exe.c_str(), 0750);
  }
  void TearDown() override {
    for (const char* v : {"VELTRANE_UPDATER_RELEASE_BASE", "VELTRANE_UPDATER_ALPHA_BASE", "VELTRANE_UPDATER_PUBLIC_KEY"}) {
      ::unsetenv(v);
    }
  }
  // Publishes version with a package holding content under the header name.
  void Publish(const std::string& base, const std::string& version, const std::string& content,
               const std::string& key = "good", std::string headerName = "") {
    if (headerName.empty()) headerName = CoreBaseName();
    const std::string pkg = base + CoreBaseName() + "-" + version + ".gz";
    auto r = testing::Run({"python3", "-c",
                           "import gzip, sys\nf = open(sys.argv[1], 'wb')\n"
                           "g = gzip.GzipFile(filename=sys.argv[2], mode='wb', fileobj=f)\n"
                           "g.write(sys.stdin.buffer.read()); g.close(); f.close()",
                           work.File("pkg.gz"), headerName},
                          std::chrono::seconds(30), content);
    ASSERT_EQ(r.status, 0) << r.err;
    Sign(pkg, ReadAll(work.File("pkg.gz")), key);
    server->Put(base + "version.txt", version + "\n");
  }
  void Sign(const std::string& name, const std::string& bytes, const std::string& key = "good") {
    work.Write("pkg", bytes);
    auto s = testing::Run({"minisign", "-S", "-s", keys.File(key + ".key"), "-m", work.File("pkg"), "-x",
                           work.File("pkg.minisig")});
    ASSERT_EQ(s.status, 0) << s.err;
    server->Put(name, bytes);
    server->Put(name + ".minisig", ReadAll(work.File("pkg.minisig")));
  }
  std::string Pkg(const std::string& base, const std::string& version) {
    return base + CoreBaseName() + "-" + version + ".gz";
  }

  std::unique_ptr<FileServer> server;
  TempDir keys, work, bin;
  std::string exe;
};

TEST_F(CoreUpdate, ReplacesTheProgramAndKeepsTheOldOne) {
  Publish("rel-", "v9.9.9", "#!/bin/sh\necho new\n");
  ASSERT_FALSE(UpdateCore(exe, "", false));
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadAll(bin.File("orbis-backup/veltrane-core")), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(bin.File("orbis-update")));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(testing::Run({exe}).out, "new\n");

  // The alpha channel has a base of its own; a second run follows the first.
  Publish("alpha-", "alpha-2", "#!/bin/sh\necho alpha\n");
  ASSERT_FALSE(UpdateCore(exe, "ALPHA", false));
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho alpha\n");
  EXPECT_EQ(ReadAll(bin.File("orbis-backup/veltrane-core")), "#!/bin/sh\necho new\n");
}

TEST_F(CoreUpdate, TheSameVersionNeedsForce) {
  const std::string v(constant::EngineVersion);
  Publish("rel-", v, "#!/bin/sh\necho same\n");
  Error e = UpdateCore(exe, "release", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "update error: already using latest version " + v);
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho old\n");
  ASSERT_FALSE(UpdateCore(exe, "release", true));
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho same\n");
}

// The second of two updates at once waits for the first and finds the
// version it installed current: the old program stays the backup.
TEST_F(CoreUpdate, TwoAtOnceRunOneAfterTheOther) {
  Publish("rel-", "v9.9.9", "#!/bin/sh\necho new\n");
  Error results[2];
  std::thread a([&] { results[0] = UpdateCore(exe, "", false); });
  std::thread b([&] { results[1] = UpdateCore(exe, "", false); });
  a.join();
  b.join();
  ASSERT_NE(!results[0], !results[1]) << results[0].Message() << " / " << results[1].Message();
  EXPECT_EQ((results[0] ? results[0] : results[1]).Message(), "update error: already using latest version v9.9.9");
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadAll(bin.File("orbis-backup/veltrane-core")), "#!/bin/sh\necho old\n");
  EXPECT_EQ(server->Requests(Pkg("rel-", "v9.9.9"), 1), 1);
}

TEST_F(CoreUpdate, FailuresLeaveTheRunningProgram) {
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no version file", [&] {}, "get latest version: unexpected status: 404 Not Found"},
      {"empty version", [&] { server->Put("rel-version.txt", "\n\n"); }, "get latest version: the version file is empty"},
      {"no package", [&] { server->Put("rel-version.txt", "v2\n"); },
       "downloading: http request failed: unexpected status: 404 Not Found"},
      {"another key", [&] { Publish("rel-", "v3", "x", "other"); }, "verifying: minisign: signed by another key"},
      {"changed package",
       [&] {
         Publish("rel-", "v4", "x");
         server->Put(Pkg("rel-", "v4"), ReadAll(work.File("pkg.gz")) + "junk");
       },
       "verifying: minisign: signature verification failed"},
      {"no signature",
       [&] {
         Publish("rel-", "v5", "x");
         server->Put(Pkg("rel-", "v5") + ".minisig", "");
       },
       "verifying: minisign signature: malformed file"},
      {"damaged archive",
       [&] {
         server->Put("rel-version.txt", "v6\n");
         Sign(Pkg("rel-", "v6"), "\x1f\x8b\x08\x00garbage");
       },
       "unpacking: .gz unpack failed: "},
      {"climbing name", [&] { Publish("rel-", "v7", "x", "good", ".."); },
       "unpacking: .gz unpack failed: invalid file name in the gzip header: .."},
      {"another program name", [&] { Publish("rel-", "v9", "x", "good", "other-program"); },
       "replacing: os.Open("},
      {"too large",
       [&] {
         server->Put("rel-version.txt", "v8\n");
         server->Put(Pkg("rel-", "v8"), std::string(33554432, 'x'));
       },
       "downloading: attempted to read more than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    c.publish();
    Error e = UpdateCore(exe, "", false);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << c.what << ": " << e.Message();
    EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho old\n") << c.what;
    EXPECT_FALSE(fs::exists(bin.File("orbis-update"))) << c.what;
    EXPECT_FALSE(fs::exists(bin.File("orbis-backup/veltrane-core"))) << c.what;
  }
}

// Packages by name: a ".zip" package gives its first entry, a ".gz" one its
// content; archives made by Python's zipfile and gzip.
TEST(CoreUnpack, PackagesByExtension) {
  TempDir work;
  auto make = [&](const std::string& name, const std::string& script) {
    auto r = testing::Run({"python3", "-c", "import sys, zipfile, gzip\np = sys.argv[1]\n" + script, work.File(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadAll(work.File(name));
  };
  struct Case {
    const char* package;
    const char* script;
    const char* written;  // the file name written, or empty
    const char* error;
  };
  const Case cases[] = {
      {"a.zip",
       "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.writestr('inner/dir/prog.exe', 'new program')\n  z.writestr('second', 'not used')\n",
       "prog.exe", ""},
      {"b.zip", "with zipfile.ZipFile(p, 'w') as z:\n  z.writestr('bin/', '')\n  z.writestr('bin/prog', 'x')\n", "",
       ".zip unpack failed: the target file is a directory"},
      {"c.zip", "zipfile.ZipFile(p, 'w').close()\n", "", ".zip unpack failed: no files in the zip archive"},
      {"d.zip", "open(p, 'wb').write(b'<html>not found</html>')\n", "", ".zip unpack failed: zip.OpenReader(): "},
      {"prog.gz", "g = gzip.GzipFile(filename='', mode='wb', fileobj=open(p, 'wb'))\ng.write(b'new program')\ng.close()\n",
       "prog", ""},
      {"e.tar", "open(p, 'wb').write(b'x')\n", "", "unknown package extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string data = make(c.package, c.script);
    TempDir dir;
    auto r = unpack(dir.Path(), work.File(c.package), 0750, data);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, dir.File(c.written));
    EXPECT_EQ(ReadAll(*r), "new program");
    struct stat st {};
    ASSERT_EQ(::stat(r->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
}

}  // namespace
}  // namespace veltrane::updater
