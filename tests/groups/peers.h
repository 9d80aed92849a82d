// Peers the group and provider tests share: SOCKS5 (microsocks) and HTTP
// (tinyproxy) proxies that each leave from their own loopback address, and
// an origin that answers /who with the address a connection came from and
// /204 after a delay chosen by that address. So the origin tells which
// member carried a request, and the members' test delays differ.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::peers {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

inline constexpr const char* kOriginScript = R"PY(
import http.server, json, sys, threading, time
port, addrs, delays = int(sys.argv[1]), sys.argv[2].split(','), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self, body):
        who = self.client_address[0]
        if self.path.startswith('/204'):
            try:
                with open(delays) as f: ms = json.load(f).get(who, 0)
            except Exception: ms = 0
            time.sleep(ms / 1000.0)
            self.send_response(204); self.send_header('Content-Length', '0'); self.end_headers()
            return
        b = who.encode()
        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()
        if body: self.wfile.write(b)
    def do_GET(self): self.answer(True)
    def do_HEAD(self): self.answer(False)
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # A group's health check connects to every member at once; with the
    # default backlog of 5 a busy machine drops SYNs and a check times out.
    request_queue_size = 128
servers = [S((a, port), H) for a in addrs]
for s in servers: threading.Thread(target=s.serve_forever, daemon=True).start()
threading.Event().wait()
)PY";

inline void Need(const std::string& program, const std::string& package) {
  if (!vt::HaveProgram(program)) FAIL() << program << " is missing: install the Debian package " << package;
}

// Waits until pred holds, checking every 50 ms.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The origin on one port of several loopback addresses (127.0.0.1 last, so
// that once it answers every address is bound).
class Origin {
 public:
  explicit Origin(std::vector<std::string> extra = {}) : port_(vt::FreePort()) {
    dir_.Write("origin.py", kOriginScript);
    SetDelays({});
    std::string addrs;
    for (const auto& a : extra) addrs += a + ",";
    addrs += "127.0.0.1";
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", dir_.File("origin.py"), std::to_string(port_), addrs, dir_.File("delays.json")});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("origin did not start: " + proc_->Errors());
  }
  uint16_t Port() const { return port_; }
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Delay of /204 in milliseconds by source address; read on every request.
  void SetDelays(const std::map<std::string, int>& ms) {
    std::string j = "{";
    for (const auto& [k, v] : ms) j += fmt::format("{}\"{}\":{}", j.size() > 1 ? "," : "", k, v);
    j += "}";
    dir_.Write("delays.json.tmp", j);
    std::rename(dir_.File("delays.json.tmp").c_str(), dir_.File("delays.json").c_str());
  }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// A SOCKS5 proxy whose outgoing connections leave from `from`.
class Microsocks {
 public:
  Microsocks(std::string from, uint16_t port = 0) : from_(std::move(from)), port_(port ? port : vt::FreePort()) {
    proc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", from_});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("microsocks did not start: " + proc_->Errors());
  }
  uint16_t Port() const { return port_; }
  const std::string& From() const { return from_; }
  void Stop() {
    proc_->Kill(9);
    proc_->Wait(10s);
  }

 private:
  std::string from_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// An HTTP proxy (CONNECT) whose outgoing connections leave from `from`.
class Tinyproxy {
 public:
  explicit Tinyproxy(std::string from) : from_(std::move(from)), port_(vt::FreePort()) {
    dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nBind " + from_ +
                                     "\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\nDisableViaHeader Yes\n");
    proc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("tinyproxy did not start: " + proc_->Errors());
  }
  uint16_t Port() const { return port_; }
  const std::string& From() const { return from_; }

 private:
  vt::TempDir dir_;
  std::string from_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// Proxy records of the members, as the configuration writes them.
inline std::string SocksRecord(const std::string& name, uint16_t port) {
  return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}";
}
inline std::string HttpRecord(const std::string& name, uint16_t port) {
  return "{name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(port) + "}";
}

// Dials through p to host:port, sends a GET of path and returns the body
// (empty with the error text in err on failure).
inline asio::awaitable<std::string> GetThrough(constant::ProxyPtr p, std::string hostport, std::string path,
                                               std::string* err) {
  auto md = std::make_shared<constant::Metadata>();
  if (Error e = md->SetRemoteAddress(hostport)) {
    *err = e.Message();
    co_return std::string();
  }
  auto c = co_await p->DialContext(Context::Background(), md);
  if (!c) {
    *err = c.error().Message();
    co_return std::string();
  }
  constant::ConnPtr conn = *c;
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostport + "\r\n\r\n";
  auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) {
    *err = w.ec.message();
    co_return std::string();
  }
  std::string resp;
  uint8_t buf[4096];
  for (;;) {
    auto r = co_await conn->Read(std::span<uint8_t>(buf, sizeof buf));
    resp.append(reinterpret_cast<char*>(buf), r.n);
    if (r.ec || r.n == 0) break;
  }
  conn->Close();
  size_t body = resp.find("\r\n\r\n");
  if (body == std::string::npos) {
    *err = "no HTTP answer: " + resp;
    co_return std::string();
  }
  co_return resp.substr(body + 4);
}

}  // namespace veltrane::peers
