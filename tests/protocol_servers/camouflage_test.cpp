// The AnyTLS and Snell listeners behind each camouflage layer (ShadowTLS
// v3, Restls, JLS) with nginx as the real site: our outbounds of the same
// protocols with the matching layer carry curl and kdig, and a prober that
// reaches the listener gets nginx's page.
#include "core/common/contextutils/context.h"
#include "tests/camouflage/peer_util.h"
#include "tests/protocol_servers/engine_fixture.h"

namespace {

using namespace protocolservers;
namespace ct = veltrane::camotest;

class CamouflageListeners : public ProtocolServers {
 protected:
  static ct::Nginx& N() {
    static ct::Nginx n;
    return n;
  }
  struct Layer {
    std::string name, server, anytls, snell;
  };
  // The server keys and both clients' keys of each layer, towards nginx.
  static std::vector<Layer> Layers() {
    const std::string dest = "127.0.0.1:" + std::to_string(N().TLSPort());
    return {
        {"shadow-tls v3",
         ", shadow-tls: {enable: true, version: 3, users: [{name: u, password: st-secret}], handshake: {dest: " + dest +
             "}}",
         ", shadow-tls-opts: {password: st-secret, version: 3}",
         ", obfs-opts: {mode: shadow-tls, host: www.decoy.test, password: st-secret, version: 3}"},
        {"restls", ", res-tls: {enable: true, dest: " + dest + ", password: rt-secret}",
         ", restls-opts: {password: rt-secret, version-hint: tls13}",
         ", obfs-opts: {mode: restls, host: www.decoy.test, password: rt-secret, version-hint: tls13}"},
        {"jls",
         ", jls-config: {enable: true, users: [{username: alice, password: jls-secret}], sni: www.decoy.test, dest: " +
             dest + "}",
         ", jls-opts: {username: alice, password: jls-secret}",
         ", obfs-opts: {mode: jls, host: www.decoy.test, username: alice, password: jls-secret}"},
    };
  }
  // What a prober reaching port gets.
  static std::string Probe(uint16_t port) {
    const std::string p = std::to_string(port);
    auto r = vt::Run({"curl", "-sS", "--max-time", "10", "--http1.1", "--resolve",
                      "www.decoy.test:" + p + ":127.0.0.1", "--cacert", ct::T().dir.File("ca.pem"),
                      "https://www.decoy.test:" + p + "/"},
                     20s);
    return r.out.empty() ? r.err : r.out;
  }
};

TEST_F(CamouflageListeners, AnyTLSBehindEachLayer) {
  (void)ct::T();
  if (!ct::HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  for (const auto& l : Layers()) {
    SCOPED_TRACE(l.name);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: anytls, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", users: {alice: pw-a}" + l.server);
    auto client = StartClient("type: anytls, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", password: pw-a, sni: www.decoy.test, client-fingerprint: chrome, udp: true" +
                              l.anytls);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
    EXPECT_EQ(Probe(port), ct::kPage);
  }
}

TEST_F(CamouflageListeners, SnellBehindEachLayer) {
  (void)ct::T();
  if (!ct::HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  for (const auto& l : Layers()) {
    SCOPED_TRACE(l.name);
    const uint16_t port = vt::FreePort();
    auto server = StartServer("type: snell, listen: 127.0.0.1, port: " + std::to_string(port) +
                              ", psk: snell-psk, version: 4, udp: true" + l.server);
    auto client = StartClient("type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", psk: snell-psk, version: 4, udp: true, client-fingerprint: chrome" + l.snell);
    EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
    EXPECT_EQ(Dig(client.udp), "192.0.2.77\n") << client.proc->Errors() << server->Errors();
    EXPECT_EQ(Probe(port), ct::kPage);
  }
}

// The Shadowsocks listener behind ShadowTLS v3 and JLS: the layer's user is
// the inbound user of the client's streams (the server routes only that
// user's connections and the real site's; everything else is refused),
// with a classic and a 2022 method.
TEST_F(CamouflageListeners, ShadowsocksLayerUserIsTheInboundUser) {
  (void)ct::T();
  if (!ct::HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  const std::string dest = "127.0.0.1:" + std::to_string(N().TLSPort());
  const struct {
    std::string name, user, server, plugin;
  } layers[] = {
      {"shadow-tls v3", "st-user",
       ", shadow-tls: {enable: true, version: 3, users: [{name: st-user, password: st-secret}], handshake: {dest: " +
           dest + "}}",
       ", plugin: shadow-tls, plugin-opts: {host: www.decoy.test, password: st-secret, version: 3}"},
      {"jls", "jls-user",
       ", jls-config: {enable: true, users: [{username: jls-user, password: jls-secret}], sni: www.decoy.test, dest: " +
           dest + "}",
       ", plugin: jls, plugin-opts: {host: www.decoy.test, username: jls-user, password: jls-secret}"},
  };
  const struct {
    std::string cipher, password;
  } methods[] = {{"aes-128-gcm", "ss-pw"}, {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}};
  for (const auto& l : layers) {
    for (const auto& m : methods) {
      SCOPED_TRACE(l.name + " " + m.cipher);
      const uint16_t port = vt::FreePort();
      auto server = StartServer("type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " +
                                    m.cipher + ", password: \"" + m.password + "\"" + l.server,
                                "  - DST-PORT," + std::to_string(N().TLSPort()) + ",DIRECT\n  - IN-USER," + l.user +
                                    ",DIRECT\n  - MATCH,REJECT\n");
      auto client = StartClient("type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " +
                                m.cipher + ", password: \"" + m.password + "\", client-fingerprint: chrome" + l.plugin);
      EXPECT_EQ(Get(client.tcp), kBody) << client.proc->Errors() << server->Output() << server->Errors();
      EXPECT_EQ(Probe(port), ct::kPage);
    }
  }
}

}  // namespace
