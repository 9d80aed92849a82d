#include "core/transport/hysteria2/client.h"

#include "core/common/http3/http3.h"
#include "core/common/net/session_parts.h"
#include "core/common/quic/congestion_adapter.h"
#include "core/common/runtime/asio.h"
#include "core/log/log.h"
#include "core/transport/hysteria2/protocol.h"
#include "core/transport/hysteria2/udp.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <deque>
#include <map>

namespace veltrane::transport::hysteria2 {

namespace {

using net::session_parts::On;

}  // namespace

struct Client::Session {
  quic::ConnectionPtr qc;
  http3::ConnPtr h3;  // keeps the HTTP/3 control streams open
  AuthResult auth;
  size_t udpMTU = 1197;
  // On qc's executor only.
  std::map<uint32_t, std::weak_ptr<UDPSessionConn>> udp;
  uint32_t nextSessionID = 1;

  bool Alive() const { return !qc->CloseReason(); }
};

namespace {

// Hands every datagram of the connection to its UDP session, until the
// connection ends.
asio::awaitable<void> ReceiveLoop(std::shared_ptr<Client::Session> s) {
  // Named before the co_await: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  std::function<std::shared_ptr<UDPSessionConn>(const UDPMessage&)> find = [s](const UDPMessage& m) {
    auto it = s->udp.find(m.sessionID);
    return it == s->udp.end() ? nullptr : it->second.lock();
  };
  auto deliver = DeliverDatagrams(s->qc, std::move(find));
  co_await std::move(deliver);
  for (auto& [id, w] : s->udp)
    if (auto c = w.lock()) c->End();
  s->udp.clear();
}

}  // namespace

std::shared_ptr<Client> Client::New(ClientConfig cfg) { return std::shared_ptr<Client>(new Client(std::move(cfg))); }

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.udpMTU == 0) cfg_.udpMTU = 1197;
}

Client::~Client() { Close("client closed"); }

std::optional<AuthResult> Client::LastAuth() const {
  std::lock_guard lk(mu_);
  if (!current_) return std::nullopt;
  return current_->auth;
}

Error Client::Close(std::string reason) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(current_);
  }
  if (s) return s->qc->CloseWithError(0, std::move(reason));
  return {};
}

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::session(Context::Ptr ctx) {
  std::shared_ptr<Session> cur;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Error::New("hysteria2: client closed");
    if (current_ && current_->Alive()) cur = current_;
  }
  Error silent;
  if (cur) {
    // A server that went away would otherwise hold this request for the
    // whole idle time-out: a quiet connection is checked first, within part
    // of the dial's time, and a dead one is replaced in the rest.
    const auto wait = quic::ReuseCheckWait(*cur->qc, ctx->Deadline());
    Error e;
    if (wait.count() > 0) e = co_await cur->qc->CheckAlive(quic::Connection::kReuseQuiet, wait);
    if (!e) co_return cur;
    log::Warnln("hysteria2: {}; dialing a new connection", e.Message());
    silent = e;
    std::lock_guard lk(mu_);
    if (current_ == cur) current_.reset();
  }
  auto self = shared_from_this();
  // Not in one statement with a co_await: g++ 12 destroys a lambda
  // temporary of such a statement twice.
  auto ex = co_await asio::this_coro::executor;
  auto ch = dialing_.DoChan(ex, "conn", [self, ctx]() { return self->connect(ctx); });
  auto r = co_await ch->Recv();
  if (!r) co_return Error(ErrCanceled);
  if (r->Err && silent)
    co_return Error::WithCause(
        fmt::format("hysteria2: {}; a new connection failed: {}", silent.Message(), r->Err.Message()), r->Err);
  if (r->Err) co_return r->Err;
  co_return r->Val;
}

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::connect(Context::Ptr ctx) {
  auto forget = [this] { dialing_.Forget("conn"); };
  const auto deadline = std::chrono::steady_clock::now() + cfg_.handshakeTimeout;
  std::optional<Context::CancelFunc> cancel;
  if (cfg_.handshakeTimeout.count() > 0) {
    auto [c, f] = Context::WithTimeout(ctx, cfg_.handshakeTimeout);
    ctx = c;
    cancel = f;
  }
  auto qc = co_await cfg_.dial(ctx);
  if (cancel) (*cancel)();
  if (!qc) {
    forget();
    co_return qc.error();
  }
  auto s = std::make_shared<Session>();
  s->qc = *qc;
  s->udpMTU = cfg_.udpMTU;
  // The handshake time-out covers authentication too: past it the
  // connection is closed, which ends the waiting request.
  std::shared_ptr<asio::steady_timer> timer;
  if (cfg_.handshakeTimeout.count() > 0) {
    timer = std::make_shared<asio::steady_timer>(s->qc->GetExecutor(), deadline);
    timer->async_wait([qc = s->qc](boost::system::error_code ec) {
      if (!ec) qc->CloseWithError(0, "hysteria2: handshake timed out");
    });
  }
  auto fail = [&](Error e) -> Error {
    if (timer) timer->cancel();
    s->qc->CloseWithError(0, "");
    forget();
    return e;
  };

  s->h3 = http3::Conn::Client(s->qc);
  http3::RequestHead req;
  req.method = "POST";
  req.authority = std::string(kAuthHost);
  req.path = std::string(kAuthPath);
  req.headers = {{std::string(kHeaderAuth), cfg_.auth},
                 {std::string(kHeaderCCRX), std::to_string(cfg_.receiveBPS)},
                 {std::string(kHeaderPadding), RandomPadding(kAuthRequestPadding)}};
  auto st = co_await s->h3->Open(std::move(req), false);
  if (!st) co_return fail(st.error());
  auto resp = co_await (*st)->Response();
  if (timer && !resp && s->qc->CloseReason() && s->qc->CloseReason()->reason == "hysteria2: handshake timed out")
    co_return fail(Error::New("hysteria2: handshake timed out"));
  if (!resp) co_return fail(resp.error());
  (*st)->Close();
  if (resp->status != kStatusAuthOK)
    co_return fail(Error::Format("hysteria2: authentication failed, status code: {}", resp->status));
  if (timer) timer->cancel();

  s->auth.udpEnabled = http3::HeaderValue(resp->headers, kHeaderUDP) == "true";
  const auto rx = http3::HeaderValue(resp->headers, kHeaderCCRX);
  s->auth.rxAuto = rx == "auto";
  if (!s->auth.rxAuto) s->auth.rx = ParseUint(rx).value_or(0);
  // A fixed rate at the lower of ours and what the server takes; without
  // either, or when the server says "auto", the hook's controller.
  uint64_t rate = cfg_.sendBPS;
  if (rate && !s->auth.rxAuto && s->auth.rx > 0 && s->auth.rx < rate) rate = s->auth.rx;
  if (s->auth.rxAuto || rate == 0) {
    if (cfg_.congestionHook) cfg_.congestionHook(s->qc);
  } else {
    s->auth.sendRate = rate;
    quic::InstallCongestionControl(*s->qc,
                                   std::make_unique<tuic::congestion_v2::BrutalSender>(static_cast<int64_t>(rate)));
  }
  if (s->auth.udpEnabled) {
    asio::co_spawn(s->qc->GetExecutor(), ReceiveLoop(s), asio::detached);
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      s->qc->CloseWithError(0, "");
      forget();
      co_return Error::New("hysteria2: client closed");
    }
    current_ = s;
  }
  forget();
  co_return s;
}

asio::awaitable<Result<net::ConnPtr>> Client::TCP(Context::Ptr ctx, std::string address) {
  auto s = co_await session(ctx);
  if (!s) co_return s.error();
  auto st = co_await (*s)->qc->OpenStream();
  if (!st) co_return st.error();
  auto stream = *st;
  auto req = EncodeTCPRequest(address, RandomPadding(kTCPRequestPadding));
  if (auto r = co_await stream->Write(req); r.ec) {
    stream->Close();
    co_return Error(r.ec);
  }
  auto resp = co_await ReadTCPResponse(*stream);
  if (!resp) {
    stream->Close();
    co_return resp.error();
  }
  if (!resp->ok) {
    stream->Close();
    co_return Error::Format("hysteria2: server refused {}: {}", address, resp->message);
  }
  co_return net::ConnPtr(stream);
}

asio::awaitable<Result<net::PacketConnPtr>> Client::UDP(Context::Ptr ctx) {
  auto s = co_await session(ctx);
  if (!s) co_return s.error();
  auto sess = *s;
  if (!sess->auth.udpEnabled) co_return Error::New("hysteria2: UDP not enabled by the server");
  auto open = [](std::shared_ptr<Session> sess) -> asio::awaitable<Result<net::PacketConnPtr>> {
    if (!sess->Alive()) co_return Error(make_error_code(NetErrc::closed));
    const uint32_t id = sess->nextSessionID++;
    std::weak_ptr<Client::Session> ws = sess;
    auto c = std::make_shared<UDPSessionConn>(sess->qc, id, sess->udpMTU, [ws, id] {
      if (auto s = ws.lock()) s->udp.erase(id);
    });
    sess->udp[id] = c;
    co_return net::PacketConnPtr(c);
  };
  auto task = On(sess->qc->GetExecutor(), open(sess));
  co_return co_await std::move(task);
}

}  // namespace veltrane::transport::hysteria2
