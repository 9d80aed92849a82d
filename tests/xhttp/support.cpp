#include "tests/xhttp/support.h"

#include "core/common/httpserver/httpserver.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/x509.h"
#include "core/listener/reality/reality.h"
#include "core/transport/vless/vless.h"
#include "tests/support/relay_server.h"

#include <boost/asio/detached.hpp>

#include <fstream>
#include <sstream>

namespace xhttptest {

using veltrane::Error;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Must(const vt::RunResult& r, const char* what) {
  if (r.status != 0) throw std::runtime_error(std::string(what) + ": " + r.err);
}

}  // namespace

Pki::Pki() {
  Need("openssl", "openssl");
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto args = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  Must(vt::Run(args({"openssl", "req", "-x509"}, {"-keyout", dir.File("ca.key"), "-out", dir.File("ca.pem"), "-days",
                                                   "2", "-subj", "/CN=xhttp test CA"})),
       "ca");
  Must(vt::Run(args({"openssl", "req"}, {"-keyout", dir.File("key.pem"), "-out", dir.File("leaf.csr"), "-subj",
                                         "/CN=" + kHostName})),
       "csr");
  dir.Write("ext.cnf", "subjectAltName=DNS:" + kHostName + ",IP:127.0.0.1\n");
  Must(vt::Run({"openssl", "x509", "-req", "-in", dir.File("leaf.csr"), "-CA", dir.File("ca.pem"), "-CAkey",
                dir.File("ca.key"), "-CAcreateserial", "-out", dir.File("cert.pem"), "-days", "2", "-extfile",
                dir.File("ext.cnf")}),
       "sign");
}

std::string EchoLog::Endings() {
  std::lock_guard lk(mu);
  std::string s;
  for (const auto& e : endings) s += e + "\n";
  return s;
}

namespace {

asio::awaitable<void> EchoConn(net::ConnPtr c, std::shared_ptr<EchoLog> log) {
  if (log) log->conns++;
  std::vector<uint8_t> b(64 * 1024);
  std::string ending = "eof";
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0) {
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
      if (w.ec) {
        ending = "write: " + w.ec.message();
        break;
      }
    }
    if (r.ec) {
      if (!veltrane::IsEOFCode(r.ec)) ending = r.ec.message();
      break;
    }
  }
  if (log) {
    std::lock_guard lk(log->mu);
    log->endings.push_back(ending);
  }
  c->Close();
}

asio::awaitable<void> VlessConn(net::ConnPtr c, std::shared_ptr<std::atomic<int>> served) {
  std::vector<uint8_t> b(4096);
  size_t have = 0;
  veltrane::transport::vless::Request req;
  for (;;) {
    auto r = co_await c->Read(std::span<uint8_t>(b).subspan(have));
    if (r.ec) {
      c->Close();
      co_return;
    }
    have += r.n;
    auto p = veltrane::transport::vless::ParseRequest(std::span<const uint8_t>(b.data(), have));
    if (!p) {
      c->Close();
      co_return;
    }
    if (p->size > 0) {
      req = *p;
      break;
    }
    if (have == b.size()) {
      c->Close();
      co_return;
    }
  }
  if (served) (*served)++;
  std::string host;
  const auto& a = req.dst.Addr;
  if (req.dst.AddrType == veltrane::transport::vless::kAtypIPv4 && a.size() == 4) {
    host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  } else if (req.dst.AddrType == veltrane::transport::vless::kAtypDomain && !a.empty()) {
    host.assign(a.begin() + 1, a.end());
  } else {
    c->Close();
    co_return;
  }
  auto up = co_await veltrane::testing::DialTcp(host, req.dst.Port);
  if (!up) {
    c->Close();
    co_return;
  }
  if (auto awaited = co_await c->Write(veltrane::transport::vless::kResponse); awaited.ec) co_return;
  if (have > req.size) co_await (*up)->Write(std::span<const uint8_t>(b.data() + req.size, have - req.size));
  co_await net::Relay(c, *up);
}

}  // namespace

xh::ConnHandler Echo(std::shared_ptr<EchoLog> log) {
  return [log](net::ConnPtr c) { return EchoConn(std::move(c), log); };
}

xh::ConnHandler Vless(std::shared_ptr<std::atomic<int>> served) {
  return [served](net::ConnPtr c) { return VlessConn(std::move(c), served); };
}

struct Server::State {
  veltrane::runtime::Workers workers;
  std::shared_ptr<net::TcpListener> listener;
  veltrane::httpserver::Handler handler;
  std::shared_ptr<const veltrane::tls::Config> tls;
  std::shared_ptr<const veltrane::listener::reality::Settings> reality;
  std::shared_ptr<std::function<void()>> closeSessions = std::make_shared<std::function<void()>>();
  explicit State(int n) : workers(static_cast<size_t>(n)) {}
};

namespace {

asio::awaitable<void> ServeOne(net::ConnPtr c, veltrane::httpserver::Handler h,
                               std::shared_ptr<const veltrane::tls::Config> tls,
                               std::shared_ptr<const veltrane::listener::reality::Settings> reality) {
  if (reality) {
    auto r = co_await veltrane::listener::reality::Serve(veltrane::Context::Background(), c, reality);
    if (!r) co_return;
    c = *r;
  } else if (tls) {
    auto t = co_await veltrane::tls::AcceptContext(veltrane::Context::Background(), c, tls);
    if (!t) {
      c->Close();
      co_return;
    }
    c = *t;
  }
  co_await veltrane::httpserver::ServeConn(c, std::move(h));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, veltrane::httpserver::Handler h,
                                 std::shared_ptr<const veltrane::tls::Config> tls,
                                 std::shared_ptr<const veltrane::listener::reality::Settings> reality) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    veltrane::runtime::Spawn((*c)->GetExecutor(), ServeOne(*c, h, tls, reality), "xhttp test conn");
  }
}

}  // namespace

Server::Server(Options o) : st_(std::make_shared<State>(o.threads)) {
  xh::ServerOptions so;
  so.clock = o.clock;
  so.closer = st_->closeSessions;
  auto h = xh::NewServerHandler(o.cfg, o.handler ? o.handler : Echo(), o.other, so);
  if (!h) throw std::runtime_error("handler: " + h.error().Message());
  st_->handler = *h;
  if (o.tls) {
    auto cert = veltrane::tls::X509KeyPair(ReadFile(o.tls->Cert()), ReadFile(o.tls->Key()));
    if (!cert) throw std::runtime_error("certificate: " + cert.error().Message());
    auto cfg = std::make_shared<veltrane::tls::Config>();
    cfg->Certificates.push_back(*cert);
    cfg->NextProtos = {"h2", "http/1.1"};
    st_->tls = cfg;
  }
  if (!o.realityKey.empty()) {
    veltrane::listener::reality::Config rc;
    rc.Dest = o.realityDest;
    rc.PrivateKey = o.realityKey;
    rc.ShortID = {"a1b2"};
    rc.ServerNames = {kRealityName};
    rc.MaxTimeDifference = 60'000'000;  // microseconds
    auto b = veltrane::listener::reality::Build(
        rc, [](veltrane::Context::Ptr, std::string address) -> asio::awaitable<veltrane::Result<net::ConnPtr>> {
          auto colon = address.rfind(':');
          const std::string host = address.substr(0, colon);
          co_return co_await veltrane::testing::DialTcp(host, static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
        });
    if (!b) throw std::runtime_error("reality: " + b.error().Message());
    st_->reality = std::shared_ptr<const veltrane::listener::reality::Settings>(*b, &(*b)->Get());
  }
  auto* st = st_.get();
  auto l = net::TcpListener::Listen(st->workers.At(0), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0},
                                    [st] { return st->workers.Next(); });
  if (!l) throw std::runtime_error("listen: " + l.error().Message());
  st_->listener = *l;
  port_ = (*l)->Addr().AddrPort().port;
  st_->workers.Start();
  asio::co_spawn(st_->workers.At(0), AcceptLoop(*l, st_->handler, st_->tls, st_->reality), asio::detached);
}

Server::~Server() {
  // Sessions hold their requests, whose connections hold the handler:
  // ended first, so nothing stays behind when the workers stop.
  if (*st_->closeSessions) (*st_->closeSessions)();
  st_->listener->Close();
  st_->workers.Stop();
  st_->workers.Join();
}

}  // namespace xhttptest

#include "tests/xhttp/client_util.h"

namespace xhttptest {

xh::TransportMaker Maker(Dialer d) {
  std::shared_ptr<const veltrane::tls::Config> base;
  if (d.tls) {
    auto cfg = std::make_shared<veltrane::tls::Config>();
    cfg->RootCAs = std::make_shared<veltrane::tls::CertPool>();
    cfg->RootCAs->AppendCertsFromPEM(ReadFile(d.tls->CA()));
    cfg->ServerName = d.serverName;
    base = cfg;
  }
  return [d, base]() {
    auto dials = d.dials;
    const uint16_t port = d.port;
    xh::DialRawFunc raw = [dials, port](veltrane::Context::Ptr) -> asio::awaitable<veltrane::Result<net::ConnPtr>> {
      (*dials)++;
      const std::string host = "127.0.0.1";
      co_return co_await veltrane::testing::DialTcp(host, port);
    };
    xh::WrapTLSFunc wrap;
    if (base) {
      wrap = [base](veltrane::Context::Ptr ctx, net::ConnPtr c,
                    bool isH2) -> asio::awaitable<veltrane::Result<net::ConnPtr>> {
        auto cfg = std::make_shared<veltrane::tls::Config>(*base);
        cfg->NextProtos = {isH2 ? "h2" : "http/1.1"};
        auto t = co_await veltrane::tls::DialContext(ctx, c, cfg);
        if (!t) co_return t.error();
        co_return net::ConnPtr(*t);
      };
    }
    return xh::NewTransport(raw, wrap, nullptr, d.alpn, std::chrono::milliseconds(0));
  };
}

asio::awaitable<bool> EchoExchange(net::ConnPtr c, size_t n, std::chrono::milliseconds limit) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto writer = [](net::ConnPtr c, std::vector<uint8_t> data) -> asio::awaitable<void> {
    // Several writes of uneven size.
    size_t at = 0, step = 1000;
    while (at < data.size()) {
      const size_t k = std::min(step, data.size() - at);
      auto w = co_await c->Write(std::span<const uint8_t>(data.data() + at, k));
      if (w.ec) co_return;
      at += k;
      step = step * 3 % 70000 + 1;
    }
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  veltrane::runtime::Spawn(ex, writer(c, data), "echo writer");
  c->SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::vector<uint8_t> got;
  std::vector<uint8_t> b(32 * 1024);
  while (got.size() < n) {
    auto r = co_await c->Read(b);
    got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) break;
  }
  c->SetReadDeadline(net::kNoDeadline);
  co_return got == data;
}

}  // namespace xhttptest
