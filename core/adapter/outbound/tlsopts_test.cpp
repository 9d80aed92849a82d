// The TLS-layer option records: each conversion's results and error texts
// as tables of cases, and the plugin records as decoded from YAML.
#include "core/adapter/outbound/tlsopts.h"

#include "core/common/base64/base64.h"
#include "core/common/yaml/value.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound {
namespace {

const std::string kKey = base64::Encode(std::string(32, '\x07'), base64::Alphabet::kURL, base64::Padding::kUnpadded);

TEST(TLSOptions, ECH) {
  ECHOptions off{.Enable = false, .Config = "%%%not base64"};
  auto none = off.Parse();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  ECHOptions bad{.Enable = true, .Config = "%%%"};
  EXPECT_EQ(bad.Parse().error().Message(), "base64 decode ech config string failed: illegal base64 data at input byte 0");

  ECHOptions fixed{.Enable = true, .Config = base64::Encode(std::string("\x00\x01\x02", 3))};
  auto f = fixed.Parse();
  ASSERT_TRUE(f.ok() && *f);
  ECHOptions lookup{.Enable = true};
  auto l = lookup.Parse();
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(*l && (*l)->GetEncryptedClientHelloConfigList);
}

TEST(TLSOptions, RealityKeysAndShortIDs) {
  struct Case {
    std::string key, sid;
    std::string err;
    std::array<uint8_t, 8> want{};
  };
  const std::string std_alphabet = base64::Encode(std::string(32, '\xfb'), base64::Alphabet::kStd,
                                                  base64::Padding::kUnpadded);  // has '+' and '/'
  const Case cases[] = {
      {kKey, "", "", {}},
      {kKey, "0102030405060708", "", {1, 2, 3, 4, 5, 6, 7, 8}},
      {kKey, "aB", "", {0xab}},
      {kKey, "01020304050607080", "invalid REALITY short ID"},
      {kKey, "010203040506070809", "invalid REALITY short id"},
      {kKey, "0g", "invalid REALITY short ID"},
      {kKey + "=", "", "invalid REALITY public key"},
      {std_alphabet, "", "invalid REALITY public key"},
      {base64::Encode(std::string(31, 'a'), base64::Alphabet::kURL, base64::Padding::kUnpadded), "",
       "invalid REALITY public key"},
      {base64::Encode(std::string(33, 'a'), base64::Alphabet::kURL, base64::Padding::kUnpadded), "",
       "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.sid);
    RealityOptions o{.PublicKey = c.key, .ShortID = c.sid, .SupportX25519MLKEM768 = true};
    auto r = o.Parse();
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_EQ(r.error().Message().find(c.key), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ShortID, c.want);
    EXPECT_EQ((*r)->PublicKey, (std::array<uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_TRUE((*r)->SupportX25519MLKEM768);
  }
  auto none = RealityOptions{}.Parse();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(TLSOptions, ShadowTLSRestlsAndJLS) {
  EXPECT_FALSE(*ShadowTLSOptions{}.Parse());
  EXPECT_EQ(ShadowTLSOptions{.Version = 4}.Parse().error().Message(), "shadow-tls: unknown protocol version: 4");
  auto v2 = ShadowTLSOptions{.Password = "p"}.Parse();
  ASSERT_TRUE(v2.ok() && *v2);
  EXPECT_EQ((*v2)->Version, 2);
  auto nopass = ShadowTLSOptions{.Version = 3}.Parse();
  ASSERT_TRUE(nopass.ok() && *nopass);
  EXPECT_EQ((*nopass)->Version, 3);

  EXPECT_FALSE(*RestlsOptions{}.Parse("h", ""));
  EXPECT_EQ(RestlsOptions{.RestlsScript = "300?100"}.Parse("h", "").error().Message(),
            "invalid version hint: should be either tls12 or tls13");
  auto r = RestlsOptions{.Password = "p", .VersionHint = "TLS13"}.Parse("srv.test", "chrome");
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->VersionHint, "tls13");
  EXPECT_EQ((*r)->ServerName, "srv.test");
  EXPECT_EQ((*r)->ClientFingerprint, "chrome");

  struct Case {
    JLSOptions o;
    std::string err;
    bool set;
  };
  const Case cases[] = {
      {{}, "", false},
      {{.Password = "p"}, "jls: username is required", false},
      {{.Username = "u"}, "jls: password is required", false},
      {{.Username = "u", .Password = "p"}, "", true},
  };
  for (const auto& c : cases) {
    auto j = c.o.Check();
    if (!c.err.empty()) {
      EXPECT_EQ(j.error().Message(), c.err);
    } else {
      ASSERT_TRUE(j.ok());
      EXPECT_EQ(j->has_value(), c.set);
    }
  }
}

TEST(TLSOptions, TLSMirrorBuild) {
  TLSMirrorOptions none;
  none.EmbeddedTrafficGenerator.Steps.push_back({.Name = "a"});
  EXPECT_EQ(none.Build(), nullptr);

  TLSMirrorOptions o;
  o.PrimaryKey = "key";
  o.ExplicitNonceCipherSuites = {0xc02b, 0x1301};
  o.DeferInstanceDerivedWriteTime = {5, 7};
  o.TransportLayerPadding.Enabled = true;
  o.SequenceWatermarkingEnabled = true;
  auto bare = o.Build();
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->ConnectionEnrolment);
  EXPECT_FALSE(bare->EmbeddedTrafficGenerator);
  o.ConnectionEnrolment = TLSMirrorConnectionEnrolment{"in", "out"};
  TLSMirrorTrafficStep step;
  step.Name = "s";
  step.Headers = {{"A", "1", {"x", "y"}}, {"B", "2", {}}};
  step.NextStep = {{3, 1}, {-1, 0}};
  step.WaitTime = {10, 20};
  o.EmbeddedTrafficGenerator.Steps = {step, {.Name = "t"}};
  auto c = o.Build();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ExplicitNonceCipherSuites, (std::vector<uint16_t>{0xc02b, 0x1301}));
  EXPECT_EQ(c->DeferInstanceDerivedWrite.BaseNanoseconds, 5u);
  EXPECT_EQ(c->DeferInstanceDerivedWrite.UniformRandomMultiplierNanoseconds, 7u);
  EXPECT_TRUE(c->TransportLayerPadding.Enabled && c->SequenceWatermarkingEnabled);
  ASSERT_TRUE(c->ConnectionEnrolment);
  EXPECT_EQ(c->ConnectionEnrolment->PrimaryEgressOutbound, "out");
  ASSERT_TRUE(c->EmbeddedTrafficGenerator);
  ASSERT_EQ(c->EmbeddedTrafficGenerator->Steps.size(), 2u);
  const auto& s = c->EmbeddedTrafficGenerator->Steps[0];
  ASSERT_EQ(s.Headers.size(), 2u);
  EXPECT_EQ(s.Headers[0].Values, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(s.NextStep.size(), 2u);
  EXPECT_EQ(s.NextStep[0].Weight, 3);
  EXPECT_EQ(s.NextStep[1].Weight, -1);
  EXPECT_EQ(s.WaitTime.UniformRandomMultiplierNanoseconds, 20u);
}

template <typename T>
Result<T> DecodePlugin(std::string_view yaml_text, T start = {}) {
  auto v = yaml::Parse(yaml_text);
  if (!v) return v.error();
  if (Error e = PluginOptionDecoder().Decode(*v, &start)) return e;
  return start;
}

TEST(TLSOptions, PluginRecords) {
  auto absent = DecodePlugin<ShadowTLSPluginOption>("host: a.test\npassword: p\n");
  ASSERT_TRUE(absent.ok()) << absent.error().Message();
  auto a = absent->Build("safari");
  EXPECT_EQ(a.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(a.Version, 2);
  EXPECT_EQ(a.ClientFingerprint, "safari");
  auto empty = DecodePlugin<ShadowTLSPluginOption>("host: a.test\nalpn: []\nversion: '3'\n");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->Build("").ALPN.empty());
  EXPECT_EQ(empty->Version, 3);
  EXPECT_FALSE(DecodePlugin<ShadowTLSPluginOption>("password: p\n").ok()) << "host is required";

  EXPECT_FALSE(DecodePlugin<RestlsPluginOption>("host: a\npassword: p\n").ok()) << "version-hint is required";
  auto rp = DecodePlugin<RestlsPluginOption>(
      "host: a.test\npassword: p\nversion-hint: tls12\nskip-cert-verify: true\nforce-tls12: true\n"
      "name-cert-verify: other.test\n");
  ASSERT_TRUE(rp.ok()) << rp.error().Message();
  auto rc = rp->Build("chrome");
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  EXPECT_TRUE((*rc)->TLS12Only);
  EXPECT_TRUE((*rc)->InsecureSkipVerify);
  ASSERT_TRUE((*rc)->VerifyConnection);
  EXPECT_EQ((*rc)->VerifyConnection(tls::ConnectionState{}).Message(), "tls: no peer certificates");
  // With a pin the pin check is installed, never the name check.
  RestlsPluginOption pinned = *rp;
  pinned.Fingerprint = std::string(64, 'a');
  auto pc = pinned.Build("");
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_NE((*pc)->VerifyConnection(tls::ConnectionState{}).Message(), "tls: no peer certificates");
  pinned.Fingerprint = "zz";
  EXPECT_FALSE(pinned.Build("").ok());

  auto jp = DecodePlugin<JLSPluginOption>("host: a.test\nusername: u\npassword: p\n");
  ASSERT_TRUE(jp.ok());
  auto jc = jp->Build("firefox");
  ASSERT_TRUE(jc.ok());
  // Absent stays absent: the JLS client offers "h2" and "http/1.1" then.
  EXPECT_FALSE((*jc)->ALPN.has_value());
  EXPECT_EQ((*jc)->ClientFingerprint, "firefox");
  JLSPluginOption nohost{.Host = "", .Username = "u", .Password = "p"};
  EXPECT_EQ(nohost.Build("").error().Message(), "jls: server name is required");
}

}  // namespace
}  // namespace veltrane::adapter::outbound
