#include "core/transport/tlsmirror/mirror.h"

#include "core/common/runtime/runtime.h"

#include <algorithm>

namespace veltrane::transport::tlsmirror {
namespace {

constexpr size_t kCaptureBuffer = 65536;
constexpr size_t kCopyChunk = 32768;

std::span<const uint8_t> Span(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace

asio::awaitable<size_t> WaitAnyWithWaker(const std::shared_ptr<net::Waker>& w, const std::vector<SignalPtr>& ends) {
  size_t fired = kWoken;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] && !ends[i]->Subscribe(w)) {
      fired = i;
      break;
    }
  }
  if (fired == kWoken) {
    auto ec = co_await w->Wait();
    (void)ec;
    for (size_t i = 0; i < ends.size(); ++i)
      if (ends[i] && ends[i]->Fired()) {
        fired = i;
        break;
      }
  }
  for (const auto& s : ends)
    if (s) s->RemoveWaker(w);
  co_return fired;
}

asio::awaitable<size_t> WaitAny(const std::vector<SignalPtr>& sigs) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<net::Waker>(ex);
  for (;;) {
    const size_t i = co_await WaitAnyWithWaker(w, sigs);
    if (i != kWoken) co_return i;
  }
}

Result<size_t> peekFirstHandshakeRecord(std::span<const uint8_t> held) {
  if (held.size() < 5) return size_t(0);
  if (held[0] != kHandshake) return Error::New("tlsmirror: unexpected first tls record type");
  const uint8_t major = held[1], minor = held[2];
  if (!(major == 1 || major == 2 || (major == 3 && minor <= 3)))
    return Error::New("tlsmirror: unexpected first tls record version");
  const size_t len = size_t(held[3]) << 8 | held[4];
  if (len > kMaxFragment) return Error::New("tlsmirror: tls record is too large");
  if (held.size() < 5 + len) return size_t(0);
  return 5 + len;
}

MirrorConn::MirrorConn(net::ConnPtr clientConn, net::ConnPtr serverConn, const Config& cfg)
    : clientConn_(std::move(clientConn)),
      serverConn_(std::move(serverConn)),
      explicitSuites_(cfg.ExplicitNonceCipherSuites.begin(), cfg.ExplicitNonceCipherSuites.end()) {
  c2sDir_ = {true, clientConn_, serverConn_, &c2sInsert_, c2sReady_};
  s2cDir_ = {false, serverConn_, clientConn_, &s2cInsert_, s2cReady_};
}

std::shared_ptr<MirrorConn> MirrorConn::New(const Context::Ptr& ctx, net::ConnPtr clientConn, net::ConnPtr serverConn,
                                            const Config& cfg) {
  std::shared_ptr<MirrorConn> m(new MirrorConn(std::move(clientConn), std::move(serverConn), cfg));
  std::tie(m->ctx_, m->cancel_) = Context::WithCancel(ctx);
  std::weak_ptr<MirrorConn> weak = m;
  m->parentEnd_ = m->ctx_->AfterFunc(m->clientConn_->GetExecutor(), [weak] {
    if (auto self = weak.lock()) self->End();
  });
  return m;
}

MirrorConn::~MirrorConn() {
  if (parentEnd_) parentEnd_->Stop();
  if (cancel_) cancel_();
}

Error MirrorConn::EndError() { return ErrCanceled; }

void MirrorConn::End() {
  done_->Fire();
  if (cancel_) cancel_();
}

void MirrorConn::Close() { End(); }

void MirrorConn::Start() {
  auto ex = clientConn_->GetExecutor();
  runtime::Spawn(ex, Closer(shared_from_this()), "tlsmirror closer");
  runtime::Spawn(ex, Worker(shared_from_this(), true), "tlsmirror c2s");
  runtime::Spawn(ex, Worker(shared_from_this(), false), "tlsmirror s2c");
}

asio::awaitable<void> MirrorConn::Closer(std::shared_ptr<MirrorConn> self) {
  std::vector<SignalPtr> sigs{self->done_};
  co_await WaitAny(sigs);
  if (self->onClose) self->onClose();
  self->clientConn_->Close();
  self->serverConn_->Close();
}

Result<MirrorConn::Randoms> MirrorConn::handshakeRandom() const {
  std::lock_guard lock(randomMu_);
  if (!clientRandomReady_ || !serverRandomReady_) return Error::New("tlsmirror: handshake random is not ready");
  return randoms_;
}

asio::awaitable<size_t> MirrorConn::explicitNonceOverhead() {
  std::vector<SignalPtr> sigs{explicitReady_, done_};
  co_await WaitAny(sigs);
  if (!explicitReady_->Fired()) co_return 0;
  std::lock_guard lock(randomMu_);
  co_return tls12Explicit_ ? 8 : 0;
}

asio::awaitable<std::optional<size_t>> MirrorConn::Insert(bool c2s, Record r, const std::vector<SignalPtr>& ends) {
  WriteTask t;
  t.rec = std::move(r);
  co_return co_await Dir(c2s).queue->Push(std::move(t), ends);
}

asio::awaitable<Error> MirrorConn::InsertC2S(const Record& r) {
  std::vector<SignalPtr> ends{done_};
  Record copy = r;
  auto ended = co_await Insert(true, std::move(copy), ends);
  if (ended) co_return EndError();
  co_return Error();
}

asio::awaitable<Error> MirrorConn::InsertS2C(const Record& r) {
  std::vector<SignalPtr> ends{done_};
  Record copy = r;
  auto ended = co_await Insert(false, std::move(copy), ends);
  if (ended) co_return EndError();
  co_return Error();
}

asio::awaitable<Error> MirrorConn::writeRaw(net::Conn& dst, std::span<const uint8_t> b) {
  if (b.empty()) co_return Error();
  auto w = co_await dst.Write(b);
  if (w.ec) co_return Error(w.ec);
  co_return Error();
}

asio::awaitable<Error> MirrorConn::copyFlush(net::BufReader& r, net::Conn& dst) {
  std::vector<uint8_t> b(kCopyChunk);
  for (;;) {
    auto n = co_await r.Read(b);
    if (n.n) {
      auto w = co_await dst.Write(std::span<const uint8_t>(b.data(), n.n));
      if (w.ec) co_return Error(w.ec);
    }
    if (IsEOFCode(n.ec)) co_return Error();
    if (n.ec) co_return Error(n.ec);
  }
}

asio::awaitable<Result<MirrorConn::Captured>> MirrorConn::captureFirstHandshakeRecord(Direction& d) {
  Bytes buf(kCaptureBuffer);
  size_t held = 0, forwarded = 0;
  for (;;) {
    if (done_->Fired()) co_return EndError();
    auto r = co_await d.src->Read(std::span<uint8_t>(buf.data() + held, buf.size() - held));
    held += r.n;
    if (r.ec) {
      // Whatever came with the failure still reaches the other side.
      co_await writeRaw(*d.dst, std::span<const uint8_t>(buf.data() + forwarded, held - forwarded));
      End();
      co_return Error(r.ec);
    }
    auto peek = peekFirstHandshakeRecord(std::span<const uint8_t>(buf.data(), held));
    if (!peek) {
      if (Error err = co_await writeRaw(*d.dst, std::span<const uint8_t>(buf.data() + forwarded, held - forwarded))) {
        End();
        co_return err;
      }
      auto rest = std::make_shared<net::BufReader>(d.src, kCaptureBuffer);
      co_await copyFlush(*rest, *d.dst);
      End();
      co_return peek.error();
    }
    if (*peek == 0) {
      if (Error err = co_await writeRaw(*d.dst, std::span<const uint8_t>(buf.data() + forwarded, held - forwarded))) {
        End();
        co_return err;
      }
      forwarded = held;
      continue;
    }
    const size_t end = *peek;
    Captured c;
    c.rec.recordType = buf[0];
    c.rec.version = {buf[1], buf[2]};
    c.rec.fragment.assign(buf.begin() + 5, buf.begin() + long(end));
    c.tail.assign(buf.begin() + long(std::min(forwarded, end)), buf.begin() + long(end));
    c.reader = std::make_shared<net::BufReader>(d.src, kCaptureBuffer);
    if (held > end) c.reader->PrependData(std::span<const uint8_t>(buf.data() + end, held - end));
    co_return c;
  }
}

asio::awaitable<MirrorConn::ReadResult> MirrorConn::readRecord(net::BufReader& r) {
  ReadResult out;
  auto h = co_await r.Peek(5);
  if (h.ec || h.bytes.size() < 5) {
    out.raw.assign(h.bytes.begin(), h.bytes.end());
    co_await r.Discard(int64_t(out.raw.size()));
    out.err = h.ec ? Error(h.ec) : Error(NetErrc::unexpected_eof);
    co_return out;
  }
  const size_t len = size_t(h.bytes[3]) << 8 | h.bytes[4];
  if (len > kMaxFragment) {
    out.raw.assign(h.bytes.begin(), h.bytes.end());
    co_await r.Discard(5);
    out.err = Error::New("tlsmirror: tls record is too large");
    co_return out;
  }
  auto all = co_await r.Peek(int64_t(5 + len));
  if (all.bytes.size() < 5 + len) {
    out.raw.assign(all.bytes.begin(), all.bytes.end());
    co_await r.Discard(int64_t(out.raw.size()));
    out.err = all.ec ? Error(all.ec) : Error(NetErrc::unexpected_eof);
    co_return out;
  }
  Record rec;
  rec.recordType = all.bytes[0];
  rec.version = {all.bytes[1], all.bytes[2]};
  rec.fragment.assign(all.bytes.begin() + 5, all.bytes.end());
  co_await r.Discard(int64_t(5 + len));
  out.rec = std::move(rec);
  co_return out;
}

asio::awaitable<void> MirrorConn::fallbackDirectCopy(Direction& d, Bytes tail, std::shared_ptr<net::BufReader> r) {
  if (Error err = co_await writeRaw(*d.dst, Span(tail))) {
    End();
    co_return;
  }
  co_await copyFlush(*r, *d.dst);
  End();
}

asio::awaitable<void> MirrorConn::fallbackQueuedCopy(Direction& d, std::optional<Record> rec, Bytes raw,
                                                     std::shared_ptr<net::BufReader> r) {
  WriteTask t;
  t.rec = std::move(rec);
  t.raw = std::move(raw);
  t.fallback = std::move(r);
  std::vector<SignalPtr> ends{done_};
  co_await d.queue->Push(std::move(t), ends);
}

void MirrorConn::fillExplicitNonce(Direction& d, Record& r) {
  if (!r.inserted || r.fragment.size() < 8 || !explicitReady_->Fired()) return;
  if (r.recordType != kAlert && r.recordType != kApplicationData) return;
  {
    std::lock_guard lock(randomMu_);
    if (!tls12Explicit_) return;
  }
  ++d.explicitNonce;
  for (int i = 0; i < 8; ++i) r.fragment[size_t(i)] = uint8_t(d.explicitNonce >> (56 - 8 * i));
}

asio::awaitable<void> MirrorConn::Worker(std::shared_ptr<MirrorConn> self, bool c2s) {
  Direction& d = self->Dir(c2s);
  auto cap = co_await self->captureFirstHandshakeRecord(d);
  if (!cap) co_return;
  Record first = std::move(cap->rec);
  const Bytes& f = first.fragment;
  if (c2s) {
    // A ClientHello: the client random follows type, length and version.
    if (f.size() < 38 || f[0] != 1) {
      co_await self->fallbackDirectCopy(d, std::move(cap->tail), cap->reader);
      co_return;
    }
    std::lock_guard lock(self->randomMu_);
    std::copy(f.begin() + 6, f.begin() + 38, self->randoms_.client.begin());
    self->clientRandomReady_ = true;
  } else {
    // A ServerHello: the random, then the session id and the suite.
    const size_t sid = f.size() > 38 ? f[38] : 0;
    if (f.size() < 41 || f[0] != 2 || f.size() < 41 + sid) {
      co_await self->fallbackDirectCopy(d, std::move(cap->tail), cap->reader);
      co_return;
    }
    const uint16_t suite = uint16_t(f[39 + sid] << 8 | f[40 + sid]);
    {
      std::lock_guard lock(self->randomMu_);
      std::copy(f.begin() + 6, f.begin() + 38, self->randoms_.server.begin());
      self->serverRandomReady_ = true;
      self->tls12Explicit_ = self->explicitSuites_.count(suite) > 0;
    }
    self->explicitReady_->Fire();
    if (self->onS2CMessage) {
      auto r = co_await self->onS2CMessage(first);
      if (!r) {
        co_await self->fallbackDirectCopy(d, std::move(cap->tail), cap->reader);
        co_return;
      }
    }
  }
  if (Error err = co_await self->writeRaw(*d.dst, Span(cap->tail))) {
    self->End();
    co_return;
  }
  runtime::Spawn(d.dst->GetExecutor(), Writer(self, c2s), "tlsmirror writer");
  const Hook& hook = c2s ? self->onC2SMessage : self->onS2CMessage;
  auto reader = cap->reader;
  bool afterExplicitCCS = false;
  for (;;) {
    if (self->done_->Fired()) co_return;
    auto rr = co_await self->readRecord(*reader);
    if (!rr.rec) {
      std::optional<Record> none;
      co_await self->fallbackQueuedCopy(d, std::move(none), std::move(rr.raw), reader);
      co_return;
    }
    Record& rec = *rr.rec;
    // The encrypted Finished after change cipher spec carries the explicit
    // nonce; its value is the sender's own (OpenSSL starts anywhere), so
    // only its presence is checked.
    if (rec.recordType == kHandshake && afterExplicitCCS && rec.fragment.size() < 8) {
      Bytes noRaw;
      co_await self->fallbackQueuedCopy(d, std::move(rec), std::move(noRaw), reader);
      co_return;
    }
    if (c2s && rec.recordType == kChangeCipherSpec && !self->explicitReady_->Fired()) {
      Bytes noRaw;
      co_await self->fallbackQueuedCopy(d, std::move(rec), std::move(noRaw), reader);
      co_return;
    }
    if (hook) {
      auto consumed = co_await hook(rec);
      if (!consumed) {
        Bytes noRaw;
      co_await self->fallbackQueuedCopy(d, std::move(rec), std::move(noRaw), reader);
        co_return;
      }
      if (*consumed) continue;
    }
    const uint8_t type = rec.recordType;
    WriteTask t;
    t.rec = std::move(rec);
    std::vector<SignalPtr> ends{self->done_};
    if (auto ended = co_await d.queue->Push(std::move(t), ends)) {
      self->End();
      co_return;
    }
    bool explicitMode = false;
    {
      std::lock_guard lock(self->randomMu_);
      explicitMode = self->tls12Explicit_;
    }
    if (type == kChangeCipherSpec && explicitMode) {
      afterExplicitCCS = true;
      continue;
    }
    if (type == kApplicationData || (type == kHandshake && afterExplicitCCS)) d.ready->Fire();
    afterExplicitCCS = false;
  }
}

asio::awaitable<void> MirrorConn::Writer(std::shared_ptr<MirrorConn> self, bool c2s) {
  Direction& d = self->Dir(c2s);
  const Hook& hook = c2s ? self->onC2SMessageTx : self->onS2CMessageTx;
  std::vector<SignalPtr> ends{self->done_};
  Bytes out;
  for (;;) {
    auto [task, ended] = co_await d.queue->Pop(ends);
    if (!task) co_return;
    if (task->rec) {
      Record& rec = *task->rec;
      self->fillExplicitNonce(d, rec);
      bool drop = false;
      if (hook) {
        auto r = co_await hook(rec);
        if (!r) {
          self->End();
          co_return;
        }
        drop = *r;
      }
      if (drop) continue;
      if (rec.fragment.size() > kMaxFragment) {
        self->End();
        co_return;
      }
      out.clear();
      out.push_back(rec.recordType);
      out.push_back(rec.version[0]);
      out.push_back(rec.version[1]);
      out.push_back(uint8_t(rec.fragment.size() >> 8));
      out.push_back(uint8_t(rec.fragment.size()));
      out.insert(out.end(), rec.fragment.begin(), rec.fragment.end());
      if (Error err = co_await self->writeRaw(*d.dst, Span(out))) {
        self->End();
        co_return;
      }
      if (rec.recordType == kAlert) {
        self->End();
        co_return;
      }
    }
    if (Error err = co_await self->writeRaw(*d.dst, Span(task->raw))) {
      self->End();
      co_return;
    }
    if (task->fallback) {
      co_await self->copyFlush(*task->fallback, *d.dst);
      self->End();
      co_return;
    }
  }
}

}  // namespace veltrane::transport::tlsmirror
