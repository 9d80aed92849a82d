// The JSON texts of the server records: field order, keys, null for absent
// lists, omitted-when-empty keys of the multiplex setting, sorted maps.
#include "core/listener/config/config.h"

#include <gtest/gtest.h>

namespace veltrane::listener::config {
namespace {

const std::string kLimits = R"({"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0})";

TEST(ServerRecordText, TrojanEmpty) {
  EXPECT_EQ(TrojanServer{}.String(),
            R"({"Enable":false,"Listen":"","Users":null,"WsPath":"","GrpcServiceName":"","Certificate":"",)"
            R"("PrivateKey":"","ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":false,)"
            R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
            R"("HandshakeForServerName":null,"StrictMode":false,"WildcardSNI":""},)"
            R"("res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
            R"("jls-config":{"Enable":false,"Users":null,"SNI":"","Dest":"","ALPN":null,"Proxy":"","RateLimit":0},)"
            R"("reality-config":{"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,"MaxTimeDifference":0,)"
            R"("Proxy":"","LimitFallbackUpload":)" + kLimits + R"(,"LimitFallbackDownload":)" + kLimits + "},"
            R"("MuxOption":{"brutal":{"enabled":false}},"TrojanSSOption":{"Enabled":false,"Method":"","Password":""}})");
}

TEST(ServerRecordText, TrojanFilledAndDistinct) {
  TrojanServer t;
  t.Enable = true;
  t.Listen = "0.0.0.0:1,0.0.0.0:2";
  t.Users = std::vector<TrojanUser>{{"", "p1"}, {"bob", "p2"}};
  t.ShadowTLS.HandshakeForServerName = std::map<std::string, ShadowTLSHandshakeOptions>{{"b", {"b:443", ""}},
                                                                                        {"a", {"a:443", "px"}}};
  t.MuxOption.Padding = true;
  t.MuxOption.Brutal.Up = "10 Mbps";
  const std::string s = t.String();
  EXPECT_NE(s.find(R"("Listen":"0.0.0.0:1,0.0.0.0:2","Users":[{"Username":"","Password":"p1"},)"
                   R"({"Username":"bob","Password":"p2"}])"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("HandshakeForServerName":{"a":{"Dest":"a:443","Proxy":"px"},"b":{"Dest":"b:443","Proxy":""}})"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("MuxOption":{"padding":true,"brutal":{"enabled":false,"up":"10 Mbps"}})"), std::string::npos) << s;
  // Any field of the record changes the text, so a reload restarts the server.
  TrojanServer other = t;
  other.TrojanSSOption.Password = "x";
  EXPECT_NE(other.String(), s);
  EXPECT_EQ(TrojanServer(t).String(), s);
}

TEST(ServerRecordText, ResTLS) {
  ResTLS r{true, "d:443", "pw", "script", 5, 7, "px"};
  EXPECT_EQ(r.String(), R"({"Enable":true,"Dest":"d:443","Password":"pw","RestlsScript":"script","MinRecordLen":5,)"
                        R"("RateLimit":7,"Proxy":"px"})");
}

TEST(ServerRecordText, Shadowsocks) {
  ShadowsocksServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:1";
  s.Password = "pw";
  s.Cipher = "aes-128-gcm";
  s.SimpleObfs = {true, "http"};
  const std::string text = s.String();
  EXPECT_EQ(text.rfind(R"({"Enable":true,"Listen":"127.0.0.1:1","Password":"pw","Cipher":"aes-128-gcm","Udp":false,)"
                      R"("mux-option":{"brutal":{"enabled":false}},"shadow-tls":{)",
                      0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("streambuf":0,"keepalive":0},"simple-obfs":{"Enable":true,"Mode":"http"}})"),
            std::string::npos)
      << text;
}

// The VLESS record writes its XHTTP sub-record whole under field names;
// the VMess record leaves out empty mKCP, mekya and TLSMirror keys but
// always writes the mekya "kcp" and the TLSMirror time and padding records.
TEST(ServerRecordText, VlessAndVmess) {
  VlessServer v;
  v.Users = std::vector<VlessUser>{{"a", "u1", "xtls-rprx-vision"}};
  v.XHTTPConfig.Mode = "auto";
  const std::string vs = v.String();
  EXPECT_NE(vs.find(R"("Users":[{"Username":"a","UUID":"u1","Flow":"xtls-rprx-vision"}],"Decryption":"","WsPath":"",)"
                    R"("XHTTPConfig":{"Path":"","Host":"","Mode":"auto","XPaddingBytes":"","XPaddingObfsMode":false,)"),
            std::string::npos)
      << vs;
  EXPECT_NE(vs.find(R"("ScMaxEachPostBytes":""},"GrpcServiceName":"")"), std::string::npos) << vs;
  EXPECT_NE(vs.find(R"("mux-option":{"brutal":{"enabled":false}}})"), std::string::npos) << vs;

  VmessServer m;
  EXPECT_NE(m.String().find(R"("Users":null,"WsPath":"")"), std::string::npos);
  EXPECT_NE(m.String().find(R"("tlsmirror-config":{"defer-instance-derived-write-time":{},"transport-layer-padding":{}},)"
                            R"("zorev-config":{"kcp":{}},"mkcp-config":{},"mux-option")"),
            std::string::npos)
      << m.String();
  m.Users = std::vector<VmessUser>{{"", "u", 1}};
  m.MKCPConfig.MTU = 1350;
  m.ZorevConfig.KCP.Seed = "s";
  m.TLSMirrorConfig.ExplicitNonceCipherSuites = std::vector<uint16_t>{0x009c};
  m.TLSMirrorConfig.ConnectionEnrolment = TLSMirrorConnectionEnrolment{"in", ""};
  const std::string ms = m.String();
  EXPECT_NE(ms.find(R"("Users":[{"Username":"","UUID":"u","AlterID":1}])"), std::string::npos) << ms;
  EXPECT_NE(ms.find(R"("tlsmirror-config":{"explicit-nonce-ciphersuites":[156],"defer-instance-derived-write-time":{},)"
                    R"("transport-layer-padding":{},"connection-enrolment":{"primary-ingress-outbound":"in"}})"),
            std::string::npos)
      << ms;
  EXPECT_NE(ms.find(R"("zorev-config":{"kcp":{"seed":"s"}},"mkcp-config":{"mtu":1350})"), std::string::npos) << ms;
}

// The records of the servers built with their own issues: the empty
// texts pin key order, the keys always written and the ones left out.
TEST(ServerRecordText, OtherServersEmpty) {
  const std::string mux = R"("mux-option":{"brutal":{"enabled":false}})";
  const std::string camouflage =
      R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
      R"("HandshakeForServerName":null,"StrictMode":false,"WildcardSNI":""},)"
      R"("res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
      R"("jls-config":{"Enable":false,"Users":null,"SNI":"","Dest":"","ALPN":null,"Proxy":"","RateLimit":0})";
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"anytls", AnyTLSServer{}.String(), R"({"enable":false,"listen":"",)" + camouflage + "}"},
      {"hysteria2", Hysteria2Server{}.String(),
       R"({"enable":false,"listen":"","certificate":"","private-key":"",)" + mux + R"(,"realm-opts":{}})"},
      {"hysteria2 realm", Hysteria2RealmServer{}.String(),
       R"({"enable":false,"listen":"","token":"","certificate":"","private-key":""})"},
      {"shadowquic", ShadowQuicServer{}.String(),
       R"({"enable":false,"listen":"","jls-upstream":{"addr":""},)" + mux + "}"},
      {"snell", SnellServer{}.String(),
       R"({"Listen":"","Psk":"","Version":0,"UDP":false,"ObfsMode":"","ObfsHost":"",)" + camouflage + "}"},
      {"sudoku", SudokuServer{}.String(), R"({"enable":false,"listen":"","key":"",)" + mux + "}"},
      {"trusttunnel", TrustTunnelServer{}.String(),
       R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":""})"},
      {"tuic", TuicServer{}.String(),
       R"({"enable":false,"listen":"","certificate":"","private-key":"","ech-key":"",)" + mux + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ServerRecordText, OtherServersFilled) {
  // Maps come out sorted whatever order they were filled in.
  Hysteria2Server a, b;
  a.Users["zed"] = "1";
  a.Users["amy"] = "2";
  b.Users["amy"] = "2";
  b.Users["zed"] = "1";
  a.ALPN = b.ALPN = {"h3"};
  a.RealmOpts.Enable = b.RealmOpts.Enable = true;
  a.RealmOpts.STUNServers = b.RealmOpts.STUNServers = {"stun:1"};
  a.InitialStreamReceiveWindow = b.InitialStreamReceiveWindow = 8388608;
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a.String().find(R"("users":{"amy":"2","zed":"1"},"certificate")"), std::string::npos) << a.String();
  EXPECT_NE(a.String().find(R"("alpn":["h3"],)"), std::string::npos) << a.String();
  EXPECT_NE(a.String().find(R"("realm-opts":{"enable":true,"stun-servers":["stun:1"]},)"
                            R"("initial-stream-receive-window":8388608})"),
            std::string::npos)
      << a.String();

  SudokuServer s;
  s.PaddingMin = 0;  // present, though zero
  s.EnablePureDownlink = false;
  s.CustomTables = {"t1", "t2"};
  EXPECT_NE(s.String().find(R"("padding-min":0,"enable-pure-downlink":false,"custom-tables":["t1","t2"],)"),
            std::string::npos)
      << s.String();

  ShadowQuicServer q;
  q.Users = {{"u", "p"}};
  q.JLSUpstream = {"up:443", "", "px", 5};
  q.ZeroRTT = true;
  EXPECT_NE(q.String().find(R"("users":[{"username":"u","password":"p"}],)"
                            R"("jls-upstream":{"addr":"up:443","proxy":"px","rate-limit":5},"zero-rtt":true,)"),
            std::string::npos)
      << q.String();

  TuicServer t;
  t.Token = {"tk"};
  t.Users["6f0c1a3b-0000-4000-8000-000000000000"] = "pw";
  t.MaxUdpRelayPacketSize = 1500;
  EXPECT_NE(t.String().find(R"("token":["tk"],"users":{"6f0c1a3b-0000-4000-8000-000000000000":"pw"},)"),
            std::string::npos)
      << t.String();
  EXPECT_NE(t.String().find(R"("max-udp-relay-packet-size":1500,)"), std::string::npos) << t.String();
}

}  // namespace
}  // namespace veltrane::listener::config
