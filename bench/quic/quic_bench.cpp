// QUIC goodput: one bulk stream on loopback against TCP + TLS 1.3
// (AES-128-GCM) with a thread per side in both cases, then each congestion
// controller through the impairment relay (1 % loss each way, 50 ms RTT, a
// 100 Mbit/s bottleneck). Prints MB/s and the ratios the goals name.
//
//   bench_quic [loopback MB] [seconds per controller] [all|loopback|quic|relay|relay:NAME,...] [rounds]
//
// Rounds repeat the loopback pair as well as each relay controller.
// "quic" runs only the QUIC half of the loopback run, for profiles; the
// relay names are cubic, new_reno, bbr_orbis_v1, bbr, brutal and builtin.
#include "core/common/quic/congestion_adapter.h"
#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"
#include "tests/support/udp_impair.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace veltrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const tls::testcerts::Issued& CA() {
  static auto ca = tls::testcerts::MakeCA("bench CA");
  return ca;
}
const tls::testcerts::Issued& Leaf() {
  static auto leaf = tls::testcerts::MakeLeaf("localhost", {"localhost"}, &CA());
  return leaf;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- QUIC --------------------------------------------------------------------

struct QuicServer {
  asio::io_context io;
  quic::ListenerPtr listener;
  std::atomic<uint64_t> bytes{0};
  std::thread thread;

  QuicServer() {
    quic::TLSSettings st;
    auto der = Leaf().Cert.Raw();
    st.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    st.keyPEM = Leaf().KeyPEM;
    st.alpn.push_back("bench");
    auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (pc) (*pc)->Socket().set_option(asio::ip::udp::socket::receive_buffer_size(4 << 20));
    // Flow control never the limit: the runs measure the senders.
    quic::Config cfg;
    cfg.initialStreamReceiveWindow = 16 << 20;
    cfg.initialConnectionReceiveWindow = 24 << 20;
    cfg.maxStreamReceiveWindow = 32 << 20;
    cfg.maxConnectionReceiveWindow = 48 << 20;
    listener = *quic::Listener::Listen(*pc, st, cfg);
    asio::co_spawn(io, Accept(this), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~QuicServer() {
    asio::post(io, [this] { listener->Close(); });
    std::this_thread::sleep_for(50ms);
    io.stop();
    thread.join();
  }
  static asio::awaitable<void> Accept(QuicServer* s) {
    for (;;) {
      auto c = co_await s->listener->Accept();
      if (!c) co_return;
      asio::co_spawn(s->io, Drain(s, *c), asio::detached);
    }
  }
  // Counts what arrives; at the stream's end it answers one byte.
  static asio::awaitable<void> Drain(QuicServer* s, quic::ConnectionPtr c) {
    auto st = co_await c->AcceptStream();
    if (!st) co_return;
    std::vector<uint8_t> b(256 * 1024);
    for (;;) {
      auto r = co_await (*st)->Read(b);
      s->bytes.fetch_add(r.n, std::memory_order_relaxed);
      if (r.ec) break;
    }
    uint8_t one = 1;
    co_await (*st)->Write(std::span(&one, 1));
    (*st)->CloseWrite();
  }
};

// Sends total bytes (or, with a duration, as much as it can until then) on
// one stream from a client thread; returns the seconds until the server
// confirmed the end.
double QuicSend(QuicServer& server, net::Address to, uint64_t total, Clock::duration duration,
                const std::string& controller) {
  asio::io_context io;
  double secs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        quic::TLSSettings ct;
        ct.serverName = "localhost";
        auto ca = CA().Cert.Raw();
        ct.rootCAs.push_back(std::vector<uint8_t>(ca.begin(), ca.end()));
        ct.alpn.push_back("bench");
        auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
        (*pc)->Socket().set_option(asio::ip::udp::socket::send_buffer_size(4 << 20));
        (*pc)->Socket().set_option(asio::ip::udp::socket::receive_buffer_size(4 << 20));
        auto c = co_await quic::Dial(*pc, to, ct, {});
        if (!c) {
          std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
          co_return;
        }
        if (controller == "brutal") {
          quic::InstallCongestionControl(**c, std::make_unique<transport::tuic::congestion_v2::BrutalSender>(10'000'000));
        } else if (!controller.empty()) {
          transport::tuic::common::SetCongestionController(**c, controller, 0, "");
        }
        auto s = co_await (*c)->OpenStream();
        if (!s) co_return;
        std::vector<uint8_t> chunk(256 * 1024, 0x5a);
        const auto start = Clock::now();
        uint64_t sent = 0;
        while (duration.count() > 0 ? Clock::now() - start < duration : sent < total) {
          auto w = co_await (*s)->Write(chunk);
          if (w.ec) break;
          sent += chunk.size();
        }
        if (duration.count() > 0) {
          // Goodput over the fixed time: what the server has read by then.
          secs = Seconds(Clock::now() - start);
          (*c)->CloseWithError(0, "");
          co_return;
        }
        (*s)->CloseWrite();
        uint8_t one;
        co_await net::ReadFull(**s, std::span(&one, 1));
        secs = Seconds(Clock::now() - start);
        auto st = (*c)->Stats();
        std::printf("  QUIC packets sent %llu, lost %llu\n", static_cast<unsigned long long>(st.packetsSent),
                    static_cast<unsigned long long>(st.packetsLost));
        (*c)->CloseWithError(0, "");
      },
      asio::detached);
  io.run();
  return secs;
}

// --- TCP + TLS ---------------------------------------------------------------

SSL_CTX* ServerCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  BIO* cb = BIO_new_mem_buf(Leaf().CertPEM.data(), static_cast<int>(Leaf().CertPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(Leaf().KeyPEM.data(), static_cast<int>(Leaf().KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

double TlsSend(uint64_t total, std::string* cipher) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  SSL_CTX* sctx = ServerCtx();
  std::thread server([&] {
    auto sock = acc.accept();
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, sock.native_handle());
    if (SSL_accept(ssl) != 1) return;
    std::vector<uint8_t> b(256 * 1024);
    uint64_t got = 0;
    while (got < total) {
      int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    uint8_t one = 1;
    SSL_write(ssl, &one, 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  });
  asio::ip::tcp::socket c(io);
  c.connect(acc.local_endpoint());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_ciphersuites(cctx, "TLS_AES_128_GCM_SHA256");
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, c.native_handle());
  double secs = 0;
  if (SSL_connect(ssl) == 1) {
    *cipher = SSL_get_cipher_name(ssl);
    std::vector<uint8_t> chunk(256 * 1024, 0x5a);
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < total; sent += chunk.size())
      if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
    uint8_t one;
    SSL_read(ssl, &one, 1);
    secs = Seconds(Clock::now() - start);
  }
  server.join();
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int per = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string only = argc > 3 ? argv[3] : "all";
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  const uint64_t total = mb << 20;

  // Loopback: QUIC and TLS alternate for `rounds` rounds, so both see the
  // same load on a busy machine; the medians and the median of the
  // rounds' ratios are printed.
  if (only.rfind("relay", 0) != 0) {
    std::vector<double> quic_runs, tls_runs, ratios;
    std::string cipher;
    for (int r = 0; r < rounds; r++) {
      double quic_mbs = 0;
      {
        QuicServer server;
        double s = QuicSend(server, server.listener->Addr(), total, {}, "");
        quic_mbs = static_cast<double>(server.bytes.load()) / 1e6 / s;
      }
      quic_runs.push_back(quic_mbs);
      if (only == "quic") continue;
      double t = TlsSend(total, &cipher);
      tls_runs.push_back(static_cast<double>(total) / 1e6 / t);
      ratios.push_back(quic_mbs / tls_runs.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto list = [](const std::vector<double>& v) {
      std::string all;
      for (double x : v) all += fmt::format(" {:.2f}", x);
      return all;
    };
    if (only == "quic") {
      std::printf("QUIC loopback %8.1f MB/s  (runs:%s)\n", median(quic_runs), list(quic_runs).c_str());
      return 0;
    }
    std::printf("loopback, %llu MB, one stream, %d round(s):\n", static_cast<unsigned long long>(mb), rounds);
    std::printf("  QUIC (built-in cubic)        %8.1f MB/s\n", median(quic_runs));
    std::printf("  TCP + TLS 1.3 %-14s %8.1f MB/s\n", cipher.c_str(), median(tls_runs));
    std::printf("  ratio QUIC / TLS             %8.2f  (goal >= 0.6; rounds:%s)\n", median(ratios),
                list(ratios).c_str());
  }
  if (only == "loopback") return 0;

  // Through the relay: 1 % loss each way, 25 ms each way, 100 Mbit/s, a
  // queue of one bandwidth-delay product.
  testing::Impairment imp;
  imp.loss = 0.01;
  imp.delay = 25ms;
  imp.rate = 12'500'000;
  imp.queue = 625'000;
  // "relay:brutal,bbr" runs only those; each controller runs `rounds`
  // times with a new loss pattern each, and its median is what the ratios
  // use.
  std::printf("relay: 1 %% loss each way, 50 ms RTT, 100 Mbit/s bottleneck, %d s each, %d round(s):\n", per, rounds);
  const char* names[] = {"cubic", "new_reno", "bbr_orbis_v1", "bbr", "brutal", ""};
  double results[6] = {};
  for (int i = 0; i < 6; i++) {
    const std::string name = i == 5 ? "builtin" : names[i];
    if (only.rfind("relay:", 0) == 0 && ("," + only.substr(6) + ",").find("," + name + ",") == std::string::npos)
      continue;
    std::vector<double> runs;
    for (int r = 0; r < rounds; r++) {
      QuicServer server;
      auto srv = server.listener->Addr();
      testing::UdpImpairRelay relay({srv.IP().ToAsio(), srv.Port()}, imp, imp, 7 + static_cast<uint64_t>(i + 100 * r));
      auto ra = relay.Addr();
      auto to = net::Address::UDP({*netip::IPAddr::Parse(ra.address().to_string()), ra.port()});
      double s = QuicSend(server, to, 0, std::chrono::seconds(per), names[i]);
      runs.push_back(static_cast<double>(server.bytes.load()) / 1e6 / s);
    }
    std::string all;
    for (double v : runs) all += fmt::format(" {:.2f}", v);
    std::sort(runs.begin(), runs.end());
    results[i] = runs[runs.size() / 2];
    std::printf("  %-22s %8.2f MB/s  (runs:%s)\n", i == 5 ? "built-in (ngtcp2 cubic)" : names[i], results[i],
                all.c_str());
  }
  if (results[0] > 0 && results[3] > 0)
    std::printf("  ratio bbr / cubic            %8.2f  (goal >= 2)\n", results[3] / results[0]);
  if (results[0] > 0 && results[2] > 0)
    std::printf("  ratio bbr_orbis_v1 / cubic   %8.2f\n", results[2] / results[0]);
  if (results[4] > 0) std::printf("  brutal / its 10 MB/s rate    %8.2f  (goal >= 0.9)\n", results[4] / 10.0);
  return 0;
}
