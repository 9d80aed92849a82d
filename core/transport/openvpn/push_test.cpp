#include "core/transport/openvpn/push.h"

#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Msgs(std::initializer_list<std::string_view> ms, std::string_view rest = {}) {
  std::vector<uint8_t> out;
  for (auto m : ms) {
    out.insert(out.end(), m.begin(), m.end());
    out.push_back(0);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

TEST(OpenVPNPush, SplitsAtNULs) {
  auto s = splitControlMessages(Msgs({"A", "", "PUSH_REPLY,x"}, "PART"));
  EXPECT_EQ(s.messages, (std::vector<std::string>{"A", "", "PUSH_REPLY,x"}));
  EXPECT_EQ(s.rest, Bytes("PART"));
  auto e = splitControlMessages({});
  EXPECT_TRUE(e.messages.empty());
  EXPECT_TRUE(e.rest.empty());
}

TEST(OpenVPNPush, ParsesOptions) {
  auto r = parsePushReplyInner(
      "PUSH_REPLY,route 10.0.0.0 255.0.0.0 vpn_gateway 5,route 10.1.0.0 255.0.255.0,route-ipv6 fd00:1::/64,"
      "route-ipv6 nonsense,ifconfig 10.8.0.2 255.255.255.0,ifconfig-ipv6 fd00::2/64 fd00::1,dhcp-option DNS 10.8.0.1,"
      "dhcp-option DNS6 fd00::1,dhcp-option DOMAIN example,dhcp-option DNS bogus,redirect-gateway def1,block-ipv6,"
      "cipher AES-256-GCM,data-ciphers AES-256-GCM: AES-128-GCM ::,peer-id 0,auth-token tok,"
      "auth-token-user dXNlcg,topology subnet,,ping 10");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->routes, (std::vector<netip::Prefix>{P("10.0.0.0/8"), P("fd00:1::/64")}));
  EXPECT_EQ(r->prefixes, (std::vector<netip::Prefix>{P("10.8.0.2/24"), P("fd00::2/64")}));
  EXPECT_EQ(r->dns, (std::vector<netip::IPAddr>{*netip::IPAddr::Parse("10.8.0.1")}));
  EXPECT_TRUE(r->redirect);
  EXPECT_TRUE(r->blockIPv6);
  EXPECT_EQ(r->cipher, "AES-256-GCM");
  EXPECT_EQ(r->dataCiphers, (std::vector<std::string>{"AES-256-GCM"}));
  EXPECT_EQ(r->peerID, 0u);
  EXPECT_EQ(r->authTokenPass, "tok");
  EXPECT_EQ(r->authTokenUser, "user");
  EXPECT_TRUE(r->hasPushReply);

  auto ptp = parsePushReplyInner(std::string("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5") + '\0' + '\0');
  ASSERT_TRUE(ptp);
  EXPECT_EQ(ptp->prefixes, (std::vector<netip::Prefix>{P("10.8.0.6/32")}));
  EXPECT_EQ(ptp->raw, "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5");
  auto padded = parsePushReplyInner("PUSH_REPLY,auth-token-user dXNlcg==");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->authTokenUser, "user");
  auto none = parsePushReplyInner("PUSH_REPLY");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->peerID, 0xFFFFFFu);
}

TEST(OpenVPNPush, RefusesBadReplies) {
  const std::pair<const char*, const char*> cases[] = {
      {"PUSH_REPLY,peer-id 16777216", "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,peer-id x", "parse pushed peer-id \"x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"PUSH_REPLY,push-continuation 3", "invalid push-continuation \"3\""},
      {"PUSH_REPLY,push-continuation -1", "invalid push-continuation \"-1\""},
      {"PUSH_REPLY,push-continuation", "invalid push-continuation"},
      {"PUSH_REPLY,push-continuation 1 2", "invalid push-continuation"},
      {"PUSH_REPLY,ifconfig fd00::2 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig 10.8.0.300 255.255.255.0",
       "parse pushed ipv4 address \"10.8.0.300\": ParseAddr(\"10.8.0.300\"): unable to parse IP"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2", "parse pushed ipv6 address \"fd00::2\": netip.ParsePrefix(\"fd00::2\"): invalid prefix"},
      {"PUSH_REPLY,auth-token-user !!", "decode auth-token-user: illegal base64 data at input byte 0"},
      {"INFO,x", "unexpected openvpn push message \"INFO,x\""},
  };
  for (auto [in, want] : cases) {
    auto r = parsePushReplyInner(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
  EXPECT_EQ(parseIPv4Route("10.0.0.0", "255.0.255.0").error().Message(), "invalid route mask \"255.0.255.0\"");
}

TEST(OpenVPNPush, MaskSizes) {
  const std::tuple<const char*, int, bool> cases[] = {
      {"0.0.0.0", 0, true}, {"255.255.255.255", 32, true}, {"255.255.254.0", 23, true}, {"255.0.255.0", 16, false}};
  for (auto [m, bits, contiguous] : cases) {
    auto s = ipv4MaskSize(*netip::IPAddr::Parse(m));
    EXPECT_EQ(s.bits, bits) << m;
    EXPECT_EQ(s.contiguous, contiguous) << m;
  }
}

TEST(OpenVPNPush, ContinuedPartsMerge) {
  auto first = Msgs({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,dhcp-option DNS 10.8.0.1,data-ciphers AES-256-GCM,"
                     "cipher AES-256-GCM,peer-id 3,push-continuation 2"});
  auto t = takePushReply(first);
  ASSERT_TRUE(t.reply);
  EXPECT_FALSE(t.complete);
  auto second = Msgs({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,route 10.2.0.0 255.255.0.0,dhcp-option DNS 10.8.0.1,"
                      "data-ciphers AES-128-GCM:AES-256-GCM,ifconfig 10.8.0.2 255.255.255.0,push-continuation 1"},
                     "PUSH_REP");
  auto t2 = takePushReply(second);
  ASSERT_TRUE(t2.reply);
  EXPECT_TRUE(t2.complete);
  EXPECT_EQ(t2.rest, Bytes("PUSH_REP"));
  auto m = mergePushReply(t.reply, t2.reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routes, (std::vector<netip::Prefix>{P("10.1.0.0/16"), P("10.2.0.0/16")}));
  EXPECT_EQ(m->dns.size(), 1u);
  EXPECT_EQ(m->dataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM"}));
  EXPECT_EQ(m->cipher, "AES-256-GCM");
  EXPECT_EQ(m->peerID, 3u);
  EXPECT_EQ(m->pushContinuation, 1);
  EXPECT_EQ(m->prefixes, (std::vector<netip::Prefix>{P("10.8.0.2/24")}));

  // Both parts in one buffer: complete after the second.
  auto both = Msgs({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2", "INFO,hello",
                    "PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 1"});
  auto t3 = takePushReply(both);
  ASSERT_TRUE(t3.reply);
  EXPECT_TRUE(t3.complete);
  EXPECT_EQ(t3.reply->routes.size(), 2u);
  // A message without its NUL waits in the rest.
  auto unfinished = takePushReply(Bytes("PUSH_REPLY,route 10.1.0.0 255.255.0.0"));
  EXPECT_FALSE(unfinished.reply);
  EXPECT_FALSE(unfinished.complete);
  EXPECT_EQ(unfinished.rest, Bytes("PUSH_REPLY,route 10.1.0.0 255.255.0.0"));
}

TEST(OpenVPNPush, AuthPending) {
  using std::chrono::seconds;
  const std::pair<const char*, seconds> cases[] = {
      {"AUTH_PENDING", seconds(60)},
      {"AUTH_PENDING,timeout 5000", seconds(1800)},
      {"AUTH_PENDING,timeout 99999999999999999999", seconds(1800)},
      {"AUTH_PENDING,timeout abc", seconds(60)},
      {"AUTH_PENDING,timeout 0", seconds(0)},
      {"AUTH_PENDING,timeout 30,timeout 90", seconds(90)},
      {"AUTH_PENDING,timeout 30 extra", seconds(60)},
  };
  for (auto [in, want] : cases) {
    auto r = parseAuthPendingTimeout(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->authPendingTimeout, want) << in;
    EXPECT_TRUE(r->hasAuthPending);
    EXPECT_FALSE(r->hasPushReply);
  }
  EXPECT_EQ(parseAuthPendingTimeout("PUSH_REPLY").error().Message(), "not an auth pending message");

  auto zero = parseAuthPendingTimeout("AUTH_PENDING,timeout 0");
  auto anchor = std::chrono::steady_clock::now() - std::chrono::hours(1);
  anchorAuthPendingDeadline(&*zero, anchor);
  EXPECT_EQ(zero->authPendingUntil, anchor);
  anchorAuthPendingDeadline(&*zero, anchor + seconds(5));  // fixed once
  EXPECT_EQ(zero->authPendingUntil, anchor);

  // A pending notice merged under a push reply keeps the reply's
  // continuation state and brings its timeout.
  auto t = takePushReply(Msgs({"PUSH_REPLY,push-continuation 2", "AUTH_PENDING,timeout 120"}));
  ASSERT_TRUE(t.reply);
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(t.reply->pushContinuation, 2);
  EXPECT_EQ(t.reply->authPendingTimeout, seconds(120));
  auto only = takePushReply(Msgs({"AUTH_PENDING,timeout 10"}));
  ASSERT_TRUE(only.reply);
  EXPECT_FALSE(only.complete);
}

TEST(OpenVPNPush, AuthenticationAndTerminationErrors) {
  auto failed = Msgs({"AUTH_FAILED,bad password\x1b[2J\n", "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0"});
  Error e = controlMessageError(failed);
  EXPECT_TRUE(e.Is(errAuthFailed()));
  EXPECT_EQ(e.Message(), "openvpn authentication failed: AUTH_FAILED,bad password\\x1b[2J");
  auto t = takePushReply(failed);
  EXPECT_FALSE(t.reply);
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(authFailedError({}), errAuthFailed());

  Error halt = controlMessageError(Msgs({"INFO,x", "HALT,client-kill"}));
  EXPECT_TRUE(halt.Is(errControlTerminated()));
  EXPECT_FALSE(halt.Is(errAuthFailed()));
  EXPECT_EQ(halt.Message(), "openvpn server terminated the control session: HALT,client-kill");
  EXPECT_TRUE(controlMessageError(Msgs({"RESTART"})).Is(errControlTerminated()));
  EXPECT_TRUE(controlMessageError(Msgs({"EXIT"})).Is(errControlTerminated()));
  EXPECT_EQ(controlMessageError(Msgs({"PUSH_REPLY,peer-id -1"})).Message(),
            "invalid openvpn push reply: parse pushed peer-id \"-1\": strconv.ParseUint: parsing \"-1\": value out of range");
  EXPECT_FALSE(controlMessageError(Msgs({"PUSH_REPLY,route bogus 255.0.0.0"}, "HALT")));
}

TEST(OpenVPNPush, ControlBufferLimit) {
  std::vector<uint8_t> buf(kControlBufferLimit - 1);
  std::vector<uint8_t> one(1), two(2);
  EXPECT_EQ(appendTLSControl(buf, two).Message(), "openvpn TLS control buffer exceeds 1048576 bytes");
  EXPECT_EQ(buf.size(), kControlBufferLimit - 1);
  EXPECT_FALSE(appendTLSControl(buf, one));
  EXPECT_EQ(buf.size(), kControlBufferLimit);
}

}  // namespace
}  // namespace veltrane::transport::openvpn
