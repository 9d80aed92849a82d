#include "core/common/http2/http2.h"
#include "core/common/net/conn_context.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/own_conn.h"
#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/session.h"
#include "core/transport/tlsmirror/traffic.h"

#include <map>

namespace veltrane::transport::tlsmirror {

const Error ErrCarrierHandshakeFailed = Error::New("tlsmirror: carrier handshake failed");
const Error ErrEnrollmentFailed = Error::New("tlsmirror: connection enrollment failed");
const Error ErrLoopbackRefused = Error::New("tlsmirror: loopback protection refused dialing to self");
const Error ErrGeneratorExitedBeforeReady = Error::New("tlsmirror: carrier traffic generator exited before ready");

namespace {

constexpr auto kEnrollmentTimeout = std::chrono::nanoseconds(30000000000);

const char kLoopbackKey = 0;
const char kBypassKey = 0;

using LoopbackMarks = std::map<std::string, bool>;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A signal that fires when ctx ends.
struct EndSignal {
  SignalPtr sig = NewSignal();
  std::shared_ptr<Context::AfterFuncHandle> handle;
  EndSignal(const Context::Ptr& ctx, const asio::any_io_executor& ex) {
    if (ctx->CanEnd()) handle = ctx->AfterFunc(ex, [s = sig] { s->Fire(); });
  }
  ~EndSignal() {
    if (handle) handle->Stop();
  }
};

asio::awaitable<void> RunGenerator(Context::Ptr ctx, net::ConnPtr carrier, std::optional<TrafficGenerator> g,
                                   std::string alpn, SignalPtr ready, SignalPtr recall, SignalPtr exited) {
  std::function<void()> readyFn = [ready] { ready->Fire(); };
  co_await runTrafficGenerator(std::move(ctx), std::move(carrier), std::move(g), std::move(alpn), std::move(readyFn),
                               std::move(recall));
  exited->Fire();
}

// The carrier's TLS client on pipe end a, as the caller's TLS settings ask.
asio::awaitable<Result<std::shared_ptr<tls::TLSConn>>> CarrierHandshake(Context::Ptr ctx, net::ConnPtr a,
                                                                        const ClientConfig& cfg,
                                                                        std::string serverName) {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = serverName;
  c->InsecureSkipVerify = cfg.SkipCertVerify;
  c->NextProtos = cfg.ALPN;
  ca::Option o;
  o.TLSConfig = c;
  o.Fingerprint = cfg.Fingerprint;
  o.NameCertVerify = cfg.NameCertVerify;
  o.ZeroTrust = false;
  o.Certificate = cfg.Certificate;
  o.PrivateKey = cfg.PrivateKey;
  auto settings = ca::GetTLSConfig(std::move(o));
  if (!settings) co_return settings.error();
  auto [fp, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  std::shared_ptr<tls::TLSConn> conn;
  if (found) {
    auto u = tls::UConfig(**settings);
    if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, *u)) co_return err;
    auto layout = tls::HelloLayout(fp);
    if (!layout) co_return layout.error();
    conn = tls::UClient(a, std::move(u), std::move(*layout));
  } else {
    if (Error err = co_await ech::ClientHandle(cfg.ECH, ctx, **settings)) co_return err;
    // OpenSSL has no ECH: a configuration list needs the own engine.
    if (!(*settings)->EncryptedClientHelloConfigList.empty()) {
      conn = tls::own::Conn::Client(a, *settings);
    } else {
      conn = tls::Conn::Client(a, *settings);
    }
  }
  if (Error err = co_await conn->HandshakeContext(ctx)) {
    std::vector<Error> causes{err, ErrCarrierHandshakeFailed};
    co_return Error::WithCauses("tlsmirror: carrier handshake failed: " + err.Message(), causes);
  }
  co_return conn;
}

asio::awaitable<Result<Bytes>> ReadAllBody(http2::Stream& s) {
  Bytes body, b(4096);
  for (;;) {
    auto r = co_await s.Read(b);
    body.insert(body.end(), b.begin(), b.begin() + long(r.n));
    if (body.size() > 65536) co_return Error::New("tlsmirror: enrollment response too large");
    if (IsEOFCode(r.ec)) co_return body;
    if (r.ec) co_return Error(r.ec);
  }
}

asio::awaitable<Error> Confirm(Context::Ptr ctx, net::ConnPtr conn, std::string host, Bytes body) {
  auto session = http2::Session::Client(conn);
  http2::RequestHead req;
  req.method = "POST";
  req.scheme = "http";
  req.authority = host;
  req.path = "/";
  auto stream = co_await session->Open(std::move(req), true);
  if (!stream) {
    session->Close();
    co_return stream.error();
  }
  Error result;
  auto w = co_await (*stream)->Write(body);
  (*stream)->CloseWrite();
  if (w.ec) {
    result = Error(w.ec);
  } else {
    auto head = co_await (*stream)->Response();
    if (!head) {
      result = head.error();
    } else if (head->status != 200) {
      result = Error::Format("tlsmirror: unexpected enrollment response status {}", head->status);
    } else {
      auto got = co_await ReadAllBody(**stream);
      if (!got) {
        result = got.error();
      } else if (auto resp = unmarshalEnrollmentConfirmationResp(*got); !resp) {
        result = resp.error();
      } else if (!resp->Enrolled) {
        result = ErrEnrollmentFailed;
      }
    }
  }
  (*stream)->Close();
  session->Close();
  co_return result;
}

}  // namespace

Context::Ptr WithLoopbackMark(const Context::Ptr& ctx, const std::string& serverIdentifier, bool value) {
  auto marks = std::make_shared<LoopbackMarks>();
  if (auto old = ctx->ValueAs<LoopbackMarks>(&kLoopbackKey)) *marks = *old;
  (*marks)[serverIdentifier] = value;
  return Context::WithValue(ctx, &kLoopbackKey, std::shared_ptr<const void>(marks));
}

bool LoopbackMarked(const Context::Ptr& ctx, const std::string& serverIdentifier) {
  auto marks = ctx->ValueAs<LoopbackMarks>(&kLoopbackKey);
  if (!marks) return false;
  auto it = marks->find(serverIdentifier);
  return it != marks->end() && it->second;
}

Context::Ptr WithEnrollmentBypass(const Context::Ptr& ctx, bool value) {
  return Context::WithValue(ctx, &kBypassKey, std::make_shared<const bool>(value));
}

bool EnrollmentBypassed(const Context::Ptr& ctx) {
  auto v = ctx->ValueAs<bool>(&kBypassKey);
  return v && *v;
}

asio::awaitable<Error> verifyConnectionEnrollment(Context::Ptr ctx, std::shared_ptr<HiddenConn> c,
                                                  const ClientConfig& cfg) {
  if (!cfg.EnrollmentDialer) co_return Error::New("tlsmirror: connection enrolment requires an enrollment dialer");
  auto randoms = c->Mirror()->handshakeRandom();
  if (!randoms) co_return randoms.error();
  auto key = DecodePrimaryKey(cfg.Settings.PrimaryKey);
  if (!key) co_return key.error();
  auto id = deriveSecondaryKey(*key, kServerIdentifierLabel);
  if (!id) co_return id.error();
  auto host = ServerIdentifierHost(*key);
  if (!host) co_return host.error();
  auto ex = co_await asio::this_coro::executor;
  auto [tctx, cancel] = Context::WithTimeout(ctx, kEnrollmentTimeout, ex);
  const bool egress = cfg.Settings.ConnectionEnrolment && !cfg.Settings.ConnectionEnrolment->PrimaryEgressOutbound.empty();
  auto marked = WithEnrollmentBypass(WithLoopbackMark(tctx, Text(*id), egress), true);
  std::string address = *host + ":80";
  if (host->find(':') != std::string::npos) address = "[" + *host + "]:80";
  std::string network = "tcp";
  auto conn = co_await cfg.EnrollmentDialer(marked, std::move(network), std::move(address));
  if (!conn) {
    cancel();
    co_return conn.error();
  }
  EnrollmentConfirmationReq req;
  req.ServerIdentifier.assign(id->begin(), id->end());
  req.ClientRandom.assign(randoms->client.begin(), randoms->client.end());
  req.ServerRandom.assign(randoms->server.begin(), randoms->server.end());
  Bytes body = marshalEnrollmentConfirmationReq(req);
  auto finish = net::SetupContextForConn(tctx, *conn);
  Error err = co_await Confirm(tctx, *conn, *host, std::move(body));
  co_await finish(&err);
  (*conn)->Close();
  cancel();
  co_return err;
}

asio::awaitable<Result<net::ConnPtr>> DialMirror(Context::Ptr ctx, net::ConnPtr conn, ClientConfig cfg) {
  auto key = DecodePrimaryKey(cfg.Settings.PrimaryKey);
  if (!key) co_return key.error();
  if (cfg.Settings.ConnectionEnrolment) {
    auto id = deriveSecondaryKey(*key, kServerIdentifierLabel);
    if (!id) {
      conn->Close();
      co_return id.error();
    }
    if (LoopbackMarked(ctx, Text(*id))) {
      conn->Close();
      co_return ErrLoopbackRefused;
    }
  }
  std::string serverName = cfg.ServerName;
  if (serverName.empty()) serverName = cfg.ForwardAddressHint;
  if (serverName.empty() && !cfg.SkipCertVerify)
    co_return Error::New("tlsmirror: server-name is required when certificate verification is enabled");

  auto ex = conn->GetExecutor();
  auto [a, b] = net::deadline::Pipe(ex);
  // The mirror and the hidden connection outlive the dial's context.
  auto mirror = MirrorConn::New(Context::Background(), b, conn, cfg.Settings);
  auto hidden = HiddenConn::New(Context::Background(), mirror, *key, false, cfg.Settings);
  if (!hidden) {
    mirror->Close();
    co_return hidden.error();
  }
  std::shared_ptr<HiddenConn> h = *hidden;
  mirror->onS2CMessage = HiddenConn::InboundHook(h);
  mirror->onC2SMessageTx = HiddenConn::OutboundHook(h);
  mirror->Start();

  net::ConnPtr carrierEnd = a;
  auto carrier = co_await CarrierHandshake(ctx, carrierEnd, cfg, serverName);
  if (!carrier) {
    h->Close();
    a->Close();
    co_return carrier.error();
  }
  const std::string alpn = (*carrier)->State().NegotiatedProtocol;
  auto ready = NewSignal(), recall = NewSignal(), exited = NewSignal();
  h->setRecallTrafficGenerator([recall] { recall->Fire(); });
  runtime::Spawn(ex, RunGenerator(h->Ctx(), *carrier, cfg.Settings.EmbeddedTrafficGenerator, alpn, ready, recall, exited),
                 "tlsmirror traffic");
  bool waitReady = false;
  if (cfg.Settings.EmbeddedTrafficGenerator)
    for (const auto& s : cfg.Settings.EmbeddedTrafficGenerator->Steps) waitReady = waitReady || s.ConnectionReady;
  if (waitReady) {
    EndSignal ended(ctx, ex);
    std::vector<SignalPtr> sigs{ready, ended.sig, h->Done(), mirror->Done(), exited};
    const size_t i = co_await WaitAny(sigs);
    if (i != 0 && !ready->Fired()) {
      if (i == 1) {
        h->Close();
        co_return ctx->Err();
      }
      if (i == 4) {
        h->Close();
        co_return ErrGeneratorExitedBeforeReady;
      }
      co_return MirrorConn::EndError();
    }
  }
  if (cfg.Settings.ConnectionEnrolment && !EnrollmentBypassed(ctx)) {
    if (Error err = co_await verifyConnectionEnrollment(ctx, h, cfg)) {
      h->Close();
      co_return err;
    }
  }
  co_return net::ConnPtr(h);
}

}  // namespace veltrane::transport::tlsmirror
