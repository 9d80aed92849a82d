#include "core/constant/path.h"

#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

namespace veltrane::constant {
namespace {

namespace fs = std::filesystem;

// PathSettings made from a fixed environment.
std::unique_ptr<PathSettings> Make(std::map<std::string, std::string> env, std::string cwd = "/work/cwd") {
  auto lookup = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return std::make_unique<PathSettings>(lookup, std::move(cwd));
}

TEST(PathHelpers, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},          {"//a//b/", "/a/b"},  {"a/./b", "a/b"},
      {"a/b/..", "a"},    {"a/bc/../d", "a/d"}, {"ab/..", "."},   {"../a/..", ".."},    {"/../a", "/a"},
      {"../../x", "../../x"}, {"a/../../b", "../b"}, {"/a/b/../../..", "/"}, {"a\\b/../c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/home/u", ".config", "kelvan"}), "/home/u/.config/kelvan");
  EXPECT_EQ(JoinPath({"", "kelvan"}), "kelvan");
  EXPECT_EQ(JoinPath({"/h", "../x"}), "/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathHelpers, RelAndLocal) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path
    bool local;
  } cases[] = {
      {"/h/kelvan", "/h/kelvan", ".", true},
      {"/h/kelvan", "/h/kelvan/a/b", "a/b", true},
      {"/h/kelvan", "/h/kelvan-old/x", "../kelvan-old/x", false},
      {"/h/kelvan", "/h", "..", false},
      {"/h/kelvan", "/etc/passwd", "../../etc/passwd", false},
      {"/", "/etc", "etc", true},
      {"rel", "/abs", nullptr, false},
      {"/abs", "rel", nullptr, false},
      {"a", "a/b", "b", true},
      {".", "x", "x", true},
      {"..", "x", nullptr, false},
  };
  for (const auto& c : cases) {
    auto rel = RelPath(c.base, c.target);
    if (!c.want) {
      EXPECT_FALSE(rel.has_value()) << c.base << " -> " << c.target;
      continue;
    }
    ASSERT_TRUE(rel.has_value()) << c.base << " -> " << c.target;
    EXPECT_EQ(*rel, c.want) << c.base << " -> " << c.target;
    EXPECT_EQ(IsLocalPath(*rel), c.local) << *rel;
  }
  for (const char* p : {"", "/a", "..", "../a", "a/../.."}) EXPECT_FALSE(IsLocalPath(p)) << p;
  for (const char* p : {".", "a", "a/..", "..a", "a/../b", "NUL"}) EXPECT_TRUE(IsLocalPath(p)) << p;
}

TEST(PathHelpers, SplitSafePaths) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitSafePaths(""), V{});
  EXPECT_EQ(SplitSafePaths("/data:   :\"/my:dir\""), (V{"/data", "/my:dir"}));
  EXPECT_EQ(SplitSafePaths(" /a :/b::"), (V{"/a", "/b"}));
  EXPECT_EQ(SplitSafePaths("/x\"y\"z"), (V{"/xyz"}));
  EXPECT_EQ(SplitSafePaths("\"/open:quote"), (V{"/open:quote"}));
}

TEST(PathHelpers, BoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolTrue(t)) << t;
  for (const char* f : {"", "0", "yes", "on", "tRUE", "TRUE ", "y"}) EXPECT_FALSE(ParseBoolTrue(f)) << f;
}

TEST(PathSettings, StartupDefaults) {
  testing::TempDir user;
  // The home directory does not exist yet: without XDG_CONFIG_HOME it stays.
  EXPECT_EQ(Make({{"HOME", user.Path()}})->HomeDir(), user.Path() + "/.config/kelvan");
  // With XDG_CONFIG_HOME set (even empty) that decides instead.
  EXPECT_EQ(Make({{"HOME", user.Path()}, {"XDG_CONFIG_HOME", "/xdg/cfg/"}})->HomeDir(), "/xdg/cfg/kelvan");
  EXPECT_EQ(Make({{"HOME", user.Path()}, {"XDG_CONFIG_HOME", ""}})->HomeDir(), "kelvan");

  // Once it exists, XDG_CONFIG_HOME is not consulted.
  fs::create_directories(user.Path() + "/.config/kelvan");
  EXPECT_EQ(Make({{"HOME", user.Path()}, {"XDG_CONFIG_HOME", "/xdg"}})->HomeDir(), user.Path() + "/.config/kelvan");

  // Without a home directory, the current directory stands in.
  EXPECT_EQ(Make({}, "/srv/run")->HomeDir(), "/srv/run/.config/kelvan");
  EXPECT_EQ(Make({{"HOME", ""}}, "/srv/run")->HomeDir(), "/srv/run/.config/kelvan");

  auto p = Make({{"HOME", user.Path()}});
  EXPECT_EQ(p->Config(), "config.yaml");
  EXPECT_FALSE(p->AllowUnsafePath());
  EXPECT_EQ(p->SafePaths(), std::vector<std::string>{user.Path() + "/.config/kelvan"});
  p->SetHomeDir("/new/home");
  p->SetConfig("/new/home/c.yaml");
  EXPECT_EQ(p->HomeDir(), "/new/home");
  EXPECT_EQ(p->Config(), "/new/home/c.yaml");
}

TEST(PathSettings, ResolveAndLocations) {
  auto p = Make({});
  p->SetHomeDir("/home/u/.config/kelvan");
  EXPECT_EQ(p->Resolve("/a//b/../c"), "/a//b/../c") << "absolute paths come back unchanged";
  EXPECT_EQ(p->Resolve("providers/./x.yaml"), "/home/u/.config/kelvan/providers/x.yaml");
  EXPECT_EQ(p->Resolve("../kelvan-old"), "/home/u/.config/kelvan-old");
  EXPECT_EQ(p->Resolve(""), "/home/u/.config/kelvan");
  EXPECT_EQ(p->Cache(), "/home/u/.config/kelvan/cache.db");
  EXPECT_EQ(p->GetAssetLocation("ui"), "/home/u/.config/kelvan/ui");
  // MD5("abc") in lowercase hexadecimal.
  EXPECT_EQ(p->GetPathByHash("proxies", "abc"), "/home/u/.config/kelvan/proxies/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(p->GetPathByHash("rules", ""), "/home/u/.config/kelvan/rules/d41d8cd98f00b204e9800998ecf8427e");
}

TEST(PathSettings, SafePathRule) {
  auto p = Make({{"SAFE_PATHS", "/data:  :\"/my:dir\":rel"}});
  p->SetHomeDir("/home/u/.config/kelvan");
  ASSERT_EQ(p->SafePaths(), (std::vector<std::string>{"/home/u/.config/kelvan", "/data", "/my:dir", "rel"}));
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {
      {"config.yaml", true},
      {"/home/u/.config/kelvan", true},
      {"/home/u/.config/kelvan/", true},
      {"/home/u/.config/kelvan/providers/a.yaml", true},
      {"sub/../x", true},
      {"sub/../../kelvan/x", true},  // lexically back inside
      {"..", false},
      {"../kelvan-old/x", false},
      {"/home/u/.config/kelvan-old/x", false},  // a sibling sharing the name's start
      {"../../../../etc/passwd", false},
      {"/etc/passwd", false},
      {"/home/u/.config/KELVAN/x", false},  // names are case-sensitive here
      {"/data", true},
      {"/data/geo/GeoIP.dat", true},
      {"/data/../etc/passwd", false},
      {"/my:dir/f", true},
      {"/my", false},
      {"/rel/x", false},  // a relative root never admits an absolute path
      {"NUL", true},      // no reserved device names on this platform
  };
  for (const auto& c : cases) EXPECT_EQ(p->IsSafePath(c.path), c.safe) << c.path;
}

TEST(PathSettings, SkipSafePathCheck) {
  for (const char* v : {"TRUE", "1", "t"}) {
    auto p = Make({{"SKIP_SAFE_PATH_CHECK", v}});
    EXPECT_TRUE(p->AllowUnsafePath()) << v;
    EXPECT_TRUE(p->IsSafePath("/etc/shadow")) << v;
  }
  for (const char* v : {"yes", "on", ""}) {
    auto p = Make({{"SKIP_SAFE_PATH_CHECK", v}});
    EXPECT_FALSE(p->IsSafePath("/etc/shadow")) << v;
  }
}

TEST(PathSettings, ErrNotSafePathText) {
  auto p = Make({{"SAFE_PATHS", "/data"}});
  p->SetHomeDir("/home/u/.config/kelvan");
  NotSafePathError e = p->ErrNotSafePath("/etc/x");
  EXPECT_EQ(e.Path, "/etc/x");
  EXPECT_EQ(e.SafePaths, (std::vector<std::string>{"/home/u/.config/kelvan", "/data"}));
  const std::string want =
      "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [/home/u/.config/kelvan /data]";
  EXPECT_EQ(e.Message(), want);
  Error err = e.ToError();
  EXPECT_EQ(err.Message(), want);
  EXPECT_TRUE(err.Is(ErrNotSafePathKind));
  EXPECT_TRUE(Error::Wrap("load provider", err).Is(ErrNotSafePathKind));
  EXPECT_FALSE(Error::New("other").Is(ErrNotSafePathKind));
}

class GeodataLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    p = Make({});
    p->SetHomeDir(home.Path());
  }
  void Touch(const std::string& name) { home.Write(name, "x"); }
  std::string At(const std::string& name) const { return home.Path() + "/" + name; }

  testing::TempDir home;
  std::unique_ptr<PathSettings> p;
};

TEST_F(GeodataLookup, DefaultsWithoutFiles) {
  EXPECT_EQ(p->MMDB(), At("geoip.orbisdb"));
  EXPECT_EQ(p->ASN(), At("ASN.mmdb"));
  EXPECT_EQ(p->BundleMRS(), At("BundleMRS.7z"));
  EXPECT_EQ(p->GeoIP(), At("GeoIP.dat"));
  EXPECT_EQ(p->GeoSite(), At("GeoSite.dat"));
  EXPECT_EQ(p->GeoIPFileName(), "GeoIP.dat");
  EXPECT_EQ(p->GeoSiteFileName(), "GeoSite.dat");
  EXPECT_EQ(p->ASNFileName(), "ASN.mmdb");
  EXPECT_EQ(p->BundleFileName(), "BundleMRS.7z");
}

TEST_F(GeodataLookup, UnlistableHomeGivesEmpty) {
  p->SetHomeDir(home.Path() + "/missing");
  EXPECT_EQ(p->MMDB(), "");
  EXPECT_EQ(p->ASN(), "");
  EXPECT_EQ(p->BundleMRS(), "");
  EXPECT_EQ(p->GeoIP(), "");
  EXPECT_EQ(p->GeoSite(), "");
}

TEST_F(GeodataLookup, FindsNamesInAnyCaseInByteOrder) {
  Touch("geoip.orbisdb");
  Touch("Country.mmdb");
  EXPECT_EQ(p->MMDB(), At("Country.mmdb")) << "'C' sorts before 'g'";
  EXPECT_EQ(p->GeoIPFileName(), "Country.mmdb");

  // A directory with the right name is skipped; the file in other case wins.
  fs::create_directory(At("GeoIP.dat"));
  Touch("geoip.DAT");
  EXPECT_EQ(p->GeoIP(), At("geoip.DAT"));
  EXPECT_EQ(p->GeoIPFileName(), "geoip.DAT") << "MMDB and GeoIP share the setting; the last finder decides";

  Touch("GEOSITE.dat");
  EXPECT_EQ(p->GeoSite(), At("GEOSITE.dat"));
  EXPECT_EQ(p->GeoSiteFileName(), "GEOSITE.dat");
  Touch("bundlemrs.7Z");
  EXPECT_EQ(p->BundleMRS(), At("bundlemrs.7Z"));
  EXPECT_EQ(p->BundleFileName(), "bundlemrs.7Z");
}

TEST_F(GeodataLookup, RemembersTheLastNameFound) {
  Touch("asn.MMDB");
  EXPECT_EQ(p->ASN(), At("asn.MMDB"));
  fs::remove(At("asn.MMDB"));
  EXPECT_EQ(p->ASN(), At("asn.MMDB")) << "the default is the name found last";
  EXPECT_EQ(p->ASNFileName(), "asn.MMDB");
}

// Lookups update the file names while loaders read them; every read sees one
// whole name.
TEST_F(GeodataLookup, ConcurrentLookupsAndReads) {
  Touch("GeoIP.dat");
  Touch("country.MMDB");
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          (t == 0 ? p->GeoIP() : p->MMDB());
        } else {
          std::string n = p->GeoIPFileName();
          if (n != "GeoIP.dat" && n != "country.MMDB") bad = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
}

TEST(PathGlobal, SetHomeDirAndConfigReachTheProcessRecord) {
  const std::string old_home = Path().HomeDir();
  const std::string old_config = Path().Config();
  SetHomeDir("/opt/engine");
  SetConfig("/opt/engine/config.yaml");
  EXPECT_EQ(Path().HomeDir(), "/opt/engine");
  EXPECT_EQ(Path().Config(), "/opt/engine/config.yaml");
  EXPECT_TRUE(Path().IsSafePath("/opt/engine/x") || Path().AllowUnsafePath());
  SetHomeDir(old_home);
  SetConfig(old_config);
}

}  // namespace
}  // namespace veltrane::constant
