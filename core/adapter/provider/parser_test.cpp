#include "core/adapter/provider/parser.h"

#include "core/log/log.h"
#include "core/testing/log_capture.h"

#include "core/component/age/age.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider {
namespace {

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

struct Opts {
  // Each with {}: g++ 12 warns of a designated initializer that skips a member without one.
  std::string filter{}, excludeFilter{}, excludeType{}, dialerProxy{};
};

Result<std::vector<constant::ProxyPtr>> ParseWith(const Opts& o, std::string_view content,
                                                  override::overrideSchema ov = {}) {
  auto p = NewProxiesParser("pd", nullptr, o.filter, o.excludeFilter, o.excludeType, o.dialerProxy, std::move(ov), "");
  if (!p) return p.error();
  return (*p)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

constexpr std::string_view kList = R"(
proxies:
  - {name: JP-1, type: direct}
  - {name: HK-1, type: direct}
  - {name: HK-2, type: reject}
  - {name: HK-1, type: reject}
  - {type: direct}
  - {name: V-1, type: vmess}
other: 1
)";

TEST(ProxiesParser, Selection) {
  struct Case {
    Opts opts;
    std::vector<std::string> want;  // empty: the load fails on the vmess record
  };
  const Case cases[] = {
      {{}, {}},
      {{.filter = "HK`JP"}, {"HK-1", "HK-2", "JP-1"}},
      {{.filter = "HK`K-1"}, {"HK-1", "HK-2"}},  // HK-1 matches both, taken once
      {{.excludeFilter = "2", .excludeType = "VMESS|Reject"}, {"JP-1", "HK-1"}},
      {{.excludeType = "vmess"}, {"JP-1", "HK-1", "HK-2"}},
  };
  for (const auto& c : cases) {
    auto r = ParseWith(c.opts, std::string(kList));
    if (c.want.empty()) {
      // The vmess record is selected and not registered here: the whole load fails.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "proxy [V-1] (vmess) error: unsupport proxy type: vmess");
      continue;
    }
    ASSERT_TRUE(r) << c.opts.filter << ": " << r.error().Message();
    EXPECT_EQ(Names(*r), c.want) << c.opts.filter << "/" << c.opts.excludeType;
  }
}

TEST(ProxiesParser, FilterOrderAndProviderName) {
  auto r = ParseWith({.filter = "HK`JP"}, std::string(kList));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"HK-1", "HK-2", "JP-1"}));
  EXPECT_EQ((*r)[0]->ProxyInfo().ProviderName, "pd");
}

TEST(ProxiesParser, Errors) {
  struct Case {
    Opts opts;
    std::string content;
    std::string want;  // prefix of the message
  };
  const Case cases[] = {
      {{.filter = "("}, "proxies: []", "invalid filter regex: "},
      {{.excludeFilter = "a`("}, "proxies: []", "invalid excludeFilter regex: "},
      {{}, "a: 1", "file must have a `proxies` field"},
      {{}, "proxies:", "file must have a `proxies` field"},
      {{}, "proxies: []", "file doesn't have any proxy"},
      {{.filter = "zz"}, std::string(kList), "doesn't match any proxy, please check your filter"},
      {{.excludeFilter = "``"}, std::string(kList), "file doesn't have any proxy"},
      {{}, "-----BEGIN AGE ENCRYPTED FILE-----\nxx\n", "decrypt config error: "},
  };
  for (const auto& c : cases) {
    auto r = ParseWith(c.opts, c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.want << " got: " << r.error().Message();
  }
  // Neither YAML mapping nor share links: both texts, comma-joined.
  auto r = ParseWith({}, "just some words");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(", "), std::string::npos) << r.error().Message();
}

// Share links the conversion drops are logged as warnings, never with their
// credentials.
TEST(ProxiesParser, DroppedShareLinksAreLoggedAsWarnings) {
  veltrane::testing::LogLines logs;
  const std::string secret = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto r = ParseWith({}, "vless://" + secret + "@a.com?type=tcp#N\n");
  ASSERT_FALSE(r);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Text();
  EXPECT_EQ(logs.Text().find(secret), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Lines()[0].find("error:url.Port() is empty line:vless://a.com?type=tcp#N"), std::string::npos)
      << logs.Lines()[0];
  EXPECT_NE(logs.Lines()[0].find("warning"), std::string::npos) << logs.Lines()[0];
}

// Encrypted content opens with the provider's own key; a key that does not
// parse is refused when the parser is made, without showing it.
TEST(ProxiesParser, AgeEncryptedContent) {
  auto kp = age::GenX25519KeyPair();
  ASSERT_TRUE(kp);
  auto enc = age::EncryptBytes(std::string(kList), {kp->Public});
  ASSERT_TRUE(enc);
  auto parse = [&](const std::string& key) -> Result<std::vector<constant::ProxyPtr>> {
    auto p = NewProxiesParser("pd", nullptr, "HK", "", "", "", {}, key);
    if (!p) return p.error();
    return (*p)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc->data()), enc->size()));
  };
  auto r = parse(kp->Secret);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"HK-1", "HK-2"}));

  auto other = age::GenX25519KeyPair();
  r = parse(other->Secret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decrypt config error: no identity matched any of the recipients");
  const std::string broken = kp->Secret.substr(0, 40);
  r = parse(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid age-secret-key: malformed secret key at line 1");
}

TEST(ProxiesParser, DialerProxyAndOverride) {
  override::overrideSchema ov;
  ov.AdditionalPrefix = "x-";
  auto r = ParseWith({.filter = "HK-1", .excludeType = "vmess", .dialerProxy = "up"}, std::string(kList), ov);
  ASSERT_TRUE(r) << r.error().Message();
  // The name is tested before the override renames it.
  EXPECT_EQ(Names(*r), std::vector<std::string>{"x-HK-1"});
}

TEST(SubscriptionInfo, Header) {
  EXPECT_EQ(NewSubscriptionInfo("Upload=10; Download = 20;total=30.9;expire=abc;foo=1"),
            (SubscriptionInfo{10, 20, 30, 0}));
  EXPECT_EQ(NewSubscriptionInfo("nothing here"), SubscriptionInfo{});
  EXPECT_EQ(NewSubscriptionInfo("upload=1;upload=x;upload=3"), (SubscriptionInfo{3, 0, 0, 0}));
  EXPECT_EQ(*parseValue("-7"), -7);
  EXPECT_EQ(*parseValue("-7.9"), -7);
  EXPECT_EQ(parseValue("1e").error().Message(), "failed to parse value '1e'");
}

}  // namespace
}  // namespace veltrane::adapter::provider
