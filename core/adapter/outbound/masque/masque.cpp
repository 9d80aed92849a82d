#include "core/adapter/outbound/masque/masque.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/vpn/frame.h"
#include "core/common/base64/base64.h"
#include "core/common/pool/pool.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/tls/conn.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/transport/tuic/common/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace veltrane::adapter::outbound::masque {

namespace tm = transport::masque;
namespace tc = transport::tuic::common;

void MasqueOption::Describe(structure::Record<MasqueOption>& r) {
  DescribeServer(r);
  r.Field("PrivateKey", &MasqueOption::PrivateKey, R"(proxy:"private-key")");
  r.Field("PublicKey", &MasqueOption::PublicKey, R"(proxy:"public-key")");
  r.Field("IP", &MasqueOption::IP, R"(proxy:"ip,omitempty")");
  r.Field("IPv6", &MasqueOption::IPv6, R"(proxy:"ipv6,omitempty")");
  r.Field("URI", &MasqueOption::URI, R"(proxy:"uri,omitempty")");
  r.Field("SNI", &MasqueOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("MTU", &MasqueOption::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("UDP", &MasqueOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("HandshakeTimeout", &MasqueOption::HandshakeTimeout, R"(proxy:"handshake-timeout,omitempty")");
  r.Field("SkipCertVerify", &MasqueOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &MasqueOption::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Network", &MasqueOption::Network, R"(proxy:"network,omitempty")");
  r.Field("CongestionController", &MasqueOption::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  r.Field("CWND", &MasqueOption::CWND, R"(proxy:"cwnd,omitempty")");
  r.Field("BBRProfile", &MasqueOption::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  r.Field("IPStackRaw", &MasqueOption::IPStackRaw, R"(proxy:"ip-stack,omitempty")");
  r.Field("RemoteDNSResolve", &MasqueOption::RemoteDNSResolve, R"(proxy:"remote-dns-resolve,omitempty")");
  r.Field("DNS", &MasqueOption::DNS, R"(proxy:"dns,omitempty")");
}

Result<std::vector<netip::Prefix>> MasqueOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!IP.empty()) {
    const std::string text = IP.find('/') == std::string::npos ? IP + "/32" : IP;
    auto p = netip::Prefix::Parse(text);
    if (!p || !p->Addr().Is4()) return Error::Format("ip address parse error: invalid prefix {}", textfmt::Quote(text));
    out.push_back(*p);
  }
  if (!IPv6.empty()) {
    const std::string text = IPv6.find('/') == std::string::npos ? IPv6 + "/128" : IPv6;
    auto p = netip::Prefix::Parse(text);
    if (!p || !p->Addr().Is6()) return Error::Format("ipv6 address parse error: invalid prefix {}", textfmt::Quote(text));
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

struct Masque::Tunnel {
  Context::Ptr ctx;
  Context::CancelFunc cancel;
  tm::IpConnPtr ip;
  http3::ConnPtr h3;
  http2::SessionPtr h2;
  quic::ConnectionPtr qc;
  std::atomic<bool> down{false};
};

Masque::Masque(const BaseOption& base, MasqueOption option) : Base(base), option_(std::move(option)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runCtx_ = ctx;
  runCancel_ = cancel;
}

Masque::~Masque() { Close(); }

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option) {
  if (option.HandshakeTimeout < 0) return Error::New("masque handshake timeout must be non-negative");
  auto ips = vpn::DecodeIPStack(option.IPStackRaw);
  if (!ips) return ips.error();
  option.IPStack = *ips;

  const bool l4 = option.Network == "h3-l4proxy";
  BaseOption b = NewBaseOption(option, constant::AdapterType::kMasque, option.UDP && !l4);
  b.TFO = b.MPTCP = false;
  auto a = std::make_shared<Masque>(b, option);
  a->SetDialer(a->option_.Basic.NewDialer(a->DialOptions()));
  auto& o = a->option_;

  // Keys: the client's EC private key (SEC 1) and the service's public key.
  auto priv = base64::Decode(o.PrivateKey);
  if (!priv) return Error::Format("failed to decode private key: {}", priv.error().Message());
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(priv->data());
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(priv->size()));
    if (!k) return Error::New("failed to parse private key: x509: failed to parse EC private key");
    EVP_PKEY_free(k);
  }
  auto pub = base64::Decode(o.PublicKey);
  if (!pub) return Error::Format("failed to decode public key: {}", pub.error().Message());
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pub->data());
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(pub->size()));
    if (!k) return Error::New("failed to parse public key: x509: failed to parse public key");
    const bool ec = EVP_PKEY_base_id(k) == EVP_PKEY_EC;
    EVP_PKEY_free(k);
    if (!ec) return Error::New("failed to assert public key as ECDSA");
  }

  a->uri_ = o.URI.empty() ? std::string(kDefaultURI) : o.URI;
  const std::string sni = !o.SNI.empty() ? o.SNI : l4 ? std::string(kDefaultL4SNI) : std::string(kDefaultSNI);
  tm::Keys keys{std::vector<uint8_t>(priv->begin(), priv->end()), std::vector<uint8_t>(pub->begin(), pub->end())};
  auto tls = tm::PrepareTlsConfig(keys, sni, o.SkipCertVerify);
  if (!tls) return Error::Format("failed to prepare TLS config: {}\n", tls.error().Message());
  a->tls_ = *tls;
  a->h2_ = o.Network == "h2";

  a->quicConfig_.enableDatagrams = true;
  a->quicConfig_.initialPacketSize = 1242;
  a->quicConfig_.keepAlivePeriod = std::chrono::seconds(30);

  std::weak_ptr<Masque> weak = a;
  if (l4) {
    a->l4_ = tm::L4Client::New(
        [weak](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
          auto self = weak.lock();
          if (!self) co_return Error::New("masque: proxy removed");
          co_return co_await self->dialQuic(ctx);
        },
        a->runCtx_);
    if (o.UDP) log::Warnln("[Masque]({}) L4 proxy mode is not supported for UDP", o.Name);
  } else {
    auto prefixes = o.Prefixes();
    if (!prefixes) return prefixes.error();
    auto st = ipstack::newIPStack(o.IPStack.Mode, o.IPStack.CongestionController, *prefixes, o.MTU ? o.MTU : 1280);
    if (!st) return Error::WithCause("create device: " + st.error().Message(), st.error());
    a->stack_ = *st;
  }
  if (o.RemoteDNSResolve && !o.DNS.empty())
    return Error::New("masque: remote-dns-resolve is not supported yet");
  return a;
}

asio::awaitable<Result<quic::ConnectionPtr>> Masque::dialQuic(Context::Ptr ctx) {
  struct Dialer final : tc::PacketDialer {
    explicit Dialer(std::shared_ptr<constant::Dialer> d) : d(std::move(d)) {}
    asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                            netip::AddrPort remote) override {
      return d->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
    }
    std::shared_ptr<constant::Dialer> d;
  };
  auto pd = std::make_shared<Dialer>(GetDialer());
  tc::DialQuicOption opt;
  opt.ConnectionIDLength = 20;
  auto d = co_await tc::DialQuic(ctx, Addr(), DialOptions(), pd, tls_.quic, quicConfig_, opt);
  if (!d) co_return d.error();
  if (!option_.CongestionController.empty())
    tc::SetCongestionController(*d->conn, option_.CongestionController, option_.CWND, option_.BBRProfile);
  co_return d->conn;
}

asio::awaitable<Error> Masque::run(Context::Ptr ctx) {
  if (running_.load()) co_return Error{};
  auto ex = co_await asio::this_coro::executor;
  // The caller's context, ended too by the outbound's end.
  auto [c, cancel] = Context::WithCancel(ctx);
  auto link = runCtx_->AfterFunc(ex, cancel);
  struct Done {
    std::shared_ptr<Context::AfterFuncHandle> link;
    Context::CancelFunc cancel;
    ~Done() {
      link->Stop();
      cancel();
    }
  } done{link, cancel};
  {
    CancelOnDone onDone(c, ex);
    auto ec = co_await asio::co_spawn(ex, runLock_.Lock(), asio::bind_cancellation_slot(onDone.slot(), asio::use_awaitable));
    if (ec) co_return c->Done() ? c->Err() : Error(ec);
  }
  if (running_.load()) {
    runLock_.Unlock();
    co_return Error{};
  }
  if (runCtx_->Done()) {
    runLock_.Unlock();
    co_return runCtx_->Err();
  }
  if (option_.HandshakeTimeout == 0) {
    Error e = co_await startLocked(c);
    runLock_.Unlock();
    co_return e;
  }
  // The start runs on in a task of its own, holding the lock, up to its
  // time-out; the caller waits for it or for its own context.
  struct Outcome {
    std::mutex mu;
    std::optional<Error> err;
    std::shared_ptr<net::Waker> wake;
  };
  auto out = std::make_shared<Outcome>();
  out->wake = std::make_shared<net::Waker>(ex);
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Masque> self, std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
        auto [sctx, scancel] = Context::WithTimeout(self->runCtx_, std::chrono::seconds(self->option_.HandshakeTimeout));
        Error e = co_await self->startLocked(sctx);
        scancel();
        self->runLock_.Unlock();
        {
          std::lock_guard lk(out->mu);
          out->err = e;
        }
        out->wake->Wake();
      }(self, out),
      asio::detached);
  auto guard = c->AfterFunc(ex, [out] { out->wake->Wake(); });
  for (;;) {
    {
      std::lock_guard lk(out->mu);
      if (out->err) {
        guard->Stop();
        co_return *out->err;
      }
    }
    if (c->Done()) {
      guard->Stop();
      co_return c->Err();
    }
    co_await out->wake->Wait();
  }
}

asio::awaitable<Error> Masque::startLocked(Context::Ptr ctx) {
  if (!runDevice_.load()) {
    if (Error e = stack_->Start()) co_return e;
    runDevice_ = true;
  }
  auto t = std::make_shared<Tunnel>();
  if (h2_) {
    auto tcpTLS = tls_.tcp;
    auto dialer = GetDialer();
    const std::string addr = Addr();
    tm::TLSDial dial = [dialer, tcpTLS, addr](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
      if (!raw) co_return raw.error();
      auto c = co_await tls::DialContext(ctx, *raw, tcpTLS);
      if (!c) {
        (*raw)->Close();
        co_return c.error();
      }
      co_return net::ConnPtr(*c);
    };
    auto tun = co_await tm::ConnectTunnelH2(ctx, dial, uri_);
    if (!tun) co_return tun.error();
    t->h2 = tun->session;
    t->ip = tun->ip;
  } else {
    auto qc = co_await dialQuic(ctx);
    if (!qc) co_return qc.error();
    auto tun = co_await tm::ConnectTunnel(ctx, *qc, uri_);
    if (!tun) {
      (*qc)->CloseWithError(0, "");
      co_return tun.error();
    }
    t->qc = *qc;
    t->h3 = tun->client;
    t->ip = tun->ip;
  }
  // A tunnel that carries less than the stack's MTU sets it: lwIP would
  // send its segments into "packet too big" answers for ever.
  const int mtu = option_.MTU ? option_.MTU : 1280;
  const size_t carried = t->ip->MaxPacket();
  stack_->SetMTU(carried && carried < size_t(mtu) ? int(carried) : mtu);
  log::Debugln("[Masque]({}) tunnel up, carrying packets of {} bytes", Name(), carried ? carried : size_t(mtu));
  starts_++;
  running_ = true;
  auto [tctx, tcancel] = Context::WithCancel(runCtx_);
  t->ctx = tctx;
  t->cancel = tcancel;
  {
    std::lock_guard lk(mu_);
    tunnel_ = t;
  }
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  std::weak_ptr<Masque> weak = self;
  auto ex = co_await asio::this_coro::executor;
  t->ctx->AfterFunc(ex, [weak, t] {
    if (auto s = weak.lock()) s->teardown(t);
  });
  asio::co_spawn(ex, StackToTunnel(self, t), asio::detached);
  asio::co_spawn(ex, TunnelToStack(self, t), asio::detached);
  co_return Error{};
}

void Masque::teardown(const std::shared_ptr<Tunnel>& t) {
  if (t->down.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    if (tunnel_ == t) tunnel_.reset();
  }
  running_ = false;
  t->ip->Close();
  if (t->h3) t->h3->Close();
  if (t->h2) t->h2->Close();
  if (t->qc) t->qc->CloseWithError(0, "");
}

namespace {

bool Closed(const Error& e) {
  return e.Code() == make_error_code(NetErrc::closed) || e.Code() == make_error_code(NetErrc::eof) ||
         e.Code() == make_error_code(quic::Errc::local_close);
}

}  // namespace

asio::awaitable<void> Masque::StackToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t) {
  const std::string name = self->Name();
  auto stack = self->stack_;
  self.reset();
  // One buffer from the shared pool for the task's whole life.
  auto slice = pool::Get(16384);
  std::span<uint8_t> buf(slice.data, slice.len);
  while (!t->ctx->Done()) {
    auto n = co_await stack->Read(buf);
    if (!n) {
      if (!t->ctx->Done()) log::Errorln("[Masque]({}) error reading from TUN device: {}", name, n.error().Message());
      break;
    }
    auto w = co_await t->ip->WritePacket(buf.first(*n));
    if (w.err) {
      if (Closed(w.err) || t->down.load()) {
        log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", name, w.err.Message());
        break;
      }
      log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", name, w.err.Message());
      continue;
    }
    if (!w.icmp.empty())
      if (Error e = stack->Write(w.icmp))
        log::Warnln("[Masque]({}) error writing ICMP to TUN device: {}, continuing...", name, e.Message());
  }
  pool::Put(std::move(slice));
  t->cancel();
}

asio::awaitable<void> Masque::TunnelToStack(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t) {
  const std::string name = self->Name();
  auto stack = self->stack_;
  self.reset();
  std::vector<uint8_t> buf(65536);
  while (!t->ctx->Done()) {
    auto n = co_await t->ip->ReadPacket(buf);
    if (!n) {
      if (t->ctx->Done()) break;  // torn down: nothing to report
      if (Closed(n.error()) || quic::IsRetryError(n.error()) || n.error().Code()) {
        log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", name, n.error().Message());
        break;
      }
      log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", name, n.error().Message());
      continue;
    }
    if (Error e = stack->Write(std::span(buf).first(*n))) {
      log::Errorln("[Masque]({}) error writing to TUN device: {}", name, e.Message());
      break;
    }
  }
  t->cancel();
}

asio::awaitable<Result<constant::ConnPtr>> Masque::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  netip::IPAddr ip = metadata->DstIP.Unmap();
  if (!ip.IsValid()) {
    auto r = co_await resolvePreferredIP(ctx, metadata->Host, Prefer(), resolver::GlobalResolver.Load());
    if (!r) co_return r.error();
    ip = r->Unmap();
  }
  const netip::AddrPort dst{ip, metadata->DstPort};
  Result<net::ConnPtr> c = Error::New("conn is nil");
  if (l4_) {
    c = co_await l4_->DialContext(ctx, "tcp", dst.String());
  } else {
    if (Error e = co_await run(ctx)) co_return e;
    c = co_await stack_->DialTCP(ctx, std::nullopt, dst);
  }
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(Context::Ptr ctx,
                                                                            constant::MetadataPtr metadata) {
  if (l4_) co_return Error::New("masque L4 proxy mode is not supported for UDP");
  if (Error e = co_await run(ctx)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto pc = stack_->ListenUDP(co_await asio::this_coro::executor, std::nullopt);
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return NewPacketConn(*pc, shared_from_this());
}

Error Masque::Close() {
  runCancel_();
  if (stack_) stack_->Close();
  if (l4_) l4_->Close();
  return {};
}

constant::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "masque", MakeConstructor<MasqueOption>(NewMasque));

}  // namespace veltrane::adapter::outbound::masque
