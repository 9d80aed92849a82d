#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/session.h"

#include <atomic>
#include <mutex>

namespace veltrane::transport::tlsmirror {
namespace {

struct ReadyOnce {
  std::mutex mu;
  bool called = false;
  std::function<void(std::shared_ptr<HiddenConn>)> ready;
  // The ready function may hold the caller's slot, which holds the hidden
  // connection: it goes, or the mirror would keep itself alive.
  void Release() {
    std::lock_guard lock(mu);
    ready = nullptr;
  }
};

// The client-to-server inbound hook: the hidden connection's, reporting
// the first consumed record once.
asio::awaitable<Result<bool>> ServerInbound(std::shared_ptr<HiddenConn> c, std::shared_ptr<ReadyOnce> once, Record& r) {
  if (!c) co_return false;
  auto consumed = co_await c->handleInboundRecord(r);
  if (consumed && *consumed) {
    std::function<void(std::shared_ptr<HiddenConn>)> ready;
    {
      std::lock_guard lock(once->mu);
      if (!once->called) ready = std::move(once->ready);
      once->called = true;
    }
    if (ready) {
      ready(c);
      once->Release();
    }
  }
  co_return consumed;
}

struct Registration {
  bool registered = false;
  std::shared_ptr<EnrollmentProcessor> processor;
};

// The server-to-client inbound hook with enrolment: the session goes into
// the registry once its randoms are known. It never consumes or fails.
asio::awaitable<Result<bool>> RegisterSession(std::weak_ptr<HiddenConn> weak, std::shared_ptr<Registration> reg,
                                              Record& r) {
  if (r.recordType != kHandshake || reg->registered) co_return false;
  auto c = weak.lock();
  if (!c) co_return false;
  auto randoms = c->Mirror()->handshakeRandom();
  if (!randoms) co_return false;
  auto remove = reg->processor->add(std::weak_ptr<net::Conn>(c), randoms->client, randoms->server);
  if (!remove) co_return false;
  c->setEnrollmentRemove(std::move(*remove));
  reg->registered = true;
  co_return false;
}

Config FromSettings(const ServerSettings& s) {
  Config c;
  c.PrimaryKey = s.PrimaryKey;
  c.ExplicitNonceCipherSuites = s.ExplicitNonceCipherSuites;
  c.DeferInstanceDerivedWrite = s.DeferInstanceDerivedWrite;
  c.TransportLayerPadding.Enabled = s.TransportLayerPadding;
  c.ConnectionEnrolment = s.ConnectionEnrolment;
  c.SequenceWatermarkingEnabled = s.SequenceWatermarkingEnabled;
  return c;
}

}  // namespace

asio::awaitable<Result<ServedConn>> serveConn(Context::Ptr ctx, net::ConnPtr conn, net::ConnPtr dest,
                                              std::function<void(std::shared_ptr<HiddenConn>)> ready, Config cfg) {
  auto key = DecodePrimaryKey(cfg.PrimaryKey);
  if (!key) {
    conn->Close();
    dest->Close();
    co_return key.error();
  }
  auto mirror = MirrorConn::New(ctx, conn, dest, cfg);
  auto hidden = HiddenConn::New(ctx, mirror, *key, true, cfg);
  if (!hidden) {
    conn->Close();
    dest->Close();
    co_return hidden.error();
  }
  std::weak_ptr<HiddenConn> weak = *hidden;
  auto once = std::make_shared<ReadyOnce>();
  once->ready = std::move(ready);
  // The client's first application data ends its TLS handshake with the
  // decoy: a caller's handshake deadline on conn is lifted there, so that a
  // plain visitor keeps the decoy's own session rules.
  auto lift = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<net::Conn> client = conn;
  mirror->onC2SMessage = [weak, once, lift, client](Record& r) {
    if (r.recordType == kApplicationData && !lift->exchange(true))
      if (auto c = client.lock()) c->SetDeadline(net::kNoDeadline);
    return ServerInbound(weak.lock(), once, r);
  };
  if (cfg.ConnectionEnrolment) {
    auto reg = std::make_shared<Registration>();
    reg->processor = enrollmentProcessorFor(*key);
    mirror->onS2CMessage = [weak, reg](Record& r) { return RegisterSession(weak, reg, r); };
  }
  mirror->onClose = [weak, once] {
    if (auto c = weak.lock()) c->removeEnrollment();
    once->Release();
  };
  mirror->onS2CMessageTx = HiddenConn::OutboundHook(*hidden);
  mirror->Start();
  co_return ServedConn{mirror, *hidden};
}

asio::awaitable<Result<net::ConnPtr>> ServeConnReady(Context::Ptr ctx, net::ConnPtr conn, net::ConnPtr dest,
                                                     Config cfg) {
  // The one-place queue: the first hidden connection offered is kept.
  struct Slot {
    std::mutex mu;
    std::shared_ptr<HiddenConn> c;
    SignalPtr arrived = NewSignal();
  };
  auto slot = std::make_shared<Slot>();
  std::function<void(std::shared_ptr<HiddenConn>)> ready = [slot](std::shared_ptr<HiddenConn> c) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->c) return;
      slot->c = std::move(c);
    }
    slot->arrived->Fire();
  };
  auto served = co_await serveConn(ctx, conn, dest, std::move(ready), std::move(cfg));
  if (!served) co_return served.error();
  // Held here until it is handed over: the mirror's hooks only point at it.
  auto mirror = served->mirror;
  auto ended = NewSignal();
  std::shared_ptr<Context::AfterFuncHandle> h;
  if (ctx->CanEnd()) h = ctx->AfterFunc(conn->GetExecutor(), [ended] { ended->Fire(); });
  std::vector<SignalPtr> sigs{slot->arrived, mirror->Done(), ended};
  const size_t i = co_await WaitAny(sigs);
  if (h) h->Stop();
  if (i == 0 || slot->arrived->Fired()) {
    std::lock_guard lock(slot->mu);
    co_return net::ConnPtr(slot->c);
  }
  if (i == 2) {
    mirror->Close();
    co_return ctx->Err();
  }
  co_return MirrorConn::EndError();
}

ServerHooks DefaultServerHooks() {
  ServerHooks h;
  h.DecodePrimaryKey = [](std::string_view text) -> Result<std::vector<uint8_t>> {
    auto k = DecodePrimaryKey(text);
    if (!k) return k.error();
    return std::vector<uint8_t>(k->begin(), k->end());
  };
  h.ServerIdentifierHost = [](std::span<const uint8_t> key) { return ServerIdentifierHost(key); };
  h.ServeEnrollmentControlConnection = [](Context::Ptr ctx, net::ConnPtr conn, std::string key) {
    return ServeEnrollmentControlConnection(std::move(ctx), std::move(conn), std::move(key));
  };
  h.ServeConnReady = [](Context::Ptr ctx, net::ConnPtr conn, net::ConnPtr dest, const ServerSettings& s) {
    return ServeConnReady(std::move(ctx), std::move(conn), std::move(dest), FromSettings(s));
  };
  return h;
}

}  // namespace veltrane::transport::tlsmirror
