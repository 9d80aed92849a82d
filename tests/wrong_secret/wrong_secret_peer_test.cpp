// Every outbound whose server refuses its secret by saying nothing: the
// client sees only an empty reply or a time-out, so the engine warns once,
// naming the proxy, the destination and what the server did. The servers
// hold the right secret, the engine's proxies a wrong one.
#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

const std::string kBody = "hello past the proxy\n";
const std::string kHint = ": check the proxy's password, key and cipher";
const std::string kSNI = "secret.test.example";

// A server that answers every connection's first bytes with 256 random
// ones: what a client with another key makes of a server's reply.
constexpr const char* kBabbler = R"(
import os, socket, sys, threading, time
def serve(c):
    try:
        if c.recv(4096):
            c.sendall(os.urandom(256))
        time.sleep(2)
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
)";

// The warning lines for one proxy.
std::vector<std::string> WarningsFor(const std::string& logs, const std::string& proxy) {
  std::vector<std::string> out;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);)
    if (line.find(": " + proxy + " ") != std::string::npos || line.find(": " + proxy + ":") != std::string::npos)
      if (line.find(kHint) != std::string::npos) out.push_back(line);
  return out;
}

TEST(WrongSecret, EachProxyNamesWhatItsServerDid) {
  for (const char* p : {"ss-server", "obfs-server", "kcptun-server", "curl", "kdig", "dnsmasq"})
    if (!vt::HaveProgram(p)) FAIL() << p << " is missing (scripts/install-deps.sh)";
  ep::Origins origins(kBody, {});
  const std::string dst = "127.0.0.1:" + std::to_string(origins.Http());
  vt::TempDir serverHome, clientHome;
  auto leaf = veltrane::tls::testcerts::MakeLeaf(kSNI, {kSNI}, nullptr);
  serverHome.Write("cert.pem", leaf.CertPEM);
  serverHome.Write("key.pem", leaf.KeyPEM);
  const std::string pki = ", certificate: " + serverHome.File("cert.pem") + ", private-key: " + serverHome.File("key.pem");

  std::vector<std::unique_ptr<vt::Process>> peers;
  auto ssServer = [&](const std::string& cipher) {
    const uint16_t port = vt::FreePort();
    peers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "right-pw", "-m", cipher}));
    EXPECT_TRUE(vt::WaitForPort(port, 10s)) << peers.back()->Errors();
    return port;
  };

  // The server engine's listeners, all with the right secrets.
  const std::string uuid = "5b0c3e1a-7d2f-4e6a-9c8b-1a2b3c4d5e6f", wrongUUID = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const std::string key2022 = "AAECAwQFBgcICQoLDA0ODw==", wrong2022 = "DwAODQwLCgkIBwYFBAMCAQ==";
  const uint16_t snell = vt::FreePort(), vmess = vt::FreePort(), mkcp = vt::FreePort(), tuic = vt::FreePort(),
                 ss2022 = vt::FreePort(), serverMixed = vt::FreePort();
  serverHome.Write("config.yaml",
                   "log-level: warning\nmixed-port: " + std::to_string(serverMixed) + "\nlisteners:\n"
                   "  - {name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(snell) +
                       ", psk: right-psk, version: 4}\n"
                   "  - {name: vmess-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vmess) +
                       ", users: [{username: vm, uuid: " + uuid + ", alterId: 0}]}\n"
                   "  - {name: mkcp-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(mkcp) +
                       ", users: [{username: vm, uuid: " + uuid + ", alterId: 0}], mkcp-config: {enable: true, seed: right-seed}}\n"
                   "  - {name: tuic-in, type: tuic, listen: 127.0.0.1, port: " + std::to_string(tuic) + ", users: {" +
                       uuid + ": right-pw}" + pki + "}\n"
                   "  - {name: ss2022-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(ss2022) +
                       ", cipher: 2022-blake3-aes-128-gcm, password: '" + key2022 + "'}\n"
                   "rules:\n  - MATCH,DIRECT\n");
  peers.push_back(std::make_unique<vt::Process>(
      std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", serverHome.Path(), "-f", serverHome.File("config.yaml")}));
  ASSERT_TRUE(vt::WaitForPort(serverMixed, 20s)) << peers.back()->Errors();

  const uint16_t aead = ssServer("aes-256-gcm"), stream = ssServer("aes-256-cfb"), behind = ssServer("aes-128-gcm");
  const uint16_t obfs = vt::FreePort();
  peers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
      "obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs), "--obfs", "tls", "-r",
      "127.0.0.1:" + std::to_string(behind)}));
  const uint16_t kcp = vt::FreePort();
  peers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
      "kcptun-server", "-l", "127.0.0.1:" + std::to_string(kcp), "-t", "127.0.0.1:" + std::to_string(behind), "--key",
      "right-key", "--crypt", "aes", "--mode", "fast2", "--quiet"}));
  const uint16_t ssr = vt::FreePort();
  peers.push_back(std::make_unique<vt::Process>(
      std::vector<std::string>{SSR_TEST_SERVER, std::to_string(ssr), "aes-256-cfb", "right-pw", "tls1.2_ticket_auth", "origin"}));
  const uint16_t hy = vt::FreePort();
  peers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{HYSTERIA_TEST_SERVER, std::to_string(hy), "right-auth"}));
  ep::FirstLine(*peers.back());
  const uint16_t babbler = vt::FreePort();
  peers.push_back(std::make_unique<vt::Process>(std::vector<std::string>{"python3", "-c", kBabbler, std::to_string(babbler)}));
  for (uint16_t p : {obfs, ssr, babbler}) ASSERT_TRUE(vt::WaitForPort(p, 10s));

  struct Case {
    std::string name, proxy;
    // What the warning says the server did (after the proxy's name).
    std::vector<std::string> oneOf;
    // Set where the dial itself fails and says why.
    std::string dialError = "";
  };
  const std::string port = ", server: 127.0.0.1, port: ";
  const std::vector<std::string> silent = {" closed the connection before replying", " sent no reply in ",
                                           " reset the connection before replying"};
  const std::vector<std::string> any = {" closed the connection before replying", " sent no reply in ",
                                        " reset the connection before replying", ": reply failed authentication ("};
  const std::vector<Case> cases = {
      {"ss-aead", "type: ss" + port + std::to_string(aead) + ", cipher: aes-256-gcm, password: wrong-pw", silent},
      {"ss-stream", "type: ss" + port + std::to_string(stream) + ", cipher: aes-256-cfb, password: wrong-pw", silent},
      {"ss-2022", "type: ss" + port + std::to_string(ss2022) + ", cipher: 2022-blake3-aes-128-gcm, password: '" +
                      wrong2022 + "'", silent},
      {"ss-obfs", "type: ss" + port + std::to_string(obfs) +
                      ", cipher: aes-128-gcm, password: wrong-pw, plugin: obfs, plugin-opts: {mode: tls, host: www.example.com}",
       silent},
      {"ss-kcptun", "type: ss" + port + std::to_string(kcp) +
                        ", cipher: aes-128-gcm, password: right-pw, plugin: kcptun, plugin-opts: {key: wrong-key, crypt: aes, mode: fast2}",
       silent},
      {"ssr-ticket", "type: ssr" + port + std::to_string(ssr) +
                         ", cipher: aes-256-cfb, password: wrong-pw, obfs: tls1.2_ticket_auth, protocol: origin",
       silent},
      {"ss-babbled", "type: ss" + port + std::to_string(babbler) + ", cipher: aes-256-gcm, password: wrong-pw",
       {": reply failed authentication (cipher: message authentication failed)"}},
      {"ssr-babbled", "type: ssr" + port + std::to_string(babbler) +
                          ", cipher: aes-256-cfb, password: wrong-pw, obfs: tls1.2_ticket_auth, protocol: origin",
       {": reply failed authentication (tls1.2_ticket_auth hmac verifying failed)"}},
      {"snell", "type: snell" + port + std::to_string(snell) + ", psk: wrong-psk, version: 4", silent},
      {"vmess", "type: vmess" + port + std::to_string(vmess) + ", uuid: " + wrongUUID + ", alterId: 0, cipher: auto",
       silent},
      {"vmess-mkcp", "type: vmess" + port + std::to_string(mkcp) + ", uuid: " + uuid +
                         ", alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {seed: wrong-seed}",
       silent},
      {"tuic", "type: tuic" + port + std::to_string(tuic) + ", uuid: " + uuid + ", password: wrong-pw, sni: " + kSNI +
                   ", skip-cert-verify: true, alpn: [h3]",
       any},
      {"hysteria", "type: hysteria" + port + std::to_string(hy) + ", auth-str: wrong-auth, skip-cert-verify: true, up: 20, down: 100",
       {}, "error: auth error: wrong password"},
  };
  std::string proxies = "proxies:\n  - {name: ss-right, type: ss" + port + std::to_string(aead) +
                        ", cipher: aes-256-gcm, password: right-pw}\n",
              tunnels = "tunnels:\n";
  std::vector<uint16_t> tcp;
  for (const auto& c : cases) {
    proxies += "  - {name: " + c.name + ", " + c.proxy + "}\n";
    tcp.push_back(vt::FreePort());
    tunnels += "  - tcp,127.0.0.1:" + std::to_string(tcp.back()) + "," + dst + "," + c.name + "\n";
  }
  const uint16_t right = vt::FreePort(), mixed = vt::FreePort();
  tunnels += "  - tcp,127.0.0.1:" + std::to_string(right) + "," + dst + ",ss-right\n";
  // DIRECT to a server that stalls: the destination's own silence, no warning.
  const uint16_t direct = vt::FreePort();
  tunnels += "  - tcp,127.0.0.1:" + std::to_string(direct) + ",127.0.0.1:" + std::to_string(aead) + ",DIRECT\n";
  clientHome.Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed) + "\n" + proxies + tunnels +
                                      "rules:\n  - MATCH,DIRECT\n");
  vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", clientHome.Path(), "-f", clientHome.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(right, 20s)) << engine.Output() << engine.Errors();

  // The right password gets the body and no warning.
  std::string got;
  for (int i = 0; i < 20 && (got = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(right) + "/hello.txt"}, 15s).out) != kBody; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got, kBody) << engine.Output() << engine.Errors();

  // Three requests at once through each wrong proxy: curl gives up after
  // 3 s on a server that stalls.
  std::vector<std::unique_ptr<vt::Process>> curls;
  tcp.push_back(direct);
  for (int round = 0; round < 3; round++)
    for (uint16_t p : tcp)
      curls.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
          "curl", "-sS", "--max-time", "3", "http://127.0.0.1:" + std::to_string(p) + "/hello.txt"}));
  for (auto& c : curls) c->Wait(20s);
  for (auto& c : curls) EXPECT_NE(c->Output(), kBody);
  // The relays' last ends; a dial that fails is logged once its retries are
  // over, which a loaded machine takes longer for than curl waits.
  std::string logs;
  for (auto until = std::chrono::steady_clock::now() + 30s;;) {
    std::this_thread::sleep_for(1s);
    logs = engine.Output() + engine.Errors();
    bool all = true;
    for (const auto& c : cases) all = all && (c.dialError.empty() || logs.find(c.dialError) != std::string::npos);
    if (all || std::chrono::steady_clock::now() > until) break;
  }
  EXPECT_TRUE(WarningsFor(logs, "ss-right").empty()) << logs;
  EXPECT_TRUE(WarningsFor(logs, "DIRECT").empty()) << logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dialError.empty()) {
      EXPECT_NE(logs.find("dial " + c.name + " "), std::string::npos) << logs;
      EXPECT_NE(logs.find(c.dialError), std::string::npos) << logs;
      continue;
    }
    auto lines = WarningsFor(logs, c.name);
    // One line for the three failures: the rest fall in its window.
    EXPECT_EQ(lines.size(), 1u) << logs;
    if (lines.empty()) continue;
    const std::string& line = lines[0];
    std::cout << line << "\n";
    EXPECT_NE(line.find("--> " + dst + ": " + c.name), std::string::npos) << line;
    bool known = false;
    for (const auto& w : c.oneOf) known = known || line.find(": " + c.name + w) != std::string::npos;
    EXPECT_TRUE(known) << line;
    EXPECT_EQ(line.find("wrong-"), std::string::npos) << "a secret in the log: " << line;
  }
}

}  // namespace
