#include "core/transport/xhttp/client.h"

#include "core/common/http2/http2.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/transport/xhttp/internal.h"
#include "core/transport/xhttp/upload_pipe.h"

#include <algorithm>

namespace veltrane::transport::xhttp {

using namespace std::chrono_literals;
using httpclient::RoundTripperPtr;

namespace {

void CloseRT(const RoundTripperPtr& t) {
  if (t) httputils::CloseTransport(*t);
}

// Only the round trip: closing it through CloseTransport closes nothing, so
// the uploads' transport is closed by the upload side alone.
class onlyRoundTripper final : public httpclient::RoundTripper {
 public:
  explicit onlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    return t_->RoundTrip(std::move(req));
  }

 private:
  RoundTripperPtr t_;
};

// A dial function with the TLS layer over it; the raw connection is
// closed when the layer fails.
// (Coroutines take their state as parameters: a closure may go before the
// dial ends.)
asio::awaitable<Result<net::ConnPtr>> DialWithTLS(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, bool isH2,
                                                  Context::Ptr ctx) {
  auto raw = co_await dialRaw(ctx);
  if (!raw) co_return raw.error();
  if (!wrapTLS) co_return raw;
  auto t = co_await wrapTLS(ctx, *raw, isH2);
  if (!t) (*raw)->Close();
  co_return t;
}

httpclient::DialFunc WithTLS(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, bool isH2) {
  return [dialRaw, wrapTLS, isH2](Context::Ptr ctx) { return DialWithTLS(dialRaw, wrapTLS, isH2, std::move(ctx)); };
}

asio::awaitable<Result<quic::ConnectionPtr>> DialQUIC(DialQUICFunc dialQUIC, quic::Config q, Context::Ptr ctx) {
  if (!dialQUIC) co_return Error::New("xhttp: no QUIC dialer for HTTP/3");
  co_return co_await dialQUIC(ctx, q);
}

}  // namespace

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             const std::vector<std::string>& alpn, std::chrono::milliseconds keepAlive) {
  if (alpn.size() == 1 && alpn[0] == "h3") {
    quic::Config q;
    q.maxIncomingStreams = 0;  // the peer opens no request streams
    q.keepAlivePeriod = keepAlive < 0ms ? 0ms : keepAlive == 0ms ? std::chrono::milliseconds(10s) : keepAlive;
    q.maxIdleTimeout = 300s;
    return httpclient::NewHTTP3Transport([dialQUIC, q](Context::Ptr ctx) { return DialQUIC(dialQUIC, q, std::move(ctx)); });
  }
  httpclient::Options o;
  o.idleTimeout = 300s;
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return httpclient::NewHTTP1Transport(WithTLS(dialRaw, wrapTLS, false), o);
  o.pingInterval = keepAlive < 0ms ? 0ms : keepAlive == 0ms ? std::chrono::milliseconds(45s) : keepAlive;
  return httpclient::NewHTTP2Transport(WithTLS(dialRaw, wrapTLS, true), o);
}

// ------------------------------------------------------------------ reuse

struct ReuseManager::Entry {
  RoundTripperPtr transport;
  int32_t openUsage = 0;
  int32_t leftRequests = 0;
  int32_t reuseCount = 0;
  int32_t maxReuseTimes = 0;
  std::optional<std::chrono::steady_clock::time_point> unreusableAt;
  std::atomic<bool> closed{false};
  // Closes the transport once.
  void close() {
    if (!closed.exchange(true)) CloseRT(transport);
  }
};

namespace {

// A hand-out: the entry's transport, returned to the manager by its first
// Close. Offers no idle-connection closer: the transport is shared.
class ReuseTransport final : public httpclient::RoundTripper, public httputils::TransportCloser {
 public:
  ReuseTransport(std::shared_ptr<ReuseManager> m, std::shared_ptr<ReuseManager::Entry> e)
      : m_(std::move(m)), e_(std::move(e)) {}
  ~ReuseTransport() override { Close(); }
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    return e_->transport->RoundTrip(std::move(req));
  }
  Error Close() override {
    if (!removed_.exchange(true)) m_->release(e_);
    return {};
  }

 private:
  std::shared_ptr<ReuseManager> m_;
  std::shared_ptr<ReuseManager::Entry> e_;
  std::atomic<bool> removed_{false};
};

int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& cfg, TransportMaker maker,
                                                        ReuseOptions opts) {
  if (!cfg) return std::shared_ptr<ReuseManager>();
  auto m = cfg->ResolveManagerConfig();
  if (!m) return m.error();
  auto e = cfg->ResolveEntryConfig();
  if (!e) return e.error();
  auto r = std::make_shared<ReuseManager>();
  r->maxConcurrency_ = m->maxConcurrency.Rand();
  r->maxConnections_ = m->maxConnections.Rand();
  r->entryRanges_ = *e;
  r->maker_ = std::move(maker);
  r->opts_ = std::move(opts);
  if (!r->opts_.now) r->opts_.now = [] { return std::chrono::steady_clock::now(); };
  return r;
}

void ReuseManager::cleanupLocked(std::chrono::steady_clock::time_point now,
                                 std::vector<std::shared_ptr<Entry>>& closing) {
  std::vector<std::shared_ptr<Entry>> keep;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    if (e->openUsage == 0 && (e->leftRequests <= 0 || (e->unreusableAt && *e->unreusableAt < now))) {
      e->closed.store(true);
      closing.push_back(e);
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
}

std::shared_ptr<ReuseManager::Entry> ReuseManager::pickLocked() {
  std::shared_ptr<Entry> best;
  for (auto& e : entries_) {
    if (e->closed.load() || e->leftRequests <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount >= e->maxReuseTimes) continue;
    if (maxConcurrency_ > 0 && e->openUsage >= maxConcurrency_) continue;
    if (!best || e->openUsage < best->openUsage) best = e;
  }
  return best;
}

RoundTripperPtr ReuseManager::GetTransport() {
  const auto now = opts_.now();
  std::vector<std::shared_ptr<Entry>> closing;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    cleanupLocked(now, closing);
    if (!entries_.empty() && (maxConnections_ == 0 || static_cast<int64_t>(entries_.size()) >= maxConnections_))
      e = pickLocked();
    if (e) {
      e->reuseCount++;
    } else {
      e = std::make_shared<Entry>();
      e->transport = maker_();
      // A draw of 0 serves exactly the hand-out that makes the entry.
      e->leftRequests = entryRanges_.hMaxRequestTimes.Max > 0 ? Clamp32(entryRanges_.hMaxRequestTimes.Rand()) : 1073741823;
      if (entryRanges_.hMaxReusableSecs.Max > 0)
        e->unreusableAt = now + std::chrono::seconds(entryRanges_.hMaxReusableSecs.Rand());
      if (entryRanges_.cMaxReuseTimes.Max > 0) e->maxReuseTimes = Clamp32(entryRanges_.cMaxReuseTimes.Rand());
      entries_.push_back(e);
    }
    e->openUsage++;
    if (e->leftRequests > 0) e->leftRequests--;
  }
  for (auto& c : closing) CloseRT(c->transport);
  return std::make_shared<ReuseTransport>(shared_from_this(), e);
}

void ReuseManager::release(const std::shared_ptr<Entry>& e) {
  // Decided under the lock: an entry handed out again meanwhile is never
  // closed under its new user.
  bool retire = false;
  {
    std::lock_guard lk(mu_);
    e->openUsage = std::max(e->openUsage - 1, 0);
    if (e->openUsage > 0 || e->closed.load()) return;
    retire = e->leftRequests <= 0 || (e->maxReuseTimes > 0 && e->reuseCount >= e->maxReuseTimes) ||
             (e->unreusableAt && opts_.now() > *e->unreusableAt);
    if (retire) e->closed.store(true);
  }
  if (retire) CloseRT(e->transport);
}

Error ReuseManager::Close() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
    for (auto& e : all) {
      if (e->closed.exchange(true)) e.reset();
    }
  }
  for (auto& e : all)
    if (e) CloseRT(e->transport);
  return {};
}

std::vector<std::pair<int, bool>> ReuseManager::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<int, bool>> out;
  for (const auto& e : entries_) out.emplace_back(e->openUsage, e->closed.load());
  return out;
}

// --------------------------------------------------------------- packet-up

PacketUpWriter::PacketUpWriter(asio::any_io_executor ex, const Context::Ptr& parent, std::shared_ptr<const Config> cfg,
                               int64_t maxEachPostBytes, Range minPostsIntervalMs, std::string sessionID,
                               RoundTripperPtr transport, std::shared_ptr<Clock> clock)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      maxEach_(maxEachPostBytes),
      interval_(minPostsIntervalMs),
      sessionID_(std::move(sessionID)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : SystemClock()) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

asio::awaitable<net::IoResult> PacketUpWriter::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(writeMu_);
  if (flushErr_) co_return net::IoResult{0, http2::ErrorCode(flushErr_)};
  const size_t limit = static_cast<size_t>(maxEach_);
  size_t done = 0;
  while (done < b.size()) {
    if (!timer_) {
      std::weak_ptr<PacketUpWriter> weak = weak_from_this();
      timer_ = clock_->AfterFunc(ex_, std::chrono::milliseconds(interval_.Rand()), [weak] {
        if (auto self = weak.lock()) runtime::Spawn(self->ex_, self->flush(), "xhttp packet-up flush");
      });
    }
    const size_t n = std::min(b.size() - done, limit - buf_.size());
    buf_.insert(buf_.end(), b.begin() + static_cast<std::ptrdiff_t>(done), b.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    if (buf_.size() < limit) continue;
    // A full batch waits for its timer.
    const uint64_t seen = flushes_;
    while (flushes_ == seen) {
      if (auto ec = co_await writeCond_.Wait(writeMu_)) {
        guard.Release();
        co_return net::IoResult{0, ec};
      }
    }
    if (flushErr_) co_return net::IoResult{0, http2::ErrorCode(flushErr_)};
  }
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<void> PacketUpWriter::flush() {
  co_await writeMu_.Lock();
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  if (!flushErr_ && !buf_.empty()) {
    // Sent with the lock held: one request in flight, in order.
    Error e = co_await write(buf_);
    buf_.clear();
    if (e) flushErr_ = e;
  }
  flushes_++;
  writeCond_.NotifyAll();
  writeMu_.Unlock();
}

asio::awaitable<Error> PacketUpWriter::write(std::span<const uint8_t> batch) {
  httpclient::Request req;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  req.method = "POST";
  if (!cfg_->UplinkHTTPMethod.empty()) req.method = cfg_->UplinkHTTPMethod;
  req.host = cfg_->Host;
  req.path = cfg_->NormalizedPath();
  req.ctx = ctx_;
  const std::string seq = std::to_string(seq_++);
  if (auto e = cfg_->FillPacketRequest(req, sessionID_, seq, batch)) co_return e;
  req.hostHeader = cfg_->Host;
  if (ctx_->Done()) co_return ctx_->Err();
  auto r = co_await transport_->RoundTrip(std::move(req));
  if (!r) co_return r.error();
  co_await httpclient::DrainAndClose(r->body);
  if (r->status != 200) co_return Error::Format("xhttp packet-up bad status: {}", r->statusText);
  co_return Error{};
}

void PacketUpWriter::finish() {
  std::call_once(finished_, [this] {
    cancel_();
    CloseRT(transport_);
  });
}

std::error_code PacketUpWriter::Close() {
  auto self = shared_from_this();
  // The last batch gets 1 s; then its request is abandoned.
  auto limit = clock_->AfterFunc(ex_, 1s, [self] { self->finish(); });
  auto last = [](std::shared_ptr<PacketUpWriter> self, std::shared_ptr<TimerHandle> limit) -> asio::awaitable<void> {
    co_await self->flush();
    limit->Stop();
    self->finish();
  };
  runtime::Spawn(ex_, last(self, limit), "xhttp packet-up close");
  return {};
}

// ------------------------------------------------------------------ client

namespace {

// The outcome of the download request, handed from its task to the
// connection's reads.
class WaitReadCloser final : public ReadCloser {
 public:
  void setup(httpclient::BodyPtr rc, Error err) {
    bool closeNow = false;
    {
      std::lock_guard lk(mu_);
      if (!set_) {
        set_ = true;
        rc_ = rc;
        err_ = err;
        wait_.Set();
      }
      // A body that comes after a failure or a close is not leaked.
      closeNow = err_ && rc;
    }
    if (closeNow) rc->Close();
  }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    co_await wait_.Wait();
    httpclient::BodyPtr rc;
    Error err;
    bool aborted = false;
    {
      std::lock_guard lk(mu_);
      rc = rc_;
      aborted = static_cast<bool>(abort_);
      err = aborted ? abort_ : err_;
    }
    if (!rc || aborted) co_return net::IoResult{0, http2::ErrorCode(err)};
    auto r = co_await rc->Read(b);
    if (r.ec) {
      std::lock_guard lk(mu_);
      if (abort_) r.ec = http2::ErrorCode(abort_);
    }
    co_return r;
  }
  // Ends the reads with err, whether the body came or not.
  void Abort(Error err) {
    httpclient::BodyPtr rc;
    {
      std::lock_guard lk(mu_);
      if (!abort_) abort_ = err;
      if (!set_) {
        set_ = true;
        err_ = err;
        wait_.Set();
      }
      rc = rc_;
    }
    if (rc) rc->Close();
  }
  std::error_code Close() override {
    setup(nullptr, Error(NetErrc::closed));
    httpclient::BodyPtr rc;
    {
      std::lock_guard lk(mu_);
      rc = rc_;
    }
    if (rc) rc->Close();
    return {};
  }

 private:
  std::mutex mu_;
  bool set_ = false;
  httpclient::BodyPtr rc_;
  Error err_;
  Error abort_;
  runtime::AsyncEvent wait_;
};

// The wait for the response head of a streamed upload. Behind a front that
// buffers request bodies it never ends, and nothing else would say why.
struct HeadWait {
  std::atomic<bool> seen{false};
  std::mutex mu;
  std::shared_ptr<TimerHandle> timer;
  void Seen() {
    seen.store(true);
    Stop();
  }
  void Stop() {
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lk(mu);
      t = timer;
    }
    if (t) t->Stop();
  }
};

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Readiness of a dial: the download request has its HTTP connection, or
// its round trip failed first.
struct Ready {
  runtime::AsyncEvent ev;
  std::atomic<int> state{0};  // 1 got the connection, 2 failed
  void Set(int s) {
    int expected = 0;
    if (state.compare_exchange_strong(expected, s)) ev.Set();
  }
};

asio::awaitable<void> RoundTripDownload(RoundTripperPtr t, httpclient::Request req, std::shared_ptr<WaitReadCloser> wrc,
                                        std::shared_ptr<Ready> ready, bool any2xx, std::string badStatus,
                                        std::shared_ptr<HeadWait> head) {
  auto r = co_await t->RoundTrip(std::move(req));
  if (head) head->Seen();
  if (!r) {
    wrc->setup(nullptr, r.error());
    ready->Set(2);
    co_return;
  }
  const bool ok = any2xx ? (r->status >= 200 && r->status <= 299) : r->status == 200;
  if (ok) {
    wrc->setup(r->body, {});
  } else {
    r->body->Close();
    wrc->setup(nullptr, Error::New(fmt::format(fmt::runtime(badStatus), r->statusText)));
  }
  // A response without a connection event (none is expected) still ends the wait.
  ready->Set(1);
}

asio::awaitable<void> RoundTripUpload(RoundTripperPtr t, httpclient::Request req, net::ConnPtr pipeWriter,
                                      std::shared_ptr<HeadWait> head) {
  auto r = co_await t->RoundTrip(std::move(req));
  head->Seen();
  if (!r) {
    pipeWriter->Close();
    co_return;
  }
  // The server's keep-alive bytes end here.
  const int status = r->status;
  co_await httpclient::DrainAndClose(r->body);
  if (status < 200 || status > 299) pipeWriter->Close();
}

// Fails the connection with the likely cause once the response head is
// overdue, and says so in the log: reads would otherwise wait for ever.
void WatchHead(const asio::any_io_executor& ex, const std::shared_ptr<Clock>& clock, std::chrono::milliseconds limit,
               const std::string& mode, const std::shared_ptr<HeadWait>& head,
               const std::shared_ptr<WaitReadCloser>& wrc, const net::ConnPtr& pipeWriter,
               const Context::CancelFunc& cancel, const std::string& what) {
  const std::string msg = fmt::format(
      "xhttp {}: {} within {}; a proxy in front that buffers request bodies (nginx proxy_request_buffering on) "
      "holds a streamed upload: turn that buffering off or use mode packet-up",
      mode, what, Seconds(limit));
  auto t = clock->AfterFunc(ex, limit, [head, wrc, pipeWriter, cancel, msg] {
    if (head->seen.load()) return;
    log::Warnln("{}", msg);
    // A time-out with the cause's text: nobody downstream takes it for a refusal.
    wrc->Abort(Error::WithCause(msg, Error(NetErrc::timeout)));
    pipeWriter->Close();
    cancel();
  });
  std::lock_guard lk(head->mu);
  head->timer = std::move(t);
}

// The error the failed download left in the reader.
asio::awaitable<Error> FailureOf(std::shared_ptr<WaitReadCloser> w) {
  uint8_t b[1];
  auto r = co_await w->Read(b);
  co_return r.ec ? Error(r.ec) : Error::New("xhttp: dial failed");
}

}  // namespace

struct Client::Dialing {
  Context::Ptr reqCtx;
  Context::CancelFunc cancel;
  Context::Ptr traced;
  std::shared_ptr<httputils::NetAddr> addr = std::make_shared<httputils::NetAddr>();
  std::shared_ptr<Ready> ready = std::make_shared<Ready>();
  std::shared_ptr<Context::AfterFuncHandle> link;

  Dialing(const Context::Ptr& clientCtx, const Context::Ptr& dialCtx, const asio::any_io_executor& ex) {
    std::tie(reqCtx, cancel) = Context::WithCancel(clientCtx);
    // The dial's end cancels the requests while Dial runs.
    link = dialCtx->AfterFunc(ex, cancel);
    auto a = addr;
    std::weak_ptr<Ready> r = ready;
    auto hook = std::make_shared<const httputils::ConnObtainedHook>(
        [a, r](const net::Address& local, const net::Address& remote) {
          a->localAddr = local;
          a->remoteAddr = remote;
          if (auto rr = r.lock()) rr->Set(1);
        });
    traced = Context::WithValue(reqCtx, httputils::ConnObtainedHookKey, hook);
  }
  ~Dialing() { link->Stop(); }
};

Client::~Client() { cancel_(); }

std::pair<RoundTripperPtr, RoundTripperPtr> Client::getTransport() {
  RoundTripperPtr up = makeTransport_();
  RoundTripperPtr down = makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<onlyRoundTripper>(up);
  return {up, down};
}

asio::awaitable<Result<net::ConnPtr>> Client::Dial(Context::Ptr ctx) {
  if (mode_ == "stream-one") co_return co_await DialStreamOne(ctx);
  if (mode_ == "stream-up") co_return co_await DialStreamUp(ctx);
  if (mode_ == "packet-up") co_return co_await DialPacketUp(ctx);
  co_return Error::Format("xhttp mode {} is not implemented yet", mode_);
}

namespace {

httpclient::Request BaseRequest(const Config& c, std::string method, const Context::Ptr& ctx) {
  httpclient::Request r;
  r.method = std::move(method);
  r.scheme = "https";
  r.host = c.Host;
  r.path = c.NormalizedPath();
  r.hostHeader = c.Host;
  r.ctx = ctx;
  return r;
}

}  // namespace

namespace {

// What one dial made: closed as a whole when the dial fails, and by the
// connection's close (the packet-up writer closes itself and its
// transport first). The connection holds its requests' context: cancelling
// the client reaches only contexts that are alive.
struct Made {
  net::ConnPtr pipeReader, pipeWriter;
  RoundTripperPtr up, down;
  std::shared_ptr<PacketUpWriter> writer;
  Context::CancelFunc cancel;
  Context::Ptr held;

  void Fail() const {
    if (pipeWriter) pipeWriter->Close();
    if (writer) writer->Close();
    OnClose();
  }
  void OnClose() const {
    if (pipeReader) pipeReader->Close();
    if (!writer) CloseRT(up);
    CloseRT(down);
    cancel();
  }
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Client::DialStreamOne(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  Dialing d(ctx_, ctx, ex);
  auto [pr, pw] = UploadPipe(ex);
  const Made m{pr, pw, makeTransport_(), nullptr, nullptr, d.cancel, d.traced};
  auto wrc = std::make_shared<WaitReadCloser>();
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string method = "POST";
  if (!cfg_->UplinkHTTPMethod.empty()) method = cfg_->UplinkHTTPMethod;
  auto req = BaseRequest(*cfg_, method, d.traced);
  req.bodyStream = pr;
  if (auto e = cfg_->FillStreamRequest(req, "")) {
    m.Fail();
    co_return e;
  }
  auto head = std::make_shared<HeadWait>();
  runtime::Spawn(ex,
                 RoundTripDownload(m.up, std::move(req), wrc, d.ready, true, "xhttp stream-one bad status: {}", head),
                 "xhttp stream-one");
  co_await d.ready->ev.Wait();
  if (d.ready->state.load() != 1) {
    m.Fail();
    co_return co_await FailureOf(wrc);
  }
  WatchHead(ex, clock(), opts_.headTimeout, mode_, head, wrc, pw, d.cancel, "no response from " + cfg_->Host);
  co_return net::ConnPtr(std::make_shared<Conn>(
      ex, ConnWriter(pw), wrc, [m, head] { head->Stop(); m.OnClose(); }, d.addr));
}

asio::awaitable<Result<net::ConnPtr>> Client::DialStreamUp(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  Dialing d(ctx_, ctx, ex);
  auto tp = getTransport();
  auto [pr, pw] = UploadPipe(ex);
  const Made m{pr, pw, tp.first, tp.second, nullptr, d.cancel, d.traced};
  const Config& dcfg = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  auto wrc = std::make_shared<WaitReadCloser>();
  const std::string sid = generateSessionID_();
  auto downReq = BaseRequest(dcfg, "GET", d.traced);
  std::string method = "POST";  // no conditional over strings, as in DialStreamOne
  if (!cfg_->UplinkHTTPMethod.empty()) method = cfg_->UplinkHTTPMethod;
  auto upReq = BaseRequest(*cfg_, method, d.reqCtx);
  upReq.bodyStream = pr;
  Error e = dcfg.FillStreamRequest(downReq, sid);
  if (!e) e = cfg_->FillStreamRequest(upReq, sid);
  if (e) {
    m.Fail();
    co_return e;
  }
  runtime::Spawn(ex, RoundTripDownload(m.down, std::move(downReq), wrc, d.ready, false,
                                       "xhttp stream-up download bad status: {}", nullptr),
                 "xhttp stream-up download");
  co_await d.ready->ev.Wait();
  if (d.ready->state.load() != 1) {
    m.Fail();
    co_return co_await FailureOf(wrc);
  }
  // The upload goes out once the download has its connection.
  auto head = std::make_shared<HeadWait>();
  runtime::Spawn(ex, RoundTripUpload(m.up, std::move(upReq), pw, head), "xhttp stream-up upload");
  WatchHead(ex, clock(), opts_.headTimeout, mode_, head, wrc, pw, d.cancel,
            "no response to the upload from " + cfg_->Host);
  co_return net::ConnPtr(std::make_shared<Conn>(
      ex, ConnWriter(pw), wrc, [m, head] { head->Stop(); m.OnClose(); }, d.addr));
}

asio::awaitable<Result<net::ConnPtr>> Client::DialPacketUp(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  Dialing d(ctx_, ctx, ex);
  auto tp = getTransport();
  const Config& dcfg = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  const std::string sid = generateSessionID_();
  // A batch limit drawn as 0 would take no byte: the range's upper end then.
  int64_t maxEach = scMaxEachPostBytes_.Rand();
  if (maxEach <= 0) maxEach = scMaxEachPostBytes_.Max;
  auto writer =
      std::make_shared<PacketUpWriter>(ex, ctx_, cfg_, maxEach, scMinPostsIntervalMs_, sid, tp.first, opts_.clock);
  const Made m{nullptr, nullptr, tp.first, tp.second, writer, d.cancel, d.traced};
  auto wrc = std::make_shared<WaitReadCloser>();
  auto downReq = BaseRequest(dcfg, "GET", d.traced);
  if (auto e = dcfg.FillStreamRequest(downReq, sid)) {
    m.Fail();
    co_return e;
  }
  runtime::Spawn(ex, RoundTripDownload(m.down, std::move(downReq), wrc, d.ready, false,
                                       "xhttp packet-up download bad status: {}", nullptr),
                 "xhttp packet-up download");
  co_await d.ready->ev.Wait();
  if (d.ready->state.load() != 1) {
    m.Fail();
    co_return co_await FailureOf(wrc);
  }
  co_return net::ConnPtr(std::make_shared<Conn>(ex, writer, wrc, [m] { m.OnClose(); }, d.addr));
}

std::shared_ptr<Clock> Client::clock() const { return opts_.clock ? opts_.clock : SystemClock(); }

Error Client::Close() {
  cancel_();
  std::vector<Error> errs;
  if (uploadManager_)
    if (auto e = uploadManager_->Close()) errs.push_back(e);
  if (downloadManager_)
    if (auto e = downloadManager_->Close()) errs.push_back(e);
  return errs.empty() ? Error{} : Error::Join(errs);
}

Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const Config> cfg, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool hasReality, ClientOptions opts) {
  std::string mode = cfg->Mode.empty() ? "auto" : cfg->Mode;
  if (mode == "auto") mode = !hasReality ? "packet-up" : cfg->DownloadConfig ? "stream-up" : "stream-one";
  if (mode != "stream-one" && mode != "stream-up" && mode != "packet-up")
    return Error::Format("xhttp mode {} is not implemented yet", cfg->Mode);
  auto each = cfg->GetNormalizedScMaxEachPostBytes();
  if (!each) return each.error();
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return interval.error();
  auto gen = cfg->GetGenerateSessionID();
  if (!gen) return gen.error();
  auto c = std::shared_ptr<Client>(new Client());
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(Context::Background());
  c->mode_ = mode;
  c->scMaxEachPostBytes_ = *each;
  c->scMinPostsIntervalMs_ = *interval;
  c->generateSessionID_ = std::move(*gen);
  c->makeTransport_ = std::move(makeTransport);
  c->makeDownloadTransport_ = std::move(makeDownloadTransport);
  c->opts_ = opts;
  if (cfg->ReuseConfig) {
    auto m = ReuseManager::New(cfg->ReuseConfig, c->makeTransport_, opts.reuse);
    if (!m) return m.error();
    c->uploadManager_ = *m;
    c->makeTransport_ = [m = *m] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->makeDownloadTransport_) return Error::New("xhttp: download manager requires download transport maker");
      auto dm = ReuseManager::New(cfg->DownloadConfig->ReuseConfig, c->makeDownloadTransport_, opts.reuse);
      if (!dm) return dm.error();
      c->downloadManager_ = *dm;
      if (*dm) c->makeDownloadTransport_ = [m = *dm] { return m->GetTransport(); };
    }
  }
  c->cfg_ = std::move(cfg);
  return c;
}

}  // namespace veltrane::transport::xhttp
