#include "app/acl/acl.h"

#include <gtest/gtest.h>

#include <set>

namespace tamrix::acl {
namespace {

const Caller kMain{"main", "main", true};

TEST(Acl, AllowListHas108CommandsAnd109Grants) {
  EXPECT_EQ(AllowedCommands().size(), 108u);
  EXPECT_EQ(GrantCount(), 109u);
  std::set<std::string_view> plugins;
  for (auto k : AllowedCommands()) plugins.insert(k.substr(0, k.find('|')));
  EXPECT_EQ(plugins.size(), 13u);
}

TEST(Acl, GrantedAndRefusedPluginCommandsFromTheMainWindow) {
  struct Case {
    std::string_view cmd;
    bool allowed;
  } cases[] = {
      {"plugin:process|restart", true},
      {"plugin:process|exit", false},
      {"plugin:window|minimize", true},
      {"plugin:window|close", true},
      {"plugin:window|destroy", true},
      {"plugin:window|show", true},
      {"plugin:window|set_focus", true},
      {"plugin:window|set_fullscreen", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|maximize", false},
      {"plugin:window|hide", false},
      {"plugin:window|unmaximize", false},
      {"plugin:window|set_title", false},
      {"plugin:window|create", false},
      {"plugin:app|exit", false},
      {"plugin:app|version", true},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:autostart|enable", false},
      {"plugin:autostart|is_enabled", false},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:clipboard-manager|write_text", false},
      {"plugin:updater|download_and_install", true},
      // Exact, case-sensitive keys.
      {"plugin:Window|show", false},
      {"plugin:window|show ", false},
      {"plugin:", false},
  };
  for (const auto& c : cases) {
    auto d = Check(c.cmd, kMain);
    EXPECT_EQ(d.allowed, c.allowed) << c.cmd;
    if (!c.allowed) {
      EXPECT_EQ(d.error, "Command " + std::string(c.cmd) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(Check("plugin:window|is_fullscreen", kMain).grants, 2u);
  EXPECT_EQ(Check("plugin:window|show", kMain).grants, 1u);
}

TEST(Acl, OtherWindowsAndRemotePagesAreRefused) {
  EXPECT_FALSE(Check("plugin:window|show", Caller{"settings", "settings", true}).allowed);
  EXPECT_FALSE(Check("plugin:window|show", Caller{"", "", true}).allowed);
  // A web view of another label inside the main window passes.
  EXPECT_TRUE(Check("plugin:window|show", Caller{"main", "inner", true}).allowed);
  // Application commands: every one from a local page, none from a remote one.
  EXPECT_TRUE(Check("app_paths", kMain).allowed);
  EXPECT_TRUE(Check("no_such_command", Caller{"other", "other", true}).allowed);
  auto remote = Check("session_get", Caller{"main", "main", false});
  EXPECT_FALSE(remote.allowed);
  EXPECT_EQ(remote.error, "Command session_get not allowed by ACL");
  EXPECT_FALSE(Check("plugin:window|show", Caller{"main", "main", false}).allowed);
}

TEST(Acl, OpenerScope) {
  for (auto ok : {"mailto:a@b.c", "tel:+123", "http://x", "https://example.test/a?b#c"}) {
    EXPECT_TRUE(CheckOpenUrl(ok).ok()) << ok;
  }
  for (auto bad : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", "", "http:/x"}) {
    auto r = CheckOpenUrl(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(bad));
  }
}

TEST(Acl, GlobMatch) {
  EXPECT_TRUE(GlobMatch("main", "main"));
  EXPECT_FALSE(GlobMatch("main", "mainx"));
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_TRUE(GlobMatch("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(GlobMatch("a*b*c", "aXbYbZ"));
  // Many stars over a long text stay fast.
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

}  // namespace
}  // namespace tamrix::acl
