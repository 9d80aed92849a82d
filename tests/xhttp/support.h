// What the XHTTP tests share: a test CA with a server certificate, our
// XHTTP server on its own thread (in the clear or over TLS), the echo
// connection handler and a small VLESS server for the engine tests.
#pragma once

#include "core/common/net/conn.h"
#include "core/testing/process.h"
#include "core/transport/xhttp/server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xhttptest {

namespace vt = veltrane::testing;
namespace xh = veltrane::transport::xhttp;
namespace net = veltrane::net;

inline const std::string kHostName = "xhttp.test.example";
inline const std::string kRealityName = "www.real.test";

// A CA and a leaf for kHostName and 127.0.0.1 that it signed.
struct Pki {
  vt::TempDir dir;
  Pki();
  std::string CA() const { return dir.File("ca.pem"); }
  std::string Cert() const { return dir.File("cert.pem"); }
  std::string Key() const { return dir.File("key.pem"); }
};

// What the echo handler saw last: the error that ended its reads.
struct EchoLog {
  std::mutex mu;
  std::vector<std::string> endings;
  std::atomic<int> conns{0};
  std::string Endings();
};
xh::ConnHandler Echo(std::shared_ptr<EchoLog> log = nullptr);
// The VLESS request read whole, then TCP relayed to its destination; the
// number of requests served counted in served.
xh::ConnHandler Vless(std::shared_ptr<std::atomic<int>> served = nullptr);

class Server {
 public:
  struct Options {
    xh::Config cfg;
    const Pki* tls = nullptr;  // none: in the clear (HTTP/1.1 and h2c)
    std::shared_ptr<xh::Clock> clock;
    xh::ConnHandler handler;
    veltrane::httpserver::Handler other;  // requests outside the path
    int threads = 1;
    // REALITY in front instead of TLS: the X25519 private key (URL-safe
    // base64), short id "a1b2", server name kRealityName, unproven clients
    // relayed to realityDest.
    std::string realityKey;
    std::string realityDest;
  };
  explicit Server(Options o);
  ~Server();
  uint16_t Port() const { return port_; }

 private:
  struct State;
  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

inline void Need(const char* program, const char* package) {
  if (!vt::HaveProgram(program))
    throw std::runtime_error(std::string(program) + " is missing (package " + package + ", scripts/install-deps.sh)");
}

}  // namespace xhttptest
