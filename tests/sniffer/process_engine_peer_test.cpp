// A PROCESS-NAME rule inside the real engine: connections and datagrams
// that a socat child sends through the mixed port go DIRECT by the rule,
// the same traffic from another program meets the final REJECT.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

// Answers TCP with "tcp-ok" and echoes UDP datagrams prefixed with "udp-ok:".
constexpr const char* kOrigin = R"PY(
import socket, socketserver, sys, threading
port = int(sys.argv[1])
class T(socketserver.StreamRequestHandler):
    def handle(self):
        self.rfile.readline(); self.wfile.write(b'tcp-ok\n')
class U(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request; sock.sendto(b'udp-ok:' + data, self.client_address)
socketserver.ThreadingUDPServer.allow_reuse_address = True
u = socketserver.ThreadingUDPServer(('127.0.0.1', port), U)
threading.Thread(target=u.serve_forever, daemon=True).start()
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(('127.0.0.1', port), T).serve_forever()
)PY";

// The SOCKS5 UDP request header for 127.0.0.1:port, then the payload.
std::string SocksDatagram(uint16_t port, const std::string& payload) {
  std::string h("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  h.push_back(static_cast<char>(port >> 8));
  h.push_back(static_cast<char>(port & 0xff));
  return h + payload;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(ProcessRuleEngine, SocatMatchesOverTCPAndUDP) {
  ASSERT_TRUE(vt::HaveProgram("socat")) << "socat is missing: install the Debian package socat";
  ASSERT_TRUE(vt::HaveProgram("python3")) << "python3 is missing: install the Debian package python3";
  vt::TempDir dir;
  uint16_t origin = vt::FreePort();
  dir.Write("origin.py", kOrigin);
  vt::Process server({"python3", dir.File("origin.py"), std::to_string(origin)});
  ASSERT_TRUE(vt::WaitForPort(origin, 20s)) << server.Errors();

  uint16_t mixed = vt::FreePort();
  dir.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                               "\nfind-process-mode: strict\nlog-level: debug\nrules:\n"
                               "  - PROCESS-NAME,socat,DIRECT\n  - MATCH,REJECT\n");
  vt::Process engine({kEngine, "-d", dir.Path(), "-f", dir.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output();
  const std::string target = "127.0.0.1:" + std::to_string(origin);

  // TCP: socat asks the mixed port for a CONNECT tunnel. The port opens
  // before the engine routes (connections until then are closed), so ask
  // until it answers.
  vt::RunResult tcp;
  WaitFor([&] {
    tcp = vt::Run({"socat", "-t", "5", "-", "PROXY:127.0.0.1:" + target + ",proxyport=" + std::to_string(mixed)}, 30s,
                  "hello\n");
    return tcp.out == "tcp-ok\n";
  });
  EXPECT_EQ(tcp.out, "tcp-ok\n") << tcp.err << engine.Output();
  // Another program through the same port is rejected.
  auto curl = vt::Run({"curl", "-sS", "-m", "10", "-p", "-x", "http://127.0.0.1:" + std::to_string(mixed),
                       "telnet://" + target}, 30s, "hello\n");
  EXPECT_EQ(curl.out.find("tcp-ok"), std::string::npos) << curl.out;

  // UDP: socat's datagram to the mixed port's SOCKS5 relay.
  vt::Process udp({"socat", "-t", "10", "-", "UDP:127.0.0.1:" + std::to_string(mixed)}, SocksDatagram(origin, "ping"));
  EXPECT_TRUE(WaitFor([&] { return udp.Output().find("udp-ok:ping") != std::string::npos; }))
      << udp.Output() << engine.Output();
  // The SOCKS datagram header for 127.0.0.1 and the origin's port, then "ping".
  std::string datagram = "000000017f000001";
  for (int shift : {12, 8, 4, 0}) datagram += "0123456789abcdef"[(origin >> shift) & 15];
  datagram += "70696e67";
  auto other = vt::Run({"python3", "-c",
                        "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(2)\n"
                        "s.sendto(bytes.fromhex(sys.argv[1]),('127.0.0.1',int(sys.argv[2])))\n"
                        "try:\n  print(s.recv(2048))\nexcept OSError:\n  print('no answer')\n",
                        datagram,
                        std::to_string(mixed)});
  EXPECT_NE(other.out.find("no answer"), std::string::npos) << other.out;
}

}  // namespace
