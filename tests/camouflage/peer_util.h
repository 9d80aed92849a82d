// What the camouflage peer tests share: the test root as this process's
// trust store, nginx as the handshake server or decoy, a connection tap,
// and loopback dialling of "host:port" texts.
#pragma once

#include "core/log/log.h"
#include "core/common/net/tcp.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::camotest {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The test root is this process's "system" trust store (and that of the
// programs it starts), so nginx passes for a real site.
struct Trust {
  vt::TempDir dir;
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("Camouflage Peer Root");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("www.decoy.test", {"www.decoy.test"}, &ca);
  Trust() {
    dir.Write("ca.pem", ca.CertPEM);
    dir.Write("leaf.pem", leaf.CertPEM);
    dir.Write("leaf.key", leaf.KeyPEM);
    setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  }
};
inline const Trust& T() {
  static const Trust t;
  return t;
}

inline bool HaveNginx() { return vt::HaveProgram("nginx") || ::access("/usr/sbin/nginx", X_OK) == 0; }

inline const std::string kPage = "the decoy site's page\n";

// nginx for www.decoy.test: one port with TLS 1.2 and 1.3, one with TLS 1.2
// only; both log each request with its cookie header.
class Nginx {
 public:
  Nginx() : tls_port_(vt::FreePort()), tls12_port_(vt::FreePort()) {
    for (const char* d : {"www", "tmp"}) ::mkdir(dir_.File(d).c_str(), 0755);
    dir_.Write("www/index.html", kPage);
    const std::string d = dir_.Path();
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    auto server = [&](uint16_t port, const char* protocols) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n    ssl_protocols " + protocols +
             ";\n    ssl_certificate " + T().dir.File("leaf.pem") + ";\n    ssl_certificate_key " +
             T().dir.File("leaf.key") + ";\n    root " + d + "/www;\n  }\n";
    };
    dir_.Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " +
                                 d + "/error.log;\nevents { worker_connections 256; }\nhttp {\n  log_format c '$request " +
                                 "$http_cookie';\n  access_log " + d + "/access.log c;\n" + temps +
                                 server(tls_port_, "TLSv1.2 TLSv1.3") + server(tls12_port_, "TLSv1.2") + "}\n");
    const std::string prog = vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{prog, "-p", d, "-c", dir_.File("nginx.conf")});
    if (!vt::WaitForPort(tls_port_, 20s) || !vt::WaitForPort(tls12_port_, 20s))
      throw std::runtime_error("nginx did not start: " + proc_->Errors() + ReadAll(dir_.File("error.log")));
  }
  uint16_t TLSPort() const { return tls_port_; }
  uint16_t TLS12Port() const { return tls12_port_; }
  std::string AccessLog() const { return ReadAll(dir_.File("access.log")); }

 private:
  vt::TempDir dir_;
  uint16_t tls_port_, tls12_port_;
  std::unique_ptr<vt::Process> proc_;
};

// Records every byte read from and written to a connection.
class Tap final : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await conn_->Read(b);
    std::lock_guard lock(mu_);
    in_.append(reinterpret_cast<const char*>(b.data()), r.n);
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await conn_->Write(b);
    std::lock_guard lock(mu_);
    out_.append(reinterpret_cast<const char*>(b.data()), r.n);
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::string In() const {
    std::lock_guard lock(mu_);
    return in_;
  }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::string in_, out_;
};

// "127.0.0.1:443" and the like.
inline netip::AddrPort LoopbackAddr(const std::string& address) {
  auto colon = address.rfind(':');
  auto ip = netip::IPAddr::Parse(address.substr(0, colon));
  if (!ip) throw std::runtime_error("not an address: " + address);
  return netip::AddrPort{*ip, uint16_t(std::stoi(address.substr(colon + 1)))};
}

// The connections a server dialled, tapped.
struct TapLog {
  std::mutex mu;
  std::vector<std::shared_ptr<Tap>> taps;
  std::shared_ptr<Tap> Last() {
    std::lock_guard lock(mu);
    return taps.empty() ? nullptr : taps.back();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return taps.size();
  }
};

inline asio::awaitable<Result<net::ConnPtr>> DialTapped(std::shared_ptr<TapLog> log, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await net::DialTCP(ex, LoopbackAddr(address));
  if (!c) co_return c.error();
  auto t = std::make_shared<Tap>(*c);
  {
    std::lock_guard lock(log->mu);
    log->taps.push_back(t);
  }
  co_return net::ConnPtr(t);
}

// A camouflage server under test: its handshake on each accepted stream,
// and how it names the user of a connection it handed on.
struct Layer {
  std::function<asio::awaitable<Result<net::ConnPtr>>(net::ConnPtr)> serve;
  std::function<std::pair<std::string, bool>(const net::ConnPtr&)> user;
};

// What the server saw: its errors, the users of its connections, and the
// accepted connections' taps.
struct Seen {
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, bool>> users;
  std::vector<std::shared_ptr<Tap>> accepted;
  size_t Done() {
    std::lock_guard lock(mu);
    return errors.size() + users.size();
  }
};

// Runs the layer on one accepted stream and echoes what it hands on.
inline asio::awaitable<void> Serve(Layer layer, std::shared_ptr<Seen> seen, net::ConnPtr raw) {
  auto tap = std::make_shared<Tap>(raw);
  {
    std::lock_guard lock(seen->mu);
    seen->accepted.push_back(tap);
  }
  auto inner = co_await layer.serve(tap);
  if (!inner) {
    tap->Close();
    std::lock_guard lock(seen->mu);
    seen->errors.push_back(inner.error().Message());
    co_return;
  }
  {
    std::lock_guard lock(seen->mu);
    seen->users.push_back(layer.user(*inner));
  }
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await (*inner)->Read(b);
    if (r.n) {
      auto w = co_await (*inner)->Write(std::span(b).first(r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  (*inner)->Close();
}

inline asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, Layer layer, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(l->Acceptor().get_executor(), Serve(layer, seen, *c), asio::detached);
  }
}

// A layer's server on loopback, on a worker of its own, with the
// connections it dials tapped: the subclass builds its configuration with
// targets and starts the layer.
class LayerServer {
 public:
  explicit LayerServer(runtime::Workers& w)
      : ex_(w.At(0)), l_(*net::TcpListener::Listen(w.At(0), {netip::IPAddr::V4(127, 0, 0, 1), 0})) {}
  ~LayerServer() { l_->Close(); }
  uint16_t Port() const { return l_->Addr().Port(); }
  std::string At() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string)> Dialer() const {
    return [log = targets](Context::Ptr, std::string address) { return DialTapped(log, std::move(address)); };
  }

  std::shared_ptr<TapLog> targets = std::make_shared<TapLog>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 protected:
  void Start(Layer layer) { asio::co_spawn(ex_, AcceptLoop(l_, std::move(layer), seen), asio::detached); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<net::TcpListener> l_;
};

// Waits on a condition the server's worker makes true.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline asio::awaitable<void> WriteAll(net::ConnPtr c, std::shared_ptr<std::string> data) {
  co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
}

// Writes n bytes and reads them back while writing.
inline asio::awaitable<Result<std::string>> Echo(net::ConnPtr c, size_t n) {
  auto data = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*data)[i] = char(i * 7 + i / 251);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WriteAll(c, data), asio::detached);
  std::string got;
  std::vector<uint8_t> b(65536);
  while (got.size() < n) {
    auto r = co_await c->Read(b);
    got.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) co_return Error::Wrap("echo read", Error(r.ec));
  }
  if (got != *data) co_return Error::New("echo differs");
  co_return got;
}

// The payload lengths of the TLS records of a byte stream.
inline std::vector<size_t> RecordLengths(const std::string& s) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t n = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
    out.push_back(n);
    at += 5 + n;
  }
  return out;
}

// The first TLS record of a byte stream.
inline std::string FirstRecord(const std::string& s) {
  if (s.size() < 5) return {};
  size_t n = size_t(uint8_t(s[3])) << 8 | uint8_t(s[4]);
  return s.substr(0, 5 + n);
}

// A client connection through a layer, with the tap under it and the
// bytes each way of the handshake (left 0 where a test does not count them).
struct Dialed {
  Result<net::ConnPtr> conn = Error::New("not dialled");
  std::shared_ptr<Tap> tap;
  size_t hsIn = 0, hsOut = 0;
};

// One worker for the servers, an io_context for the clients, the test root
// trusted; skipped without nginx. CAMO_DEBUG=1 logs at debug level.
class NginxPeer : public ::testing::Test {
 protected:
  NginxPeer() : workers_(1) {
    (void)T();
    if (std::getenv("CAMO_DEBUG")) log::SetLevel(log::LogLevel::kDebug);
    workers_.Start();
  }
  ~NginxPeer() override {
    workers_.Stop();
    workers_.Join();
  }
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  }
  runtime::Workers workers_;
  asio::io_context io_;
};

}  // namespace veltrane::camotest
