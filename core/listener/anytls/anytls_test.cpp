// The AnyTLS server: the checks of New, the header faults (nothing written
// back, nothing handed on), a header split into one-byte reads, and the
// user and in-name of a stream's target.
#include "core/listener/anytls/anytls.h"

#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/anytls/client.h"
#include "core/transport/anytls/padding.h"
#include "core/transport/anytls/session.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::listener::anytls {
namespace {

namespace at = transport::anytls;
using testing::RunCo;
using testing::ScriptedConn;

config::AnyTLSServer Insecure() {
  config::AnyTLSServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
  c.AllowInsecure = true;
  return c;
}

std::string Header(std::string_view password, size_t padding) {
  auto d = at::PasswordSha256(password);
  std::string h(d.begin(), d.end());
  h += char(padding >> 8);
  h += char(padding & 0xff);
  return h + std::string(padding, '\0');
}

std::string Frame(uint8_t cmd, uint32_t sid, std::string_view data) {
  std::vector<uint8_t> out;
  at::session::AppendFrame(out, cmd, sid, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return std::string(out.begin(), out.end());
}

TEST(AnyTLSNew, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::AnyTLSServer&)> change;
    std::string want;
  } cases[] = {
      {"no layer", [](auto& c) { c.AllowInsecure = false; },
       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
      {"client auth alone", [](auto& c) { c.ClientAuthType = "require-any"; }, "client-auth requires certificate"},
      {"two modes",
       [](auto& c) {
         c.ShadowTLS.Enable = true;
         c.JLSConfig.Enable = true;
       },
       "security modes are mutually exclusive: shadow-tls, jls"},
      {"scheme without stop", [](auto& c) { c.PaddingScheme = "0=30-30\n1=100-400"; },
       "incorrect padding scheme format"},
      {"stop not a number", [](auto& c) { c.PaddingScheme = "stop=x\n0=30-30"; }, "incorrect padding scheme format"},
  };
  for (const auto& c : cases) {
    auto cfg = Insecure();
    c.change(cfg);
    auto s = NewServer(cfg, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
  auto cfg = Insecure();
  cfg.PaddingScheme = "stop=1\n0=10-20";
  EXPECT_TRUE(NewServer(cfg, std::make_shared<testutil::DirectTunnel>()));
}

TEST(AnyTLSHeader, FaultsGetNothingBack) {
  const std::string good = Header("pw-a", 3);
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"short digest", good.substr(0, 20)},
      {"no padding length", good.substr(0, 33)},
      {"short padding", good.substr(0, 35)},
      {"wrong digest", Header("not-a-user", 0) + Frame(at::session::cmdSYN, 1, "")},
  };
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto server = NewServer(Insecure(), tunnel);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    asio::io_context io;
    auto conn = ScriptedConn::Make(io.get_executor(), c.input);
    RunCo(io, HandleConn(*server, conn));
    EXPECT_TRUE(conn->Closed()) << c.name;
    EXPECT_EQ(conn->Written(), "") << c.name;
  }
  EXPECT_TRUE(tunnel->TCP().empty());
}

// A header that arrives one byte per read is still read whole; the
// stream's target reaches the tunnel with the user, the in-name and the
// type.
TEST(AnyTLSHeader, SplitHeaderThenStreamCarriesUser) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  auto server = NewServer(Insecure(), tunnel);
  ASSERT_TRUE(server);
  const auto md5 = at::NewPaddingFactory({reinterpret_cast<const uint8_t*>(at::kDefaultPaddingScheme.data()),
                                          at::kDefaultPaddingScheme.size()})
                       ->Md5;
  const std::string head = Header("pw-b", 5);
  const std::string input = head + Frame(at::session::cmdSettings, 0, "v=2\nclient=test\npadding-md5=" + md5) +
                            Frame(at::session::cmdSYN, 1, "") +
                            Frame(at::session::cmdPSH, 1, std::string("\x03\x07" "example\x01\xbb", 11));
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks.assign(head.size(), 1);
  opt.end = {};
  auto conn = ScriptedConn::Make(io.get_executor(), input, opt);
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, HandleConn(*server, conn), asio::detached);
  std::thread t([&] { io.run(); });
  auto got = tunnel->TCP(1);
  conn->Close();
  work.reset();
  t.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Host, "example");
  EXPECT_EQ(got[0].DstPort, 443);
  EXPECT_EQ(got[0].InUser, "bob");
  EXPECT_EQ(got[0].InName, "DEFAULT-ANYTLS");
  EXPECT_EQ(got[0].Type, constant::Type::kAnyTLS);
}

}  // namespace
}  // namespace veltrane::listener::anytls
