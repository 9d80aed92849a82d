#include "core/transport/openvpn/client.h"

#include "core/common/utils/utils.h"
#include "core/component/tls/conn.h"
#include "core/transport/openvpn/control_crypt.h"
#include "core/transport/openvpn/keymethod2.h"
#include "core/transport/openvpn/names.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace veltrane::transport::openvpn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetransmitTick = std::chrono::seconds(1);
constexpr auto kSendSwitchAfter = std::chrono::seconds(60);
constexpr size_t kTLSRead = 4096;

Error ClosedError() { return Error(NetErrc::closed); }

size_t CipherKeyLength(std::string_view c) {
  if (c == "AES-256-CBC" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305") return 32;
  if (c == "AES-192-CBC" || c == "AES-192-GCM") return 24;
  return 16;
}


std::chrono::nanoseconds TransitionWindow(const ClientConfig& c) {
  if (c.TransitionWindowSet || c.TransitionWindow.count() > 0) return c.TransitionWindow;
  return std::chrono::seconds(3600);
}


// What a silent server most likely refuses: under tls-auth it drops every
// packet whose HMAC it cannot check, so a digest or direction that differs
// from the server's looks like a dead link.
Error NoAnswerHint(const ClientConfig& cfg, const Error& err) {
  if (cfg.TLSAuthKey.empty() || !cfg.TLSCryptKey.empty() || !cfg.TLSCryptV2Key.empty() ||
      !cfg.TLSCryptV2WrappedKey.empty())
    return err;
  return Error::WithCause(
      fmt::format("{}; under tls-auth the server drops packets signed with another digest or key direction: "
                  "set auth to the server's (this record uses {}; openvpn's own default is SHA1) and check "
                  "key-direction",
                  err.Message(), cfg.Auth),
      err);
}

// A server that finds no cipher in what the record offers refuses the
// login; the record's keys to change are named.
Error CipherRefusedHint(const ClientConfig& cfg, const Error& err) {
  if (!err.Is(errAuthFailed()) || err.Message().find("cipher") == std::string::npos) return err;
  std::string offered;
  if (cfg.DataCiphers.empty()) offered = cfg.Cipher;
  for (const auto& c : cfg.DataCiphers) offered += (offered.empty() ? "" : ":") + normalizeCipher(c);
  return Error::WithCause(fmt::format("{}; this record offers only {}: set data-ciphers (or cipher) to ciphers "
                                      "the server's data-ciphers lists",
                                      err.Message(), offered),
                          err);
}
}  // namespace

const std::array<uint8_t, 16> kPingPayload = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                              0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

int64_t MonoNanos() {
  static const Clock::time_point ref = Clock::now() - std::chrono::hours(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - ref).count();
}

Result<std::shared_ptr<Client>> Client::New(asio::any_io_executor ex, std::shared_ptr<const ClientConfig> cfg,
                                            std::shared_ptr<PacketIO> io) {
  if (!cfg) return Error::New("nil openvpn client config");
  if (!io) return Error::New("nil openvpn packet io");
  auto cryptor = NewControlCryptor(*cfg);
  if (!cryptor) return cryptor.error();
  std::shared_ptr<Client> c(new Client());
  c->ex_ = ex;
  c->config_ = cfg;
  auto [run, cancel] = Context::WithCancel(Context::Background());
  c->runCtx_ = run;
  c->cancel_ = cancel;
  c->mux_ = std::make_shared<PacketMux>(ex, std::move(io), 64, 256);
  asio::co_spawn(ex, c->mux_->Run(), asio::detached);
  c->control_ = std::make_shared<ControlChannel>(ex, c->mux_, *cryptor);
  c->controlConn_ = std::make_shared<ControlConn>(ex, c->control_);
  c->authUser_ = std::string(utils::TrimSpace(cfg->Username));
  c->authPass_ = cfg->Password;
  c->lastSendNano_ = MonoNanos();
  c->lastReceiveNano_ = MonoNanos();
  asio::co_spawn(ex, c->flushControlACKs(), asio::detached);
  return c;
}

Client::~Client() {
  if (cancel_) cancel_();
}

uint8_t Client::SendingKeyID() const {
  std::shared_lock lk(dataLock_);
  const DataChannel* s = outboundKey_ ? outboundKey_.get() : data_.get();
  return s ? s->keyID() : 0;
}

Error Client::lastRekeyErr() const {
  std::lock_guard lk(errMu_);
  return lastRekeyErr_;
}

void Client::endSession() {
  cancel_();
  {
    std::unique_lock lk(dataLock_);
    for (auto& w : dataChanged_) w->Wake();
    dataChanged_.clear();
  }
  mux_->closeWithErrorMode(ClosedError(), false);
  control_->WakeAck();
}

void Client::failControl(const Error& err) {
  {
    std::lock_guard lk(errMu_);
    if (!lastRekeyErr_) lastRekeyErr_ = err;
  }
  endSession();
}

Error Client::Close() {
  endSession();
  return {};
}

Error Client::controlOperationError(const Context::Ptr& ctx) const {
  if (ctx->Done()) return ctx->Cause();
  if (mux_->Closed()) return Error::Wrap("openvpn transport terminated", mux_->terminalError());
  return {};
}

asio::awaitable<void> Client::flushControlACKs() {
  auto self = shared_from_this();
  for (;;) {
    std::error_code ec = co_await control_->WaitAckWake();
    if (ec || runCtx_->Done()) co_return;
    while (control_->PendingACKs() > 0) {
      Error err = co_await control_->SendAck(runCtx_);
      if (err) {
        if (!runCtx_->Done()) failControl(Error::Wrap("send openvpn control ACK", err));
        co_return;
      }
    }
  }
}

asio::awaitable<void> Client::retransmitControl(Context::Ptr ctx, Context::CancelCauseFunc failHandshake) {
  auto self = shared_from_this();
  // Shared with the canceller: once the context has ended, its call is
  // already posted and may run after this frame is gone.
  auto tick = std::make_shared<asio::steady_timer>(ex_);
  for (;;) {
    tick->expires_after(kRetransmitTick);
    auto h = ctx->AfterFunc(ex_, [tick] { tick->cancel(); });
    co_await tick->async_wait(asio::as_tuple(asio::use_awaitable));
    h->Stop();
    if (ctx->Done()) co_return;
    Error err = co_await control_->RetransmitPending(ctx);
    if (!err) continue;
    if (!ctx->Done()) {
      failHandshake(Error::Wrap("retransmit openvpn control packet", err));
    } else if (ctx->Cause().Is(ErrRetransmitterStopped()) && mux_->Closed()) {
      failHandshake(Error::Wrap("retransmit openvpn control packet", mux_->terminalError()));
    }
    co_return;
  }
}

asio::awaitable<Error> Client::waitServerReset(Context::Ptr ctx) {
  bool udp = config_->Proto == "udp";
  int retransmits = 0;
  for (;;) {
    Context::Ptr rctx = ctx;
    if (udp) rctx = Context::WithTimeout(ctx, kRetransmitTick, ex_).first;
    Result<ControlPacket> p = co_await control_->read(rctx, false);
    if (!p) {
      if (udp && p.error().IsTimeout() && !ctx->Done()) {
        Error err = co_await control_->RetransmitPending(ctx);
        if (err) co_return Error::Wrap("retransmit hard reset", err);
        retransmits++;
        continue;
      }
      co_return Error::WithCause(
          fmt::format("read hard reset response after {} retransmits: {}", retransmits, p.error().Message()),
          p.error());
    }
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V1) {
      co_return Error::New("openvpn server replied with unsupported key method 1 reset");
    }
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V2) co_return Error();
  }
}

void Client::consumeQueuedControl() {
  for (auto& p : control_->ReadAll()) {
    if (p.opcode == P_CONTROL_V1 && !p.payload.empty()) controlConn_->UnsafeFeed(p.payload);
  }
}

asio::awaitable<Error> Client::startTLSEpoch(Context::Ptr ctx) {
  auto cfg = tlsConfig(*config_);
  if (!cfg) co_return cfg.error();
  tlsConn_.reset();
  controlConn_->Reset();
  controlEstablishedAt_ = {};
  leftoverTLS_.clear();
  tlsConn_ = tls::Conn::Client(controlConn_, *cfg);
  Error err = co_await tlsConn_->HandshakeContext(ctx);
  if (err) {
    Error why = controlConn_->LastError();
    if (why && !err.Is(why)) err = Error::WithCause(err.Message(), why);
    co_return Error::Wrap("openvpn tls handshake", err);
  }
  consumeQueuedControl();
  co_return Error();
}

asio::awaitable<Result<KeyMethod2Record>> Client::readServerKeyMethod(Context::Ptr ctx) {
  std::vector<uint8_t> buf = std::move(leftoverTLS_);
  leftoverTLS_.clear();
  if (buf.size() > kControlBufferLimit) {
    co_return Error::Format("openvpn TLS control buffer exceeds {} bytes", kControlBufferLimit);
  }
  std::vector<uint8_t> tmp(kTLSRead);
  std::error_code readErr;
  for (;;) {
    auto complete = RecordComplete(buf);
    auto parsed = ParseServerKeyMethod2RecordConsumed(buf);
    if (complete.complete && !parsed) co_return parsed.error();
    if (parsed) {
      leftoverTLS_.assign(buf.begin() + static_cast<ptrdiff_t>(parsed->consumed), buf.end());
      co_return std::move(parsed->record);
    }
    if (!parsed.error().Is(ErrKeyMethod2TooShort()) && !parsed.error().Is(ErrOpenVPNStringTruncated())) {
      co_return parsed.error();
    }
    if (readErr) {
      Error e(readErr);
      if (Error why = controlConn_->LastError(); why) e = Error::WithCause(e.Message(), why);
      co_return Error::Wrap("read key method 2 server record", e);
    }
    if (ctx->Done()) co_return ctx->Err();
    net::IoResult r = co_await tlsConn_->Read(tmp);
    if (Error e = appendTLSControl(buf, std::span(tmp).first(r.n))) co_return e;
    readErr = r.ec;
  }
}

void Client::applyAuthPendingTimeout(PushReply* r) {
  if (!r || (!r->hasAuthPending && r->authPendingTimeout.count() == 0)) return;
  anchorAuthPendingDeadline(r, controlEstablishedAt_);
  {
    std::unique_lock lk(dataLock_);
    deferredUntil_ = r->authPendingUntil;
  }
  (void)control_->SetDeadline(r->authPendingUntil);
}

Clock::time_point Client::authPendingDeadline() const {
  std::shared_lock lk(dataLock_);
  return deferredUntil_;
}

asio::awaitable<Result<PushReply>> Client::readPushReply(Context::Ptr ctx) {
  std::vector<uint8_t> buf = std::move(leftoverTLS_);
  leftoverTLS_.clear();
  if (buf.size() > kControlBufferLimit) {
    co_return Error::Format("openvpn TLS control buffer exceeds {} bytes", kControlBufferLimit);
  }
  std::vector<uint8_t> tmp(kTLSRead);
  Clock::time_point continuation{};
  std::error_code readErr;
  for (;;) {
    if (Error e = controlMessageError(buf)) co_return e;
    auto taken = takePushReply(buf);
    if (taken.reply && taken.complete) {
      leftoverTLS_ = std::move(taken.rest);
      std::optional<PushReply> result = mergePushReply(std::move(pushPending_), std::move(taken.reply));
      pushPending_.reset();
      applyAuthPendingTimeout(&*result);
      co_return std::move(*result);
    }
    if (taken.reply) {
      buf = std::move(taken.rest);
      int more = taken.reply->pushContinuation;
      applyAuthPendingTimeout(&*taken.reply);
      pushPending_ = mergePushReply(std::move(pushPending_), std::move(taken.reply));
      if (more == 2 && continuation == Clock::time_point{}) continuation = Clock::now() + rekeyHandshakeTimeout_;
    } else if (!taken.rest.empty() || buf.empty() || taken.rest.size() != buf.size()) {
      buf = std::move(taken.rest);
    }
    if (readErr) {
      Error e(readErr);
      if (Error why = controlConn_->LastError(); why) e = Error::WithCause(e.Message(), why);
      co_return Error::Wrap("read push reply", e);
    }
    Clock::time_point deadline = authPendingDeadline();
    if (continuation != Clock::time_point{} && (deadline == Clock::time_point{} || continuation < deadline)) {
      deadline = continuation;
    }
    if (deadline != Clock::time_point{}) (void)control_->SetDeadline(deadline);
    if (ctx->Done()) co_return ctx->Err();
    net::IoResult r = co_await tlsConn_->Read(tmp);
    if (Error e = appendTLSControl(buf, std::span(tmp).first(r.n))) co_return e;
    readErr = r.ec;
  }
}

asio::awaitable<Result<PushReply>> Client::doKeyExchange(Context::Ptr ctx) {
  const ClientConfig& cfg = *config_;
  std::string cipher = cfg.Cipher;
  if (!cfg.DataCiphers.empty()) cipher = normalizeCipher(cfg.DataCiphers.front());
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(cfg.Proto, cipher, cfg.Auth, cfg.CompLZO),
                                       InstallScriptPeerInfo(cipher, cfg.DataCiphers, cfg.CompLZO, cfg.PeerInfo),
                                       authUser_, authPass_);
  if (!rec) co_return rec.error();
  auto bytes = MarshalClient(&*rec);
  if (!bytes) co_return bytes.error();
  net::IoResult w = co_await tlsConn_->Write(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());  // it holds the password
  if (w.ec) co_return Error::Wrap("write key method 2 client record", Error(w.ec));
  Result<KeyMethod2Record> server = co_await readServerKeyMethod(ctx);
  if (!server) co_return server.error();
  KeySource2 sources;
  sources.client = rec->sources.client;
  sources.server.random1 = server->sources.server.random1;
  sources.server.random2 = server->sources.server.random2;
  auto km = DeriveClientKeyMaterial(sources, control_->LocalSessionID(), control_->RemoteSessionID(), 32);
  if (!km) co_return Error::Wrap("derive data channel keys", km.error());
  controlEstablishedAt_ = Clock::now();

  bool first = !push_.has_value();
  if (!first) {
    Error e = co_await consumeRekeyPush(true);
    if (e) co_return Error::Wrap("consume rekey push", e);
  } else {
    std::string req = std::string("PUSH_REQUEST") + '\0';
    w = co_await tlsConn_->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (w.ec) co_return Error::Wrap("write push request", Error(w.ec));
    Result<PushReply> reply = co_await readPushReply(ctx);
    if (!reply) co_return reply.error();
    std::optional<PushReply> merged = mergePushReply(std::nullopt, std::move(*reply));
    if (merged->prefixes.empty()) co_return Error::New("openvpn push reply missing ifconfig address");
    push_ = merged;
  }

  auto chosen = cfg.NegotiateCipher(push_->dataCiphers, push_->cipher);
  if (!chosen) co_return Error::Wrap("negotiate data cipher", chosen.error());
  size_t keyLen = CipherKeyLength(*chosen);
  km->sendCipherKey.resize(keyLen);
  km->recvCipherKey.resize(keyLen);
  auto dc = DataChannel::New(&*km, *chosen, cfg.Auth, push_->peerID, control_->KeyID());
  if (!dc) co_return dc.error();
  installDataChannel(std::move(*dc));
  if (first && !push_->authTokenPass.empty()) {
    authPass_ = push_->authTokenPass;
    if (!push_->authTokenUser.empty()) authUser_ = push_->authTokenUser;
  }
  lastSendNano_ = MonoNanos();
  lastReceiveNano_ = MonoNanos();
  co_return *push_;
}

Client::EpochHelpers Client::armEpoch(const Context::Ptr& ctx, const Context::CancelCauseFunc& fail) {
  EpochHelpers h;
  // The retransmitter sees its context end with the stop cause.
  auto made = Context::WithCancelCause(ctx);
  h.stopRetransmit = made.second;
  if (config_->Proto == "udp") asio::co_spawn(ex_, retransmitControl(made.first, fail), asio::detached);
  // The epoch interrupter: the context ending closes the TLS stream, so no
  // TLS read or write blocks past it.
  std::weak_ptr<ControlConn> weakConn = controlConn_;
  h.interrupter = ctx->AfterFunc(ex_, [weakConn] {
    if (auto c = weakConn.lock()) c->Close();
  });
  return h;
}

void Client::EpochHelpers::Stop() {
  stopRetransmit(ErrRetransmitterStopped());
  interrupter->Stop();
}

asio::awaitable<Result<PushReply>> Client::Handshake(Context::Ptr ctx) {
  auto self = shared_from_this();
  Error err = co_await control_->SendReset(ctx);
  if (err) co_return Error::Wrap("send hard reset", err);
  err = co_await waitServerReset(ctx);
  if (err) co_return NoAnswerHint(*config_, err);
  auto made = Context::WithCancelCause(ctx);
  Context::Ptr hctx = made.first;
  Context::CancelCauseFunc hcancel = made.second;
  struct End {
    Context::CancelCauseFunc cancel;
    ~End() { cancel(Error()); }
  } end{hcancel};
  EpochHelpers helpers = armEpoch(hctx, hcancel);

  Result<PushReply> reply = Error();
  err = co_await startTLSEpoch(hctx);
  if (!err) {
    Result<PushReply> r = co_await doKeyExchange(hctx);
    reply = std::move(r);
    if (!reply) err = reply.error();
  }
  helpers.Stop();
  if (err) {
    if (hctx->Done() && hctx->Cause()) co_return hctx->Cause();
    co_return CipherRefusedHint(*config_, err);
  }
  if (Error e = controlOperationError(hctx)) co_return e;
  (void)control_->SetDeadline({});
  asio::co_spawn(ex_, watchControl(), asio::detached);
  co_return reply;
}

// After the handshake: answers the server's soft resets, and reads text the
// server sends on the current epoch (push updates, or the end of the
// session). It also keeps the control queue draining, so a full queue never
// holds back the data packets behind it.
asio::awaitable<void> Client::watchControl() {
  auto self = shared_from_this();
  for (;;) {
    Result<ControlPacket> p = co_await control_->waitForSoftReset(runCtx_);
    if (runCtx_->Done()) co_return;
    if (p) {
      Clock::time_point arrived = p->receivedAt;
      if (arrived == Clock::time_point{}) arrived = Clock::now();
      Clock::time_point deadline =
          arrived + std::chrono::duration_cast<Clock::duration>(TransitionWindow(*config_));
      stageRetiringWindow(deadline);
      consumeQueuedControl();
      Error err = co_await consumeRekeyPush(false);
      if (err) {
        if (!runCtx_->Done()) failControl(Error::Wrap("consume queued rekey push", err));
        co_return;
      }
      err = co_await renegotiate(std::move(*p), deadline);
      if (err) {
        if (!runCtx_->Done()) failControl(Error::Wrap("renegotiate", err));
        co_return;
      }
      continue;
    }
    if (!p.error().Is(ErrParkedTLSControlPayload())) {
      failControl(Error::Wrap("wait for soft reset", p.error()));
      co_return;
    }
    consumeQueuedControl();
    Error err = co_await consumeRekeyPush(true);
    if (err) {
      if (!runCtx_->Done()) failControl(Error::Wrap("consume parked rekey push", err));
      co_return;
    }
  }
}

void Client::stageRetiringWindow(Clock::time_point deadline) {
  if (deadline == Clock::time_point{}) return;
  std::unique_lock lk(dataLock_);
  pendingRetiringExpiry_ = deadline;
  pendingOutboundStart_ = deadline - std::chrono::duration_cast<Clock::duration>(TransitionWindow(*config_));
}

// Push text after the first handshake: what the buffer holds, and what
// the server sends within a short wait (a push update after a key change).
asio::awaitable<Error> Client::consumeRekeyPush(bool readMore) {
  struct ClearDeadlines {
    ControlChannel* c;
    ~ClearDeadlines() { (void)c->SetDeadline({}); }
  } clear{control_.get()};
  std::vector<uint8_t> text = std::move(leftoverTLS_);
  leftoverTLS_.clear();
  std::vector<uint8_t> tmp(kTLSRead);
  std::optional<PushReply> got;
  bool complete = false, more = false;
  Clock::time_point continuation{};
  for (int pass = 0;; pass++) {
    if (Error e = controlMessageError(text)) co_return e;
    auto taken = takePushReply(text);
    text = std::move(taken.rest);
    if (taken.reply) {
      applyAuthPendingTimeout(&*taken.reply);
      if (taken.reply->hasPushReply) more = taken.reply->pushContinuation == 2;
      got = mergePushReply(std::move(got), std::move(taken.reply));
      if (taken.complete) {
        complete = true;
        more = false;
      }
    }
    if (more && continuation == Clock::time_point{}) continuation = Clock::now() + rekeyHandshakeTimeout_;
    if (complete || !tlsConn_ || !readMore) break;
    bool waitMore = continuation != Clock::time_point{} && Clock::now() < continuation;
    if (pass >= 2 && !waitMore) break;
    // Short slices, so text the server is not sending does not hold us up.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
    if (waitMore && continuation < until) until = continuation;
    if (Clock::time_point pending = authPendingDeadline(); pending != Clock::time_point{} && pending > until) {
      until = pending;
    }
    (void)control_->SetReadDeadline(until);
    net::IoResult r = co_await tlsConn_->Read(tmp);
    if (Error e = appendTLSControl(text, std::span(tmp).first(r.n))) co_return e;
    if (r.ec && r.ec != make_error_code(NetErrc::timeout)) {
      co_return Error::Wrap("read push reply", Error(r.ec));
    }
    if (runCtx_->Done()) co_return runCtx_->Err();
  }
  leftoverTLS_ = std::move(text);
  if (more) co_return Error::New("openvpn continued push reply incomplete");
  if (!complete || !got) co_return Error();
  std::optional<PushReply> merged = mergePushReply(push_, std::move(got));
  push_ = std::move(merged);
  if (!push_->authTokenPass.empty()) {
    authPass_ = push_->authTokenPass;
    if (!push_->authTokenUser.empty()) authUser_ = push_->authTokenUser;
  }
  co_return Error();
}

asio::awaitable<Error> Client::renegotiate(ControlPacket softReset, Clock::time_point deadline) {
  auto made = Context::WithCancelCause(runCtx_);
  Context::Ptr rctx = made.first;
  Context::CancelCauseFunc rcancel = made.second;
  struct End {
    Context::CancelCauseFunc cancel;
    ControlChannel* c;
    ~End() {
      cancel(Error());
      (void)c->SetDeadline({});
    }
  } end{rcancel, control_.get()};
  auto timeout = rekeyHandshakeTimeout_.count() > 0 ? rekeyHandshakeTimeout_ : std::chrono::seconds(30);
  (void)control_->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  stageRetiringWindow(deadline);
  control_->AdoptKeyID(softReset.keyID & 7);
  control_->MarkReceived(softReset.messageID);
  control_->QueueAck(softReset.messageID);
  Result<uint32_t> sent = co_await control_->Send(rctx, P_CONTROL_SOFT_RESET_V1, {});
  if (!sent) co_return Error::Wrap("send soft reset", sent.error());
  EpochHelpers helpers = armEpoch(rctx, rcancel);
  Error err = co_await startTLSEpoch(rctx);
  if (err) {
    err = Error::Wrap("tls epoch handshake", err);
  } else {
    Result<PushReply> r = co_await doKeyExchange(rctx);
    if (!r) err = Error::Wrap("rekey exchange", r.error());
  }
  helpers.Stop();
  if (err) {
    if (rctx->Done() && rctx->Cause()) co_return rctx->Cause();
    co_return err;
  }
  co_return controlOperationError(rctx);
}

asio::awaitable<Error> Client::waitDataChanged(const Context::Ptr& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<runtime::Waker>(ex);
  {
    std::unique_lock lk(dataLock_);
    if (runCtx_->Done()) co_return ClosedError();
    dataChanged_.push_back(w);
  }
  std::weak_ptr<runtime::Waker> weak = w;
  auto h = ctx->AfterFunc(ex, [weak] {
    if (auto s = weak.lock()) s->Wake();
  });
  co_await w->Wait();
  h->Stop();
  if (ctx->Done()) co_return ctx->Err();
  if (runCtx_->Done()) co_return ClosedError();
  co_return Error();
}

bool Client::switchRuleLocked(const DataChannel* sending) const {
  if (!sending || sending == data_.get()) return false;
  if (data_->PeerActive()) return true;
  if (Clock::now() - outboundStart_ > kSendSwitchAfter) return true;
  return retiring_.get() == sending && retiringExpiry_ != Clock::time_point{} && Clock::now() >= retiringExpiry_;
}

void Client::installDataChannel(std::unique_ptr<DataChannel> fresh) {
  std::unique_lock lk(dataLock_);
  std::shared_ptr<DataChannel> nu(std::move(fresh));
  std::shared_ptr<DataChannel> old = data_;
  retiring_ = old;
  data_ = nu;
  outboundKey_ = old ? old : nu;
  outboundStart_ = Clock::now();
  if (old && pendingOutboundStart_ != Clock::time_point{}) outboundStart_ = pendingOutboundStart_;
  pendingOutboundStart_ = {};
  deferredUntil_ = {};
  if (old && old->keyID() != nu->keyID()) dataByKey_[old->keyID()] = old;
  dataByKey_[nu->keyID()] = nu;
  retiringExpiry_ = {};
  if (old) {
    retiringExpiry_ = pendingRetiringExpiry_ != Clock::time_point{}
                          ? pendingRetiringExpiry_
                          : Clock::now() + std::chrono::duration_cast<Clock::duration>(TransitionWindow(*config_));
  }
  pendingRetiringExpiry_ = {};
  for (auto it = dataByKey_.begin(); it != dataByKey_.end();) {
    bool keep = it->first == nu->keyID() || (old && it->first == old->keyID());
    it = keep ? std::next(it) : dataByKey_.erase(it);
  }
  for (auto& w : dataChanged_) w->Wake();
  dataChanged_.clear();
}

asio::awaitable<Error> Client::writeDataPacket(Context::Ptr ctx, std::span<const uint8_t> payload, bool tunnelPacket) {
  auto self = shared_from_this();
  std::error_code locked = co_await writeSem_.Lock();
  if (locked) co_return Error(locked);
  runtime::AsyncLockGuard guard(writeSem_);
  if (ctx->Done()) co_return ctx->Err();
  std::vector<uint8_t> framed;
  if (tunnelPacket && config_->CompLZO == "yes") {
    framed.reserve(payload.size() + 1);
    framed.push_back(kLZONotCompressed);
    framed.insert(framed.end(), payload.begin(), payload.end());
    payload = framed;
  }
  Result<std::vector<uint8_t>> sealed = Error();
  for (;;) {
    bool overdue = false;
    {
      std::shared_lock lk(dataLock_);
      overdue = pendingRetiringExpiry_ != Clock::time_point{} && Clock::now() >= pendingRetiringExpiry_;
    }
    if (!overdue) break;
    // A renegotiation outlived the transition window: wait for its key.
    if (Error e = co_await waitDataChanged(ctx)) co_return e;
  }
  {
    std::shared_lock lk(dataLock_);
    if (!data_) co_return Error::New("openvpn data channel is not ready");
    DataChannel* s = outboundKey_ ? outboundKey_.get() : data_.get();
    if (switchRuleLocked(s)) {
      lk.unlock();
      std::unique_lock ex(dataLock_);
      if (outboundKey_ && outboundKey_ != data_ && switchRuleLocked(outboundKey_.get())) {
        outboundKey_ = data_;
        outboundStart_ = Clock::now();
      }
      s = outboundKey_ ? outboundKey_.get() : data_.get();
      sealed = s->Encrypt(payload);
    } else {
      sealed = s->Encrypt(payload);
    }
  }
  if (!sealed) co_return sealed.error();
  Error err = co_await mux_->WriteData(ctx, *sealed);
  if (err.Is(ErrPacketDropped())) co_return Error();
  if (err) co_return err;
  lastSendNano_ = MonoNanos();
  co_return Error();
}

Result<std::span<uint8_t>> Client::decryptDataPacket(std::span<uint8_t> packet) {
  if (packet.empty()) return Error::New("empty openvpn data packet");
  std::shared_lock lk(dataLock_);
  if (pendingRetiringExpiry_ != Clock::time_point{} && Clock::now() >= pendingRetiringExpiry_) {
    return Error::New("openvpn data packet after retiring deadline while rekey is in progress");
  }
  uint8_t key = packet[0] & 7;
  if (retiring_ && retiring_->keyID() == key && retiringExpiry_ != Clock::time_point{} &&
      Clock::now() >= retiringExpiry_) {
    return Error::New("openvpn data packet from expired retiring epoch");
  }
  auto it = dataByKey_.find(key);
  if (it == dataByKey_.end()) return Error::New("openvpn data packet with unknown key id");
  auto open = it->second->Decrypt(packet);
  if (!open) return open.error();
  if (it->second == data_) data_->MarkPeerActive();
  return open;
}

asio::awaitable<Result<Packet>> Client::ReadIPPacket(Context::Ptr ctx) {
  auto self = shared_from_this();
  for (;;) {
    Result<Packet> pkt = co_await mux_->ReadData(ctx);
    if (!pkt) {
      Error why = lastRekeyErr();
      if (why && pkt.error().Is(NetErrc::closed)) {
        co_return Error::WithCauses(fmt::format("{}: {}", pkt.error().Message(), why.Message()), {pkt.error(), why});
      }
      co_return pkt.error();
    }
    auto open = decryptDataPacket(*pkt);
    if (!open) continue;
    lastReceiveNano_ = MonoNanos();
    if (open->size() == kPingPayload.size() && std::equal(open->begin(), open->end(), kPingPayload.begin())) continue;
    if (config_->CompLZO == "yes" && !open->empty()) {
      auto z = lzo1xDecompressSafe(*open, lzoScratch_);
      if (!z) co_return z.error();
      co_return Packet(z->begin(), z->end());
    }
    co_return Packet(open->begin(), open->end());
  }
}

}  // namespace veltrane::transport::openvpn
