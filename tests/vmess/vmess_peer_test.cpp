// The "vmess" outbound end to end: the engine's TCP and UDP tunnels through
// the outbound to the test-only server built from the engine's VMess units
// (vmess_server.cpp), over TCP, TLS and WebSocket, with every cipher and the
// three datagram encodings; curl and kdig are the clients. Also the other
// direction of the golden vectors: the python fixture opens what our
// encoders write under fresh random keys.
#include "core/transport/vmess/protocol/protocol.h"
#include "tests/trojan/peer_util.h"

#include <fmt/format.h>

#include <fstream>

namespace vmesspeer {
namespace {

using namespace trojanpeer;
namespace vp = veltrane::transport::vmess::protocol;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = VMESS_TEST_SERVER;
const char* kFixture = VMESS_FIXTURE_PY;
const std::string kUUID = "5b1c7e6e-2f61-4f0a-9d1f-3f2a6b8e9c10";

class VmessPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origins_ = new Origins; }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }

  // The test server on a fresh port.
  std::unique_ptr<vt::Process> StartServer(const std::string& security, const std::string& carrier, int alterIds = 0) {
    port_ = vt::FreePort();
    auto p = std::make_unique<vt::Process>(std::vector<std::string>{
        kServer, std::to_string(port_), origins_->Cert(), origins_->Key(), kUUID, std::to_string(alterIds), security,
        carrier});
    if (!vt::WaitForPort(port_, 10s)) throw std::runtime_error("vmess server did not start: " + p->Errors());
    return p;
  }

  // The engine with one vmess record (flow-map keys after the common
  // ones), a TCP tunnel to the HTTP origin and a UDP tunnel to dnsmasq.
  std::unique_ptr<vt::Process> StartEngine(const std::string& keys) {
    const uint16_t mixed = vt::FreePort();
    tcp_ = vt::FreePort();
    udp_ = vt::FreePort();
    std::string cfg = "log-level: warning\nmixed-port: " + std::to_string(mixed) +
                      "\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port_) +
                      ", uuid: " + kUUID + ", udp: true, " + keys + "}\ntunnels:\n" +
                      "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(origins_->http) +
                      ",vm\n  - udp,127.0.0.1:" + std::to_string(udp_) + ",127.0.0.1:" +
                      std::to_string(origins_->dns) + ",vm\nrules:\n  - MATCH,vm\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    if (!vt::WaitForPort(mixed, 20s) || !vt::WaitForPort(tcp_, 20s))
      throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  static Origins* origins_;
  std::unique_ptr<vt::TempDir> home_;
  uint16_t port_ = 0, tcp_ = 0, udp_ = 0;
};
Origins* VmessPeer::origins_ = nullptr;

const std::string kTLSKeys = "tls: true, servername: " + kSNI + ", skip-cert-verify: true, ";

// Every cipher, with and without the two options, and the legacy header.
TEST_F(VmessPeer, CiphersOverTCP) {
  struct Case {
    std::string keys;
    int alterIds;
    std::string logged;  // in the server's request line
  } cases[] = {
      {"alterId: 0, cipher: auto", 0, "sec=3 opt=5"},
      {"alterId: 0, cipher: AES-128-GCM, global-padding: true", 0, "sec=3 opt=d"},
      {"alterId: 0, cipher: chacha20-poly1305, authenticated-length: true", 0, "sec=4 opt=15"},
      {"alterId: 0, cipher: chacha20-poly1305, global-padding: true, authenticated-length: true", 0, "sec=4 opt=1d"},
      {"alterId: 0, cipher: aes-128-cfb", 0, "sec=1 opt=1"},
      {"alterId: 0, cipher: none, global-padding: true", 0, "sec=5 opt=d"},
      {"alterId: 0, cipher: zero", 0, "sec=5 opt=0"},
      {"alterId: 4, cipher: aes-128-gcm", 4, "aead=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto server = StartServer("plain", "tcp", c.alterIds);
    auto engine = StartEngine(c.keys);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find(c.logged), std::string::npos) << server->Errors();
  }
}

TEST_F(VmessPeer, CarriersTCPAndUDP) {
  struct Case {
    std::string name, security, carrier, keys;
  } cases[] = {
      {"tcp", "plain", "tcp", "alterId: 0, cipher: auto"},
      {"tls", "tls", "tcp", kTLSKeys + "alterId: 0, cipher: chacha20-poly1305"},
      {"ws", "plain", "ws", "alterId: 0, cipher: auto, network: ws, ws-opts: {path: /vm}"},
      {"ws over tls", "tls", "ws", kTLSKeys + "alterId: 0, cipher: auto, network: ws, ws-opts: {path: /vm}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.security, c.carrier);
    auto engine = StartEngine(c.keys);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find("udp=plain"), std::string::npos) << server->Errors();
  }
}

// The HTTP carriers: HTTP/2 (hosts, path, h2 offered alone), the HTTP/1.1
// obfuscation in the clear and over TLS, and gRPC with and without TLS;
// each server logs what the request named.
TEST_F(VmessPeer, HTTPCarriers) {
  struct Case {
    std::string name, security, carrier, keys;
    std::vector<std::string> logged;
  } cases[] = {
      {"h2", "tls", "h2",
       kTLSKeys + "alterId: 0, cipher: auto, network: h2, alpn: [http/1.1], h2-opts: {host: [a.example], path: /h2p}",
       {"h2 request PUT a.example /h2p"}},
      {"h2 without hosts", "tls", "h2", kTLSKeys + "alterId: 0, cipher: auto, network: h2",
       {"h2 request PUT www.example.com /"}},
      {"http", "plain", "http",
       "alterId: 0, cipher: auto, network: http, http-opts: {method: POST, path: [/up]}",
       {"http request POST /up HTTP/1.1 host=127.0.0.1"}},
      {"http over tls", "tls", "http", kTLSKeys + "alterId: 0, cipher: auto, network: http",
       {"http request GET / HTTP/1.1"}},
      {"grpc", "plain", "grpc", "alterId: 0, cipher: auto, network: grpc", {"grpc request /GunService/Tun"}},
      {"grpc over tls", "tls", "grpc", kTLSKeys + "alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: GunService}",
       {"grpc request /GunService/Tun"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.security, c.carrier);
    auto engine = StartEngine(c.keys);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    for (const auto& l : c.logged) EXPECT_NE(server->Errors().find(l), std::string::npos) << server->Errors();
  }
}

// With early data the request rides in the WebSocket upgrade with the
// first payload: from max-early-data, and from the path's "ed" parameter.
TEST_F(VmessPeer, WebsocketEarlyDataCarriesTheRequest) {
  for (const std::string ws : {"{path: /vm, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}",
                               "{path: \"/vm?ed=2048\"}"}) {
    SCOPED_TRACE(ws);
    auto server = StartServer("tls", "ws");
    auto engine = StartEngine(kTLSKeys + "alterId: 0, cipher: auto, network: ws, ws-opts: " + ws);
    EXPECT_EQ(CurlUntil(tcp_), kBody) << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find("dest=127.0.0.1:" + std::to_string(origins_->http) + " aead=1 with-payload=1"),
              std::string::npos)
        << server->Errors();
  }
}

TEST_F(VmessPeer, DatagramEncodings) {
  struct Case {
    std::string keys, logged;
  } cases[] = {
      {"packet-encoding: xudp", "cmd=3 sec=3 opt=5 dest= aead=1"},
      {"xudp: true, packet-addr: true", "udp=xudp"},
      {"packet-addr: true", "dest=" + std::string(vp::kPacketAddrDomain) + ":443"},
      {"packet-encoding: packet", "udp=packetaddr"},
      {"", "udp=plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto server = StartServer("tls", "ws");
    auto engine = StartEngine(kTLSKeys + "alterId: 0, cipher: auto, network: ws, ws-opts: {path: /vm}" +
                              (c.keys.empty() ? "" : ", " + c.keys));
    EXPECT_EQ(Kdig(udp_), "192.0.2.55\n") << engine->Errors() << server->Errors();
    EXPECT_NE(server->Errors().find(c.logged), std::string::npos) << server->Errors();
  }
}

// Our encoders under random keys; the fixture opens every record.
TEST(VmessFixture, FixtureOpensOurBytes) {
  auto hex = [](std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  auto str = [&](std::string_view s) { return hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  const auto id = veltrane::utils::UUIDMap(kUUID);
  std::string out;
  const int64_t t = 1800000000;
  const std::vector<std::string> ciphers = {"aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none"};
  for (uint16_t alter : {uint16_t(0), uint16_t(3)}) {
    for (const auto& name : ciphers) {
      for (int opts = 0; opts < 4; opts++) {
        auto req = vp::NewClientRequest(id, alter, *vp::ParseSecurity(name), opts & 1, opts & 2, vp::kCommandTCP,
                                        veltrane::transport::socks5::ParseAddr("example.com:443"));
        auto plain = vp::EncodeRequest(req.header);
        ASSERT_TRUE(plain);
        std::vector<uint8_t> sealed;
        if (alter == 0) {
          vp::SealRandoms r;
          r.authRandom = {1, 2, 3, 4};
          sealed = vp::SealAEAD(vp::CmdKey(id), *plain, t, r);
        } else {
          sealed = vp::SealLegacy(id, vp::NewAlterIDs(id, alter)[1], *plain, t);
        }
        const auto& h = req.header;
        const bool aead = alter == 0;
        out += fmt::format("kind={}\nuuid={}\n", str(aead ? "aead" : "legacy"), hex(id.bytes));
        if (!aead) out += fmt::format("alterids={:02x}\n", alter);
        uint8_t tb[8];
        for (int i = 0; i < 8; i++) tb[i] = uint8_t(uint64_t(t) >> (56 - 8 * i));
        out += fmt::format("time={}\niv={}\nkey={}\nv={:02x}\nsec={:02x}\ncmd={:02x}\nsealed={}\nresponse={}\n\n",
                           hex(tb), hex(h.bodyIV), hex(h.bodyKey), h.responseAuth, int(h.security), h.command,
                           hex(sealed), hex(vp::SealResponse(vp::ResponseKeys(h, aead), h.responseAuth, aead)));
        // Both directions' chunks, stream and datagram.
        for (bool packet : {false, true}) {
          vp::BodyParams p{h.security, h.option, packet, {h.bodyKey, h.bodyIV}};
          vp::ChunkSealer s(p);
          std::vector<uint8_t> wire;
          std::vector<std::string> payloads = {"first", std::string(5000, 'z'), ""};
          out += fmt::format("kind={}\nsec={:02x}\nopt={:02x}\npacket={:02x}\nkey={}\niv={}\n", str("chunks"),
                             int(h.security), h.option, packet ? 1 : 0, hex(h.bodyKey), hex(h.bodyIV));
          for (const auto& pl : payloads) {
            s.Seal({reinterpret_cast<const uint8_t*>(pl.data()), pl.size()}, wire);
            out += "payload=" + str(pl) + "\n";
          }
          out += "wire=" + hex(wire) + "\n\n";
        }
      }
    }
  }
  vt::TempDir dir;
  dir.Write("ours.txt", out);
  auto r = vt::Run({"python3", kFixture, "--decode", dir.File("ours.txt")}, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace vmesspeer
