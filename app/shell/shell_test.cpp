#include "app/shell/app.h"
#include "app/shell/xdg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace tamrix {
namespace {

EnvLookup Env(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StateRegistry, FirstRegistrationWins) {
  StateRegistry r;
  EXPECT_EQ(r.Get<int>(), nullptr);
  EXPECT_TRUE(r.Manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.Manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.Get<int>(), 1);
  EXPECT_TRUE(r.Manage(std::make_shared<std::string>("other type")));
}

TEST(XdgPathService, FoldersFromTheEnvironment) {
  XdgPathService set(Env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}), "/opt/t/bin/tamrix");
  EXPECT_EQ(*set.RoamingDataDir(), "/d");
  EXPECT_EQ(*set.LocalDataDir(), "/s");
  EXPECT_EQ(*set.ResourceDir(), "/opt/t/bin");
  // Unset or relative variables fall back to the home directory.
  XdgPathService unset(Env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}), "/tamrix");
  EXPECT_EQ(*unset.RoamingDataDir(), "/home/u/.local/share");
  EXPECT_EQ(*unset.LocalDataDir(), "/home/u/.local/state");
  EXPECT_EQ(*unset.ResourceDir(), "/");
  XdgPathService none(Env({}), "/x/y");
  EXPECT_FALSE(none.RoamingDataDir().ok());
  EXPECT_FALSE(none.RuntimeDir().ok());
}

TEST(XdgPathService, RuntimeDirMustBeOursAndADirectory) {
  char tmpl[] = "/tmp/tamrix-shell-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(*XdgPathService(Env({{"XDG_RUNTIME_DIR", dir}}), "/x").RuntimeDir(), dir);
  EXPECT_FALSE(XdgPathService(Env({{"XDG_RUNTIME_DIR", dir + "/missing"}}), "/x").RuntimeDir().ok());
  if (geteuid() == 0) {
    // A directory of another user is refused.
    ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
    auto r = XdgPathService(Env({{"XDG_RUNTIME_DIR", dir}}), "/x").RuntimeDir();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("owned by another user"), std::string::npos);
  }
  rmdir(dir.c_str());
}

TEST(XdgPathService, AReplacedProgramRestartsFromItsPath) {
  char tmpl[] = "/tmp/tamrix-exe-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string exe = dir + "/tamrix";
  EXPECT_EQ(ExecutableFromLink(exe + " (deleted)"), exe + " (deleted)");  // nothing there yet
  FILE* f = std::fopen(exe.c_str(), "w");
  std::fclose(f);
  ::chmod(exe.c_str(), 0755);
  EXPECT_EQ(ExecutableFromLink(exe + " (deleted)"), exe);
  EXPECT_EQ(ExecutableFromLink(exe), exe);
  ::unlink(exe.c_str());
  ::rmdir(dir.c_str());
}

TEST(AppDisplayName, ProductNameThenVariableThenDefault) {
  auto rt = std::make_shared<runtime::Runtime>(1, 1);
  AppContext ctx = DefaultAppContext();
  EXPECT_EQ(AppDisplayName(App(ctx, {}, rt, {})), "TAMRIX");
  ctx.product_name.clear();
  unsetenv("VELTRANE_APP_NAME");
  EXPECT_EQ(AppDisplayName(App(ctx, {}, rt, {})), "Veltrane");
  setenv("VELTRANE_APP_NAME", "", 1);
  EXPECT_EQ(AppDisplayName(App(ctx, {}, rt, {})), "");
  unsetenv("VELTRANE_APP_NAME");
}

TEST(XdgOpener, RunsTheProgramWithTheTargetAsOneArgument) {
  XdgOpener ok("true");
  EXPECT_TRUE(ok.Open("/some path; rm -rf x").ok());
  XdgOpener failing("false");
  auto r = failing.Open("/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "false ended with exit code: 1");
  XdgOpener missing("/nonexistent/opener");
  EXPECT_FALSE(missing.Open("/x").ok());
}

}  // namespace
}  // namespace tamrix
