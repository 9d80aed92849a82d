#include "app/sysproxy/sysproxy.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::sysproxy {
namespace {

TEST(Target, ObjectOrArrayAndTheChecksBeforeAnyChange) {
  auto decode = [](const char* j) { return DecodeProxyTarget(*json::Read(j)); };
  auto t = decode(R"({"mode":"manual","host":"[::1]","port":0,"bypass":[],"other":1})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(ValidateTarget(*t).ok());
  auto a = decode(R"(["pac","",0,[],"http://127.0.0.1/p.pac"])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->pac_url, "http://127.0.0.1/p.pac");
  EXPECT_EQ(decode(R"({"mode":"auto","host":"h","port":1,"bypass":[]})").error(),
            "unknown variant `auto`, expected `manual` or `pac`");
  EXPECT_FALSE(decode(R"({"mode":"manual","host":"h","port":1})").ok());
  EXPECT_FALSE(decode(R"(["manual","h",1])").ok());
  EXPECT_FALSE(decode(R"({"mode":"manual","host":"h","port":70000,"bypass":[]})").ok());

  struct Case {
    ProxyTarget t;
    const char* error;
  } cases[] = {
      {{TargetMode::Manual, "", 1, {}, {}}, "system proxy: host must not be empty"},
      {{TargetMode::Manual, "a_b", 1, {}, {}}, "system proxy: invalid host: a_b"},
      {{TargetMode::Manual, "a b", 1, {}, {}}, "system proxy: invalid host: a b"},
      {{TargetMode::Manual, "prox\u00ffy.\u0662", 1, {}, {}}, nullptr},
      {{TargetMode::Pac, "", 0, {}, std::nullopt}, "system proxy: PAC URL must not be empty"},
      {{TargetMode::Pac, "", 0, {}, "http://x/a b"}, "system proxy: invalid PAC URL: http://x/a b"},
      {{TargetMode::Pac, "", 0, {}, "http://x/\u0085"}, "system proxy: invalid PAC URL: http://x/\u0085"},
  };
  for (const auto& c : cases) {
    auto r = ValidateTarget(c.t);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.t.host;
      EXPECT_EQ(r.error().Display(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.t.host;
    }
  }
}

TEST(Target, IgnoreHostsKeepOrderWithoutTheWindowsToken) {
  EXPECT_EQ(IgnoreHosts({" localhost ", "  ", "<local>", "10.0.0.0/8", "*.local"}),
            (std::vector<std::string>{"localhost", "10.0.0.0/8", "*.local"}));
}

TEST(Current, ReadsBackAsTheWindowsShape) {
  ProxySetting s{ProxySetting::Mode::Manual, "127.0.0.1", 7890, {"a", "b"}, ""};
  EXPECT_EQ(CurrentFrom(s).Json(),
            R"({"manual":{"enabled":true,"host":"127.0.0.1","port":7890,"bypass":"a;b"},"pac":{"enabled":false,"url":""}})");
}

}  // namespace
}  // namespace tamrix::sysproxy
