// The Hysteria 2 server listener: every refusal of New, the masquerade
// file root's 404s, and the sockets of a two-address listen.
#include "core/listener/sing_hysteria2/hysteria2.h"

#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace veltrane::listener::sing_hysteria2 {
namespace {

class Hysteria2Listener : public ::testing::Test, protected testutil::TestWorkers {
 protected:
  config::Hysteria2Server Record() {
    config::Hysteria2Server c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", "pw"}};
    return c;
  }
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
};

TEST_F(Hysteria2Listener, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::Hysteria2Server&)> change;
    std::string want;
  } cases[] = {
      {"capital S", [](auto& c) { c.Obfs = "Salamander"; c.ObfsPassword = "x"; }, "unknown obfs type: Salamander"},
      {"no password", [](auto& c) { c.Obfs = "salamander"; }, "missing obfs password"},
      {"gecko range",
       [](auto& c) {
         c.Obfs = "gecko";
         c.ObfsPassword = "x";
         c.ObfsMinPacketSize = 1300;
         c.ObfsMaxPacketSize = 1200;
       },
       "gecko: invalid packet size range"},
      {"ftp", [](auto& c) { c.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {"no stun",
       [](auto& c) {
         c.RealmOpts.Enable = true;
         c.RealmOpts.ServerURL = "https://realm.example";
         c.RealmOpts.Token = "t";
         c.RealmOpts.RealmID = "r";
       },
       "create realm server: at least one STUN server is required"},
      {"ech", [](auto& c) { c.EchKey = "k"; }, "ECH is not supported over QUIC"},
  };
  for (const auto& c : cases) {
    auto cfg = Record();
    c.change(cfg);
    auto l = New(Exs(), nullptr, cfg, tunnel_);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Message(), c.want) << c.name;
  }
  // Gecko's sizes default to 512 and 1200; two addresses, two sockets.
  auto cfg = Record();
  cfg.Obfs = "gecko";
  cfg.ObfsPassword = "x";
  cfg.Listen = "127.0.0.1:0,127.0.0.2:0";
  auto l = New(Exs(), nullptr, cfg, tunnel_);
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1].String().rfind("127.0.0.2:", 0), 0u);
  EXPECT_FALSE((*l)->Close());
}

TEST(Hysteria2Masquerade, FileRootNeverLeadsOutside) {
  testing::TempDir outside, root;
  outside.Write("secret.txt", "no");
  root.Write("index.html", "yes");
  ASSERT_EQ(::mkdir(root.File("sub").c_str(), 0700), 0);
  root.Write("sub/page.txt", "deep");
  ASSERT_EQ(::symlink(outside.File("secret.txt").c_str(), root.File("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(root.File("index.html").c_str(), root.File("inside.txt").c_str()), 0);
  struct Case {
    std::string target;
    bool served;
  } cases[] = {
      {"/index.html", true},   {"/index.html?x=1", true}, {"/sub/page.txt", true},  {"/sub/../index.html", true},
      {"/inside.txt", true},   {"/link.txt", false},      {"/../" + outside.File("secret.txt"), false},
      {"/%2e%2e/x", false},    {"/sub", false},           {"/", false},            {"/missing", false},
      {"/%00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!MasqueradeFile(root.Path(), c.target).empty(), c.served) << c.target;
  }
}

}  // namespace
}  // namespace veltrane::listener::sing_hysteria2
