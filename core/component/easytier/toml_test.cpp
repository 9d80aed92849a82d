#include "core/component/easytier/toml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrane::easytier {
namespace {

std::string Golden(const std::string& name) {
  std::ifstream f(std::string(VELTRANE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Config Minimal() {
  Config c;
  c.NetworkName = "net";
  c.Peers = {"tcp://192.0.2.1:11010"};
  return c;
}

// The documents python's reader checks too (tests/easytier).
TEST(EasyTierTOML, GoldenDocuments) {
  {
    auto doc = Minimal().RenderTOML();
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc, Golden("minimal.toml"));
    EXPECT_EQ(ApplyRequiredFlags(*doc), *doc);
  }
  {
    Config c;
    c.NetworkName = "n";
    c.NoListener = false;
    auto doc = c.RenderTOML();
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc, Golden("default_listener.toml"));
  }
  {
    Config c;
    c.InstanceName = "inst<1>";
    c.Hostname = "h\"q\\b\t\x01";
    c.IPv4 = " 10.144.144.5/24";
    c.DHCP = true;
    c.Listeners = {"tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"};
    c.MappedListeners = {"tcp://203.0.113.1:11010"};
    c.ExitNodes = {"10.144.144.1"};
    c.NetworkName = " my net ";
    c.NetworkSecret = "s&e\ncret\xe2\x80\xa8";
    c.LocalPrivateKey = "priv";
    c.LocalPublicKey = "pub";
    c.Peers = {"  tcp://192.0.2.1:11010?peer-public-key=a%2Bb+c&x=1 ", "udp://192.0.2.2:11010"};
    c.ProxyNetworks = {"10.1.0.0/16", "bad\xff"};
    c.AcceptDNS = true;
    c.EnableExitNode = false;
    c.EnableEncryption = true;
    c.EncryptionAlgorithm = "aes-gcm";
    c.PrivateMode = true;
    c.LatencyFirst = false;
    c.DisableP2P = true;
    c.EnableKCPProxy = true;
    c.DisableKCPInput = false;
    c.EnableQUICProxy = true;
    c.DisableQUICInput = false;
    c.MTU = 1380;
    c.TLDDNSZone = "Corp.Example.";
    auto doc = c.RenderTOML();
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc, Golden("full.toml"));
    EXPECT_EQ(ApplyRequiredFlags(*doc), *doc);
  }
}

TEST(EasyTierTOML, OptionalLines) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"ipv4 and dhcp", [](Config& c) { c.IPv4 = "10.0.0.1"; c.DHCP = true; },
       {"ipv4 = \"10.0.0.1\"\n", "dhcp = true\n"}, {}},
      {"ipv4 without dhcp", [](Config& c) { c.IPv4 = "10.0.0.1"; }, {"ipv4 = \"10.0.0.1\"\n"}, {"dhcp"}},
      {"blank ipv4", [](Config& c) { c.IPv4 = "   "; }, {"dhcp = true\n"}, {"ipv4"}},
      {"mtu 0", [](Config& c) { c.MTU = 0; }, {}, {"mtu"}},
      {"mtu negative", [](Config& c) { c.MTU = -5; }, {}, {"mtu"}},
      {"secure mode from a private key", [](Config& c) { c.LocalPrivateKey = "k"; },
       {"\n[secure_mode]\nenabled = true\nlocal_private_key = \"k\"\n"}, {"local_public_key"}},
      {"secure mode without keys", [](Config& c) { c.SecureMode = true; },
       {"\n[secure_mode]\nenabled = true\n\n[[peer]]"}, {"local_private_key"}},
      {"secure mode from a peer key", [](Config& c) { c.Peers = {"tcp://h:1?peer_public_key=K"}; },
       {"[secure_mode]\nenabled = true\n", "uri = \"tcp://h:1\"\npeer_public_key = \"K\"\n"}, {}},
      {"no secure mode", [](Config&) {}, {}, {"secure_mode"}},
      {"explicit no-listener false with listeners", [](Config& c) { c.NoListener = false; c.Listeners = {"udp://x:1"}; },
       {"listeners = [\"udp://x:1\"]\n"}, {"11010\"]"}},
  };
  for (const auto& tc : cases) {
    Config c = Minimal();
    tc.edit(c);
    auto doc = c.RenderTOML();
    ASSERT_TRUE(doc) << tc.name << ": " << doc.error().Message();
    for (const auto& p : tc.present) EXPECT_NE(doc->find(p), std::string::npos) << tc.name << ": " << p << "\n" << *doc;
    for (const auto& a : tc.absent) EXPECT_EQ(doc->find(a), std::string::npos) << tc.name << ": " << a << "\n" << *doc;
  }
}

TEST(EasyTierTOML, ValidationInOrder) {
  const std::string bootstrap = "easytier: peers is required when listeners are empty; implicit " +
                                std::string(kPublicBootstrapHost) + " is disabled";
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"blank name first", [](Config& c) { c.NetworkName = " \t"; c.Peers = {}; }, "easytier: network-name is required"},
      {"name with blanks", [](Config& c) { c.NetworkName = " n "; }, ""},
      {"no-listener with listeners, peers given",
       [](Config& c) { c.NoListener = true; c.Listeners = {"tcp://0.0.0.0:1"}; },
       "easytier: no-listener cannot be combined with listeners"},
      {"nothing to reach", [](Config& c) { c.Peers = {}; }, bootstrap},
      {"explicit no-listener false counts the default", [](Config& c) { c.Peers = {}; c.NoListener = false; }, ""},
      {"no-listener true without peers", [](Config& c) { c.Peers = {}; c.NoListener = true; }, bootstrap},
      {"peer without scheme", [](Config& c) { c.Peers = {"tcp://a:1", "192.0.2.1:11010"}; },
       "easytier: peers[1]: invalid uri: first path segment in URL cannot contain colon"},
      {"empty peer", [](Config& c) { c.Peers = {"  "}; }, "easytier: peers[0]: uri is required"},
      {"public without private", [](Config& c) { c.LocalPublicKey = "pub"; },
       "easytier: local-public-key requires local-private-key"},
      {"secure mode off with a key", [](Config& c) { c.SecureMode = false; c.Peers = {"tcp://h:1?peer-public-key=K"}; },
       "easytier: local keys and peer-public-key require secure-mode"},
      {"secure mode off with a private key", [](Config& c) { c.SecureMode = false; c.LocalPrivateKey = "p"; },
       "easytier: local keys and peer-public-key require secure-mode"},
      {"secure mode off without keys", [](Config& c) { c.SecureMode = false; }, ""},
  };
  for (const auto& tc : cases) {
    Config c = Minimal();
    tc.edit(c);
    Error e = c.ValidateStructured();
    EXPECT_EQ(e.Message(), tc.want) << tc.name;
    auto doc = c.RenderTOML();
    EXPECT_EQ(doc.ok(), tc.want.empty()) << tc.name;
    if (!doc) {
      EXPECT_EQ(doc.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(EasyTierTOML, ErrorsNeverCarrySecrets) {
  Config c = Minimal();
  c.NetworkSecret = "hunter2-secret";
  c.LocalPrivateKey = "private-key-material";
  c.SecureMode = false;
  Error e = c.ValidateStructured();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(e.Message().find("private-key-material"), std::string::npos);
  c.Peers = {"tcp://h:1?peer-public-key=%zzSECRET"};
  c.SecureMode.reset();
  e = c.ValidateStructured();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("easytier: peers[0]: invalid peer-public-key: ", 0), 0u) << e.Message();
  EXPECT_EQ(e.Message().find("SECRET"), std::string::npos) << e.Message();
}

TEST(EasyTierTOML, ParsePeerURI) {
  struct Case {
    std::string in, uri, key, err;
  };
  const std::vector<Case> cases = {
      {" tcp://1.2.3.4:11010 ", "tcp://1.2.3.4:11010", "", ""},
      {"tcp://h:1?x=%41&y", "tcp://h:1?x=%41&y", "", ""},  // no key: unchanged, not normalised
      {"tcp://h:1?peer-public-key=a%2Bb+c&x=1", "tcp://h:1?x=1", "a+b+c", ""},
      {"tcp://h:1?x=1&&peer_public_key=K", "tcp://h:1?x=1", "K", ""},
      {"tcp://h:1?peer-public-key=K", "tcp://h:1", "K", ""},
      {"tcp://h:1?peer-public-key=A&peer_public_key=B", "tcp://h:1", "B", ""},
      {"tcp://h:1?peer%2Dpublic%2Dkey=K#frag", "tcp://h:1#frag", "K", ""},
      {"tcp://h:1?peer-public-key", "tcp://h:1", "", ""},
      {"", "", "", "uri is required"},
      {"?peer-public-key=a%2B[flagb+", "", "", "uri is required"},  // nothing but the key
      {"1.2.3.4:11010", "", "", "invalid uri: first path segment in URL cannot contain colon"},
      {"tcp://h:1?%zz=1", "", "", "invalid uri query: invalid URL escape \"%zz\""},
      {"tcp://h:1?peer-public-key=%4", "", "", "invalid peer-public-key: invalid URL escape \"%4\""},
  };
  for (const auto& tc : cases) {
    auto r = parsePeerURI(tc.in);
    if (!tc.err.empty()) {
      ASSERT_FALSE(r) << tc.in;
      EXPECT_EQ(r.error().Message(), tc.err) << tc.in;
      continue;
    }
    ASSERT_TRUE(r) << tc.in << ": " << r.error().Message();
    EXPECT_EQ(r->uri, tc.uri) << tc.in;
    EXPECT_EQ(r->publicKey, tc.key) << tc.in;
  }
}

TEST(EasyTierTOML, ApplyRequiredFlags) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"empty text", "", "[flags]\nno_tun = true\nbind_device = false\n"},
      {"no flags table, text ends with a line feed", "a = 1\n", "a = 1\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"no flags table, no final line feed", "a = 1", "a = 1\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"flag forced, comment gone", "[flags]\n  no_tun = false # keep it\n",
       "[flags]\nno_tun = true\n\nbind_device = false\n"},
      {"missing flags before the next header, after closing lines",
       "[flags]\nmtu = 1\n\n# end\n[other]\nx = 1\n",
       "[flags]\nmtu = 1\n\n# end\nno_tun = true\nbind_device = false\n[other]\nx = 1\n"},
      {"quoted key replaced, commented one copied", "[flags]\n\"bind_device\" = true\n# no_tun = false\n",
       "[flags]\nbind_device = false\n# no_tun = false\n\nno_tun = true\n"},
      {"array of tables closes flags", "[flags]\n[[peer]]\nuri = \"x\"\n",
       "[flags]\nno_tun = true\nbind_device = false\n[[peer]]\nuri = \"x\"\n"},
      {"blanks inside the brackets: not flags", "[ flags ]\nno_tun = false\n",
       "[ flags ]\nno_tun = false\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"quoted table name and a comment", "['flags'] # c\nno_tun = 0\n",
       "['flags'] # c\nno_tun = true\n\nbind_device = false\n"},
      {"not a header: text after the bracket", "[flags] x\nno_tun = false\n",
       "[flags] x\nno_tun = false\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"surrounding white space trimmed", "\n\n  [flags]\nno_tun = true\nbind_device = false\n\n\n",
       "[flags]\nno_tun = true\nbind_device = false\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ApplyRequiredFlags(tc.in), tc.want) << tc.name;
}

TEST(EasyTierTOML, LineFunctions) {
  EXPECT_TRUE(isTOMLSection("[a]"));
  EXPECT_TRUE(isTOMLSection("[[a]]  # c"));
  EXPECT_FALSE(isTOMLSection("[a"));
  EXPECT_FALSE(isTOMLSection("a = [1]"));
  EXPECT_EQ(sectionName("[[peer]] # c"), "peer");
  EXPECT_EQ(sectionName("[\"flags\"]"), "flags");
  EXPECT_EQ(sectionName("[ flags ]"), " flags ");
  EXPECT_EQ(flagKey(" 'no_tun' = 1"), "no_tun");
  EXPECT_EQ(flagKey("no_tun"), "");
}

TEST(EasyTierTOML, Quoting) {
  EXPECT_EQ(quoteTOMLString("a\"b\\c\b\f\n\r\t\x1f<>&"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u001f\\u003c\\u003e\\u0026\"");
  EXPECT_EQ(quoteTOMLString("\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xff"), "\"\\u2028\\u2029\xc3\xa9\\ufffd\"");
  EXPECT_EQ(quoteTOMLString(""), "\"\"");
}

}  // namespace
}  // namespace veltrane::easytier
