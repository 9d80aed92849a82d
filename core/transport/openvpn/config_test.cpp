#include "core/transport/openvpn/config.h"


#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

const char* kPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

ClientConfig Good() {
  ClientConfig c;
  c.RemoteHost = " vpn.example ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "alice";
  return c;
}

TEST(OpenVPNConfig, PrepareNormalises) {
  ClientConfig c = Good();
  c.Proto = "TCP4-Client";
  c.Dev = " TUN ";
  c.Cipher = "aes-cbc";
  c.Auth = "sha-1";
  c.CompLZO = "Adaptive";
  ASSERT_FALSE(Prepare(&c));
  EXPECT_EQ(c.RemoteHost, "vpn.example");
  EXPECT_EQ(c.Proto, "tcp");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_EQ(c.Cipher, "AES-128-CBC");
  EXPECT_EQ(c.Auth, "SHA1");
  EXPECT_EQ(c.CompLZO, "yes");
  ClientConfig d = Good();
  ASSERT_FALSE(Prepare(&d));
  EXPECT_EQ(d.Proto, "udp");
  EXPECT_EQ(d.Dev, "tun");
  EXPECT_EQ(d.Cipher, "AES-128-GCM");
  EXPECT_EQ(d.Auth, "SHA256");
  EXPECT_EQ(Prepare(nullptr).Message(), "nil openvpn client config");
}

TEST(OpenVPNConfig, ChecksInOrder) {
  using Mut = void (*)(ClientConfig&);
  struct Case {
    Mut mut;
    const char* want;
  };
  const Case cases[] = {
      {[](ClientConfig& c) { c.RemoteHost = " "; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.RemotePort = 70000; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.RemotePort = 65536; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) {
         c.RemotePort = 0;
         c.Dev = "tap";
       },
       "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.Dev = "TAP"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {[](ClientConfig& c) { c.Proto = "UDP6"; }, "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.Proto = "tcp6"; }, "unsupported openvpn proto \"tcp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.Cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {[](ClientConfig& c) { c.Auth = "sha224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {[](ClientConfig& c) { c.KeyDirection = "2"; },
       "unsupported openvpn key-direction \"2\": only '1' and '0' are supported"},
      {[](ClientConfig& c) {
         c.TLSAuth = "x";
         c.TLSCrypt = "y";
       },
       "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {[](ClientConfig& c) {
         c.TLSCryptV2 = "x";
         c.TLSCrypt = "y";
       },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"},
      {[](ClientConfig& c) { c.CA = " \n"; }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.CA = "not pem"; }, "inline <ca> block is not PEM"},
      {[](ClientConfig& c) { c.Cert = kPEM; }, "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) {
         c.Cert = "x";
         c.Key = kPEM;
       },
       "inline <cert> block is not PEM"},
      {[](ClientConfig& c) {
         c.Cert = kPEM;
         c.Key = "x";
       },
       "inline <key> block is not PEM"},
      {[](ClientConfig& c) { c.Username = " "; }, "openvpn requires either cert+key or username (auth-user-pass)"},
      {[](ClientConfig& c) { c.PingInterval = std::chrono::seconds(-1); }, "openvpn ping interval must be positive"},
      {[](ClientConfig& c) { c.PingRestart = std::chrono::seconds(-1); }, "openvpn ping restart must be positive"},
      {[](ClientConfig& c) { c.TransitionWindow = std::chrono::seconds(-1); },
       "openvpn transition window must be non-negative"},
      {[](ClientConfig& c) { c.TLSAuth = "zz"; }, "parse tls-auth key: encoding/hex: invalid byte: U+007A 'z'"},
      {[](ClientConfig& c) { c.TLSCrypt = "00"; }, "parse tls-crypt key: invalid static key length 1, expected 256 bytes"},
      {[](ClientConfig& c) { c.TLSCryptV2 = kPEM; }, "parse tls-crypt-v2 client key: invalid tls-crypt-v2 client PEM"},
  };
  for (const auto& tc : cases) {
    ClientConfig c = Good();
    tc.mut(c);
    EXPECT_EQ(Prepare(&c).Message(), tc.want);
  }
  // Zero timers, a certificate without a user name, and a user name
  // without a certificate all pass.
  ClientConfig ok = Good();
  ok.Cert = kPEM;
  ok.Key = kPEM;
  ok.Username.clear();
  EXPECT_FALSE(Prepare(&ok));
  ClientConfig port = Good();
  port.RemotePort = 65535;
  EXPECT_FALSE(Prepare(&port));
}

TEST(OpenVPNConfig, DecodesKeys) {
  std::string hex;
  for (int i = 0; i < 256; i++) hex += fmt::format("{:02x}", i);
  ClientConfig c = Good();
  c.TLSAuth = "-----BEGIN OpenVPN Static key V1-----\n" + hex + "\n-----END OpenVPN Static key V1-----\n";
  c.KeyDirection = "1";
  ASSERT_FALSE(Prepare(&c));
  ASSERT_EQ(c.TLSAuthKey.size(), 256u);
  EXPECT_EQ(c.TLSAuthKey[255], 255);
  EXPECT_TRUE(c.TLSCryptKey.empty());
}

TEST(OpenVPNConfig, NegotiateCipher) {
  struct Case {
    std::vector<std::string> ours;
    std::string cipher, fallback;
    std::vector<std::string> pushed;
    std::string pushedCipher;
    const char* want;
  };
  const Case cases[] = {
      {{}, "AES-128-GCM", "", {}, "", "AES-128-GCM"},
      {{"AES-256-GCM", "AES-128-GCM"}, "AES-128-GCM", "", {}, "", "AES-128-GCM"},
      {{"AES-256-GCM", "AES-128-GCM"}, "AES-128-GCM", "", {"AES-128-GCM", "CHACHA20-POLY1305"}, "", "AES-128-GCM"},
      {{"aes-256-gcm"}, "AES-128-GCM", "", {"chacha20-poly1305", "AES-256-GCM"}, "", "AES-256-GCM"},
      {{"AES-256-GCM", "AES-128-GCM"}, "AES-128-GCM", "", {}, "aes-128-gcm", "AES-128-GCM"},
      {{"AES-256-GCM"}, "AES-128-GCM", "aes-256-cbc", {"CHACHA20-POLY1305"}, "", "AES-256-CBC"},
      {{}, "AES-128-GCM", "", {}, "aes-256-gcm", "AES-256-GCM"},
      {{}, "AES-128-GCM", "AES-128-CBC", {}, "aes-256-gcm", "AES-128-CBC"},
      {{}, "AES-256-GCM", "AES-128-CBC", {}, "aes-256-gcm", "AES-256-GCM"},
      {{}, "AES-128-GCM", "", {"BF-CBC", "AES-256-GCM"}, "", "AES-256-GCM"},
      {{}, "AES-128-GCM", "AES-192-GCM", {"BF-CBC", "AES-256-GCM"}, "", "AES-192-GCM"},
      {{}, "AES-128-GCM", "AES-192-GCM", {"BF-CBC"}, "", "AES-128-GCM"},
  };
  for (const auto& tc : cases) {
    ClientConfig c;
    c.DataCiphers = tc.ours;
    c.Cipher = tc.cipher;
    c.FallbackCipher = tc.fallback;
    auto r = c.NegotiateCipher(tc.pushed, tc.pushedCipher);
    ASSERT_TRUE(r) << tc.want << ": " << r.error().Message();
    EXPECT_EQ(*r, tc.want);
  }
  ClientConfig c;
  c.DataCiphers = {"AES-256-GCM", "AES-128-GCM"};
  c.Cipher = "AES-128-GCM";
  EXPECT_EQ(c.NegotiateCipher({"CHACHA20-POLY1305"}, "").error().Message(),
            "no common data cipher between client [AES-256-GCM AES-128-GCM] and server [CHACHA20-POLY1305]");
  c.DataCiphers.clear();
  EXPECT_EQ(c.NegotiateCipher({}, "bf-cbc").error().Message(), "server pushed unsupported cipher \"bf-cbc\"");
}

TEST(OpenVPNConfig, RemoteAddress) {
  ClientConfig c;
  c.RemoteHost = "2001:db8::1";
  c.RemotePort = 1194;
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:1194");
  c.RemoteHost = "10.0.0.1";
  EXPECT_EQ(c.RemoteAddress(), "10.0.0.1:1194");
  c.RemoteHost = "vpn.example";
  EXPECT_EQ(c.RemoteAddress(), "vpn.example:1194");
}

}  // namespace
}  // namespace veltrane::transport::openvpn
