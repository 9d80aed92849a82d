// A CONNECT-IP and CONNECT server for tests, over HTTP/3 and HTTP/2: it
// demands the client certificate of the enrolled key, checks the client's
// SETTINGS (0x33 and 0x276), :protocol "cf-connect-ip" and the route
// advertisement, and hands every packet of a tunnel to a handler whose
// answers go back into the tunnel. A plain CONNECT (the stream client's)
// is relayed to its target. Test-only.
#pragma once

#include "core/common/http2/http2.h"
#include "core/common/http3/http3.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/component/tun/packet.h"
#include "core/component/tls/x509.h"
#include "core/transport/masque/capsule.h"
#include "core/transport/masque/connectip.h"
#include "core/transport/masque/tls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace veltrane::transport::masque::testing {

// An ECDSA P-256 key as DER (SEC 1 private, PKIX public) and PEM.
struct ECKey {
  std::vector<uint8_t> privateDER, publicDER;
  std::string privatePEM;
  static ECKey Make() {
    ECKey k;
    EVP_PKEY* p = EVP_EC_gen("P-256");
    unsigned char* out = nullptr;
    int n = i2d_PrivateKey(p, &out);
    k.privateDER.assign(out, out + n);
    OPENSSL_free(out);
    out = nullptr;
    n = i2d_PUBKEY(p, &out);
    k.publicDER.assign(out, out + n);
    OPENSSL_free(out);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, p, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(b, &data);
    k.privatePEM.assign(data, size_t(len));
    BIO_free(b);
    EVP_PKEY_free(p);
    return k;
  }
};

// The packets of one tunnel: reply sends a packet back into it.
using PacketHandler = std::function<void(std::vector<uint8_t> packet, std::function<void(std::vector<uint8_t>)> reply)>;

struct TestServerOptions {
  ECKey serverKey = ECKey::Make();  // the key the client pins
  std::vector<uint8_t> enrolled;    // the client key accepted (PKIX DER); empty: none
  int status = 200;                 // the CONNECT-IP answer
  int connectStatus = 200;          // the answer to a plain CONNECT
  PacketHandler onPacket;
};

class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  static std::shared_ptr<TestServer> Start(const asio::any_io_executor& ex, TestServerOptions opt) {
    auto s = std::shared_ptr<TestServer>(new TestServer(std::move(opt)));
    auto cert = GenerateCert(s->opt_.serverKey.privateDER);
    if (!cert) throw std::runtime_error(cert.error().Message());
    s->cert_ = *cert;
    std::weak_ptr<TestServer> w = s;

    // HTTP/3 on a loopback UDP socket.
    quic::TLSSettings tls;
    tls.certChain = {*cert};
    tls.keyPEM = s->opt_.serverKey.privatePEM;
    tls.alpn = {"h3"};
    tls.requireClientCert = true;
    tls.verifyPeer = [w](const std::vector<std::vector<uint8_t>>& chain) {
      auto self = w.lock();
      return self ? self->checkClient(chain) : Error::New("gone");
    };
    auto pc = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) throw std::runtime_error(pc.error().Message());
    quic::Config qc;
    qc.enableDatagrams = true;
    auto l = quic::Listener::Listen(*pc, tls, qc);
    if (!l) throw std::runtime_error(l.error().Message());
    s->listener_ = *l;
    http3::ServerOptions so;
    so.settings.enableDatagrams = true;
    so.settings.enableExtendedConnect = true;
    s->h3_ = std::make_shared<http3::Server>(
        [w](http3::StreamPtr st) -> asio::awaitable<void> {
          if (auto self = w.lock()) co_await self->serveH3(std::move(st));
        },
        so);
    asio::co_spawn(ex, s->h3_->Serve(s->listener_), asio::detached);

    // HTTP/2 over TLS on a loopback TCP listener.
    auto tl = net::TcpListener::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!tl) throw std::runtime_error(tl.error().Message());
    s->tcp_ = *tl;
    asio::co_spawn(ex, AcceptH2(s), asio::detached);
    return s;
  }

  net::Address QUICAddr() const { return listener_->Addr(); }
  net::Address TCPAddr() const { return tcp_->Addr(); }
  const std::vector<uint8_t>& ServerPublicKey() const { return opt_.serverKey.publicDER; }
  void Close() {
    h3_->Close();
    tcp_->Close();
  }

  std::atomic<int> tunnels{0}, connects{0}, refusedCerts{0};
  std::atomic<bool> settingsOK{false}, routesOK{false};
  std::string lastAuthority() const {
    std::lock_guard lk(mu_);
    return lastAuthority_;
  }
  std::string lastPath() const {
    std::lock_guard lk(mu_);
    return lastPath_;
  }

 private:
  explicit TestServer(TestServerOptions opt) : opt_(std::move(opt)) {}

  Error checkClient(const std::vector<std::vector<uint8_t>>& chain) {
    Error e = opt_.enrolled.empty() ? Error::New("no key enrolled") : VerifyPinned(chain, opt_.enrolled);
    if (e) refusedCerts++;
    return e;
  }

  void record(const std::string& authority, const std::string& path) {
    std::lock_guard lk(mu_);
    lastAuthority_ = authority;
    lastPath_ = path;
  }

  asio::awaitable<void> serveH3(http3::StreamPtr st) {
    const auto& rq = st->Request();
    record(rq.authority, rq.path);
    if (rq.method != "CONNECT") {
      st->Respond(405, {});
      co_return;
    }
    if (rq.protocol.empty()) {  // the stream client's CONNECT
      co_await relay(st, rq.authority);
      co_return;
    }
    auto peer = co_await st->GetConn()->ReceivedSettings();
    settingsOK = peer && peer->Get(http3::kSettingsH3Datagram) == 1 && peer->Get(kSettingsH3DatagramDraft) == 1;
    if (rq.protocol != kConnectIPProtocol || http3::HeaderValue(rq.headers, "capsule-protocol") != "?1") {
      st->Respond(400, {});
      co_return;
    }
    tunnels++;
    st->Respond(opt_.status, {{"capsule-protocol", "?1"}});
    if (opt_.status != 200) co_return;
    // The route advertisement comes first on the stream.
    asio::co_spawn(
        st->GetExecutor(),
        [](std::weak_ptr<TestServer> w, http3::StreamPtr st) -> asio::awaitable<void> {
          const auto want = RouteAdvertisement(DefaultRoutes());
          std::vector<uint8_t> got(want.size());
          if (auto awaited = co_await net::ReadFull(*st, got)) co_return;
          if (auto self = w.lock()) self->routesOK = got == want;
        }(weak_from_this(), st),
        asio::detached);
    for (;;) {
      auto d = co_await st->ReceiveDatagram();
      if (!d) co_return;
      auto p = PacketOfDatagram(*d);
      if (p.empty() || !opt_.onPacket) continue;
      std::weak_ptr<http3::Stream> ws = st;
      opt_.onPacket(std::vector<uint8_t>(p.begin(), p.end()), [ws](std::vector<uint8_t> reply) {
        auto s = ws.lock();
        if (!s) return;
        asio::co_spawn(
            s->GetExecutor(),
            [](http3::StreamPtr s, std::vector<uint8_t> payload) -> asio::awaitable<void> {
              co_await s->SendDatagram(payload);
            }(s, DatagramPayload(reply)),
            asio::detached);
      });
    }
  }

  asio::awaitable<void> relay(http3::StreamPtr st, const std::string& authority) {
    connects++;
    if (opt_.connectStatus != 200) {
      st->Respond(opt_.connectStatus, {});
      co_return;
    }
    auto to = net::Address::ParseSocks(authority);
    Result<std::shared_ptr<net::TcpConn>> out = Error::New("not an IP address");
    if (to.IP().IsValid()) out = co_await net::DialTCP(st->GetExecutor(), to.AddrPort());
    if (!out) {
      st->Respond(502, {});
      co_return;
    }
    st->Respond(200, {});
    co_await net::Relay(st, *out);
  }

  static asio::awaitable<void> AcceptH2(std::shared_ptr<TestServer> self) {
    std::weak_ptr<TestServer> w = self;
    auto tcp = self->tcp_;
    auto pair = tls::X509KeyPair(PEM(self->cert_), self->opt_.serverKey.privatePEM);
    self.reset();
    if (!pair) co_return;
    auto cfg = std::make_shared<tls::Config>();
    cfg->Certificates = {*pair};
    cfg->NextProtos = {"h2"};
    cfg->ClientAuth = tls::ClientAuthType::RequireAnyClientCert;
    cfg->VerifyPeerCertificate = [w](const std::vector<std::vector<uint8_t>>& raw,
                                     const std::vector<std::vector<tls::X509Certificate>>&) {
      auto s = w.lock();
      return s ? s->checkClient(raw) : Error::New("gone");
    };
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await tcp->Accept();
      if (!c) co_return;
      asio::co_spawn(
          ex,
          [](std::weak_ptr<TestServer> w, net::ConnPtr raw, std::shared_ptr<tls::Config> cfg) -> asio::awaitable<void> {
            auto tc = co_await tls::AcceptContext(Context::Background(), raw, cfg);
            if (!tc) {
              raw->Close();
              co_return;
            }
            http2::Session::Server(*tc, {}, [w](http2::StreamPtr st) -> asio::awaitable<void> {
              if (auto self = w.lock()) co_await self->serveH2(std::move(st));
            });
          }(w, *c, cfg),
          asio::detached);
    }
  }

  asio::awaitable<void> serveH2(http2::StreamPtr st) {
    const auto& rq = st->Request();
    record(rq.authority, rq.path);
    if (rq.method != "CONNECT" || http2::HeaderValue(rq.headers, "cf-connect-proto") != kConnectIPProtocol) {
      st->Respond(400, {});
      co_return;
    }
    tunnels++;
    st->Respond(opt_.status, {});
    if (opt_.status != 200) co_return;
    CapsuleReader r(*st);
    auto write = std::make_shared<std::mutex>();
    for (;;) {
      auto v = co_await r.ReadDatagram();
      if (!v) co_return;
      if (!opt_.onPacket) continue;
      std::weak_ptr<http2::Stream> ws = st;
      opt_.onPacket(std::move(*v), [ws](std::vector<uint8_t> reply) {
        auto s = ws.lock();
        if (!s) return;
        std::vector<uint8_t> capsule;
        AppendCapsule(capsule, kCapsuleDatagram, reply);
        asio::co_spawn(
            s->GetExecutor(),
            [](http2::StreamPtr s, std::vector<uint8_t> c) -> asio::awaitable<void> { co_await s->Write(c); }(s, capsule),
            asio::detached);
      });
    }
  }

  static std::string PEM(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, size_t(n));
    BIO_free(b);
    X509_free(x);
    return out;
  }

  TestServerOptions opt_;
  std::vector<uint8_t> cert_;
  quic::ListenerPtr listener_;
  std::shared_ptr<http3::Server> h3_;
  std::shared_ptr<net::TcpListener> tcp_;
  mutable std::mutex mu_;
  std::string lastAuthority_, lastPath_;
};

// Answers ICMP echo requests and UDP datagrams (to any address) by
// swapping the addresses; keeps the TTL and header checksum each IPv4
// packet arrived with.
struct Responder {
  std::mutex mu;
  std::vector<std::pair<uint8_t, bool>> seen;  // TTL, checksum valid

  PacketHandler Handler() {
    return [this](std::vector<uint8_t> p, std::function<void(std::vector<uint8_t>)> reply) {
      if (p.size() < 20 || (p[0] >> 4) != 4) return;
      const size_t ihl = size_t(p[0] & 15) * 4;
      {
        std::lock_guard lk(mu);
        seen.emplace_back(p[8], ihl >= 20 && ihl <= p.size() && IPv4HeaderChecksum(std::span(p).first(ihl)) == 0);
      }
      if (ihl < 20 || p.size() < ihl + 8) return;
      std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
      p[8] = 64;
      if (p[9] == 1 && p[ihl] == 8) {  // echo request: the reply
        p[ihl] = 0;
        p[ihl + 2] = p[ihl + 3] = 0;
        const uint16_t cs = uint16_t(~tun::Checksum(std::span(p).subspan(ihl)));
        p[ihl + 2] = uint8_t(cs >> 8);
        p[ihl + 3] = uint8_t(cs);
      } else if (p[9] == 17) {  // UDP: ports swapped, no checksum
        std::swap_ranges(p.begin() + long(ihl), p.begin() + long(ihl) + 2, p.begin() + long(ihl) + 2);
        p[ihl + 6] = p[ihl + 7] = 0;
      } else {
        return;
      }
      p[10] = p[11] = 0;
      const uint16_t s = IPv4HeaderChecksum(std::span(p).first(ihl));
      p[10] = uint8_t(s >> 8);
      p[11] = uint8_t(s);
      reply(std::move(p));
    };
  }
};

}  // namespace veltrane::transport::masque::testing
