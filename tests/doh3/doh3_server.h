// A test DNS-over-HTTPS server on the HTTP/3 layer, in its own thread:
// GET /dns-query?dns=... goes to an upstream over UDP (dnsmasq) and its
// reply comes back as application/dns-message. It keeps what it saw of
// each request, and can answer with an oversized body instead.
#pragma once

#include "core/common/base64/base64.h"
#include "core/common/http3/http3.h"
#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace veltrane::testdoh3 {

struct Seen {
  std::string method, path;
  bool userAgent = false;  // any User-Agent field
  uint16_t id = 0;
  bool early = false;  // the connection used 0-RTT
};

class Server {
 public:
  explicit Server(uint16_t upstream_port, quic::Config cfg = {})
      : upstream_(upstream_port), work_(asio::make_work_guard(io_)) {
    // A port below the ephemeral range: tests bind the same number over TCP,
    // and an ephemeral one may be some connection's at that moment.
    auto pc = net::UdpConn::Listen(io_.get_executor(),
                                   {*netip::IPAddr::Parse("127.0.0.1"), veltrane::testing::FreePort()});
    quic::TLSSettings tls;
    auto der = leaf_.Cert.Raw();
    tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    tls.keyPEM = leaf_.KeyPEM;
    tls.alpn = {"h3"};
    l_ = *quic::Listener::Listen(*pc, tls, cfg);
    srv_ = std::make_shared<http3::Server>([this](http3::StreamPtr s) { return Serve(std::move(s)); });
    asio::co_spawn(io_, srv_->Serve(l_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [s = srv_] { s->Close(); });
    work_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return l_->Addr().Port(); }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(Port()) + "/dns-query";
  }
  const tls::testcerts::Issued& Leaf() const { return leaf_; }
  std::atomic<bool> oversize{false};
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> Serve(http3::StreamPtr s) {
    const auto& rq = s->Request();
    Seen seen;
    seen.method = rq.method;
    seen.path = rq.path;
    seen.userAgent = std::any_of(rq.headers.begin(), rq.headers.end(),
                                 [](const http3::Header& h) { return h.name == "user-agent"; });
    seen.early = s->GetConn()->QUIC()->Used0RTT();
    std::vector<uint8_t> q;
    if (auto at = rq.path.find("?dns="); at != std::string::npos) {
      auto d = base64::Decode(rq.path.substr(at + 5), base64::Alphabet::kURL, base64::Padding::kUnpadded);
      if (d) q.assign(d->begin(), d->end());
    }
    if (q.size() >= 2) seen.id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(seen);
    }
    if (q.size() < 12) {
      s->Respond(400, {});
      co_return;
    }
    if (oversize.load()) {
      s->Respond(200, {{"content-type", "application/dns-message"}});
      std::vector<uint8_t> big(70000, 0);
      co_await s->Write(big);
      co_return;
    }
    auto pc = net::UdpConn::Listen(io_.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return;
    // Named first: g++ 12 may destroy a temporary built inside a co_await
    // twice.
    const net::Address upstream = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), upstream_});
    co_await (*pc)->WriteTo(q, upstream);
    std::vector<uint8_t> r(65535);
    (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
    auto got = co_await (*pc)->ReadFrom(r);
    (*pc)->Close();
    if (got.ec) {
      s->Respond(502, {});
      co_return;
    }
    s->Respond(200, {{"content-type", "application/dns-message"}});
    co_await s->Write(std::span(r).first(got.n));
  }

  uint16_t upstream_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tls::testcerts::Issued ca_ = tls::testcerts::MakeCA("doh3 CA");
  tls::testcerts::Issued leaf_ = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca_);
  quic::ListenerPtr l_;
  std::shared_ptr<http3::Server> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace veltrane::testdoh3
