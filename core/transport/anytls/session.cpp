#include "core/transport/anytls/session.h"

#include "core/common/crypto/cipher.h"
#include "core/common/net/session_parts.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <unordered_map>

namespace veltrane::transport::anytls::session {

namespace {

// The texts of refused opens; bounded, so a server cannot grow it without
// end (later texts share one code).
class RemoteCategory final : public std::error_category {
 public:
  static constexpr size_t kMaxTexts = 1024;
  const char* name() const noexcept override { return "anytls"; }
  std::string message(int c) const override {
    std::lock_guard lk(mu_);
    if (c >= 1 && size_t(c) <= texts_.size()) return texts_[size_t(c) - 1];
    return "remote: error";
  }
  int Intern(const std::string& t) {
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(t); it != ids_.end()) return it->second;
    if (texts_.size() >= kMaxTexts) return int(kMaxTexts) + 1;
    texts_.push_back(t);
    const int id = int(texts_.size());
    ids_.emplace(t, id);
    return id;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, int> ids_;
};

RemoteCategory& Remote() {
  static RemoteCategory c;
  return c;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A version number out of settings: "v" as a decimal integer.
bool SettingsVersion(const StringMap& m, int64_t& v) { return ParseInt64(m.Get("v"), v); }

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  const uint8_t h[kHeaderSize] = {cmd,           uint8_t(sid >> 24),        uint8_t(sid >> 16), uint8_t(sid >> 8),
                                  uint8_t(sid),  uint8_t(data.size() >> 8), uint8_t(data.size())};
  out.insert(out.end(), h, h + kHeaderSize);
  out.insert(out.end(), data.begin(), data.end());
}

std::error_code RemoteError(const std::string& text) {
  return {Remote().Intern("remote: " + text), Remote()};
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> sess, uint32_t id) : sess_(std::move(sess)), id_(id) {
  auto [w, r] = net::deadline::Pipe(sess_->ex_);
  pipeW_ = std::move(w);
  pipeR_ = std::move(r);
}

Stream::~Stream() = default;

asio::any_io_executor Stream::GetExecutor() const { return sess_->ex_; }

std::error_code Stream::dieErr() const {
  std::lock_guard lk(mu_);
  return dieErr_;
}

asio::awaitable<net::IoResult> Stream::Read(std::span<uint8_t> b) {
  auto r = co_await pipeR_->Read(b);
  if (r.n == 0) {
    if (auto e = dieErr()) r.ec = e;
  }
  co_return r;
}

asio::awaitable<net::IoResult> Stream::Write(std::span<const uint8_t> b) {
  if (writeDeadline_.Wait()->Fired()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  if (auto e = dieErr()) co_return net::IoResult{0, e};
  co_return co_await sess_->writeDataFrame(id_, b);
}

net::Address Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::Address Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

void Stream::SetReadDeadline(net::TimePoint t) { pipeR_->SetReadDeadline(t); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

void Stream::runDieHook() {
  std::function<void()> h;
  {
    std::lock_guard lk(mu_);
    if (hookRan_) return;
    hookRan_ = true;
    h = std::move(dieHook_);
  }
  if (h) h();
}

std::error_code Stream::closeWithError(std::error_code ec) {
  {
    std::lock_guard lk(mu_);
    if (dead_) return dieErr_;
    dead_ = true;
    dieErr_ = ec;
  }
  pipeR_->Close();
  auto r = sess_->streamClosed(id_);
  runDieHook();
  return r;
}

void Stream::closeLocally() {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    dead_ = true;
    dieErr_ = make_error_code(NetErrc::closed);
  }
  pipeR_->Close();
  runDieHook();
}

asio::awaitable<std::error_code> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return std::error_code{};
  if (sess_->PeerVersion() >= 2) co_return co_await sess_->writeControlFrame(cmdSYNACK, id_, {});
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Stream::HandshakeFailure(const Error& err) {
  if (reported_.exchange(true)) co_return std::error_code{};
  if (err && sess_->PeerVersion() >= 2) co_return co_await sess_->writeControlFrame(cmdSYNACK, id_, Bytes(err.Message()));
  co_return std::error_code{};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, PaddingHolderPtr padding, bool client)
    : conn_(std::move(conn)), ex_(conn_->GetExecutor()), padding_(std::move(padding)), isClient_(client),
      sendPadding_(client) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::NewClient(net::ConnPtr conn, PaddingHolderPtr padding, std::string clientMetadata) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), true);
  s->clientMetadata_ = std::move(clientMetadata);
  return s;
}

std::shared_ptr<Session> Session::NewServer(net::ConnPtr conn, PaddingHolderPtr padding, NewStreamHandler onNewStream) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), false);
  s->onNewStream_ = std::move(onNewStream);
  return s;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(streamLock_);
  return streams_.size();
}

asio::awaitable<Error> Session::Run() {
  if (!isClient_) co_return co_await net::session_parts::On(ex_, recvLoop());
  StringMap settings;
  settings.Set("v", "2");
  settings.Set("client", clientMetadata_);
  settings.Set("padding-md5", padding_->Load()->Md5);
  auto self = shared_from_this();
  co_await net::session_parts::On(ex_, [](std::shared_ptr<Session> s, std::vector<uint8_t> b) -> asio::awaitable<int> {
    s->buffering_ = true;
    co_await s->writeControlFrame(cmdSettings, 0, b);
    asio::co_spawn(s->ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->recvLoop(); }(s),
                   asio::detached);
    co_return 0;
  }(self, settings.ToBytes()));
  co_return Error{};
}

std::error_code Session::Close() {
  if (die_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed_pipe);
  // Wakes a receive loop or a writer blocked on the connection.
  conn_->SetDeadline(std::chrono::steady_clock::now());
  cancelSynWatch();
  if (auto h = std::move(dieHook_)) h();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  return conn_->Close();
}

void Session::cancelSynWatch() {
  std::function<void()> done;
  {
    std::lock_guard lk(synDoneLock_);
    done = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (done) done();
}

asio::awaitable<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  co_return co_await net::session_parts::On(ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<Result<StreamPtr>> {
    if (s->IsClosed()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
    const uint32_t id = s->streamId_.fetch_add(1) + 1;
    auto st = std::make_shared<Stream>(s, id);
    if (id >= 2 && s->PeerVersion() >= 2) {
      std::weak_ptr<Session> weak = s;
      auto watch = NewDeadlineWatcher(s->ex_, kSynTimeout, [weak] {
        if (auto p = weak.lock()) p->Close();
      });
      std::function<void()> prev;
      {
        std::lock_guard lk(s->synDoneLock_);
        prev = std::move(s->synDone_);
        s->synDone_ = std::move(watch);
      }
      if (prev) prev();
    }
    if (auto ec = co_await s->writeControlFrame(cmdSYN, id, {})) co_return Result<StreamPtr>(ec);
    s->buffering_ = false;
    {
      std::lock_guard lk(s->streamLock_);
      if (s->IsClosed()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
      s->streams_.emplace(id, st);
    }
    co_return st;
  }(self));
}

std::error_code Session::streamClosed(uint32_t sid) {
  if (IsClosed()) return make_error_code(NetErrc::closed_pipe);
  {
    std::lock_guard lk(streamLock_);
    streams_.erase(sid);
  }
  // The close frame leaves on the session's executor; the caller need not
  // wait for it.
  asio::co_spawn(ex_, [](std::shared_ptr<Session> s, uint32_t sid) -> asio::awaitable<void> {
    co_await s->writeControlFrame(cmdFIN, sid, {});
  }(shared_from_this(), sid), asio::detached);
  return {};
}

asio::awaitable<net::IoResult> Session::writeDataFrame(uint32_t sid, std::span<const uint8_t> data) {
  if (data.empty()) co_return net::IoResult{};
  std::vector<uint8_t> b;
  b.reserve(data.size() + kHeaderSize * ((data.size() + kMaxFrameData - 1) / kMaxFrameData));
  for (size_t off = 0; off < data.size(); off += kMaxFrameData) {
    AppendFrame(b, cmdPSH, sid, data.subspan(off, std::min(kMaxFrameData, data.size() - off)));
  }
  auto r = co_await writeConn(std::move(b));
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{data.size(), {}};
}

asio::awaitable<std::error_code> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> b;
  AppendFrame(b, cmd, sid, data);
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto r = co_await writeConn(std::move(b));
  if (r.ec) {
    Close();
    co_return r.ec;
  }
  conn_->SetWriteDeadline(net::TimePoint{});
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> Session::writeConn(std::vector<uint8_t> b) {
  // Named first: g++ 12 destroys the executor temporary of a co_await
  // inside the comparison twice.
  auto here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await writeConnOn(std::move(b));
  co_return co_await net::session_parts::On(ex_, writeConnOn(std::move(b)));
}

asio::awaitable<net::IoResult> Session::writeConnOn(std::vector<uint8_t> b) {
  auto self = shared_from_this();
  if (auto ec = co_await connLock_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(connLock_);
  const size_t n = b.size();
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return net::IoResult{n, {}};
  }
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b = std::move(buffer_);
    buffer_ = {};
  }
  if (sendPadding_) {
    const uint32_t pkt = ++pktCounter_;
    auto f = padding_->Load();
    if (pkt < f->Stop) {
      auto sizes = f->GenerateRecordPayloadSizes(pkt, sizeSource_ ? &sizeSource_ : nullptr);
      co_return co_await WritePadded(*conn_, b, sizes);
    }
    sendPadding_ = false;
  }
  co_return co_await conn_->Write(b);
}

asio::awaitable<Error> Session::recvLoop() {
  auto self = shared_from_this();
  Error result;
  try {
    uint8_t hdr[kHeaderSize];
    for (;;) {
      if (IsClosed()) {
        result = Error(NetErrc::closed_pipe);
        break;
      }
      if (auto ec = co_await net::ReadFull(*conn_, hdr)) {
        result = Error(ec);
        break;
      }
      const uint8_t cmd = hdr[0];
      const uint32_t sid = uint32_t(hdr[1]) << 24 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 8 | hdr[4];
      const uint16_t len = uint16_t(hdr[5] << 8 | hdr[6]);
      bool end = false;
      result = co_await handleFrame(cmd, sid, len, end);
      if (result || end) break;
    }
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "");
  }
  Close();
  co_return result;
}

asio::awaitable<Error> Session::handleFrame(uint8_t cmd, uint32_t sid, uint16_t len, bool& end) {
  // The data of a frame, read only when the length is not 0.
  auto readData = [this, len]() -> asio::awaitable<std::error_code> {
    rbuf_.resize(len);
    if (len == 0) co_return std::error_code{};
    co_return co_await net::ReadFull(*conn_, rbuf_);
  };
  switch (cmd) {
    case cmdWaste:
      if (auto ec = co_await readData()) co_return Error(ec);
      break;
    case cmdSYN: {
      if (!isClient_ && !receivedSettings_) {
        auto ec = co_await writeControlFrame(cmdAlert, 0, Bytes(kNoSettingsAlert));
        (void)ec;
        end = true;
        break;
      }
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (!streams_.count(sid)) {
          st = std::make_shared<Stream>(shared_from_this(), sid);
          streams_.emplace(sid, st);
        }
      }
      if (st) {
        asio::co_spawn(ex_, [](std::shared_ptr<Session> s, StreamPtr st) -> asio::awaitable<void> {
          if (s->onNewStream_) {
            co_await s->onNewStream_(st);
          } else {
            st->closeWithError(make_error_code(NetErrc::closed_pipe));
          }
        }(shared_from_this(), st), asio::detached);
      }
      break;
    }
    case cmdPSH: {
      if (auto ec = co_await readData()) co_return Error(ec);
      if (len == 0) break;
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
      }
      if (st) co_await st->pipeW_->Write(rbuf_);
      break;
    }
    case cmdFIN: {
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) {
          st = std::move(it->second);
          streams_.erase(it);
        }
      }
      if (st) st->closeLocally();
      break;
    }
    case cmdSettings: {
      if (auto ec = co_await readData()) co_return Error(ec);
      if (isClient_ || len == 0) break;
      auto m = StringMapFromBytes(rbuf_);
      auto f = padding_->Load();
      if (!m.Has("padding-md5") || m.Get("padding-md5") != f->Md5) {
        if (auto ec = co_await writeControlFrame(cmdUpdatePaddingScheme, 0, f->RawScheme)) co_return Error(ec);
      }
      int64_t v = 0;
      if (SettingsVersion(m, v) && v >= 2) {
        peerVersion_.store(uint8_t(v), std::memory_order_release);
        StringMap reply;
        reply.Set("v", "2");
        if (auto ec = co_await writeControlFrame(cmdServerSettings, 0, reply.ToBytes())) co_return Error(ec);
      }
      receivedSettings_ = true;
      break;
    }
    case cmdAlert:
      if (len == 0) break;
      if (auto ec = co_await readData()) co_return Error(ec);
      if (isClient_) log::Errorln("[Alert from server] {}", std::string(rbuf_.begin(), rbuf_.end()));
      end = true;
      break;
    case cmdUpdatePaddingScheme: {
      if (auto ec = co_await readData()) co_return Error(ec);
      if (!isClient_) break;
      std::vector<uint8_t> raw = rbuf_;
      uint8_t d[16];
      crypto::MD5(raw, d);
      if (UpdatePaddingScheme(raw, *padding_)) {
        log::Debugln("[Update padding succeed] {}\n", Hex(d));
      } else {
        log::Warnln("[Update padding failed] {}\n", Hex(d));
      }
      break;
    }
    case cmdSYNACK: {
      cancelSynWatch();
      if (len == 0) break;
      if (auto ec = co_await readData()) co_return Error(ec);
      StreamPtr st;
      {
        std::lock_guard lk(streamLock_);
        if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
      }
      if (st) st->closeWithError(RemoteError(std::string(rbuf_.begin(), rbuf_.end())));
      break;
    }
    case cmdHeartRequest:
      if (auto ec = co_await writeControlFrame(cmdHeartResponse, sid, {})) co_return Error(ec);
      break;
    case cmdHeartResponse:
      break;
    case cmdServerSettings: {
      if (auto ec = co_await readData()) co_return Error(ec);
      if (!isClient_ || len == 0) break;
      auto m = StringMapFromBytes(rbuf_);
      int64_t v = 0;
      if (SettingsVersion(m, v)) peerVersion_.store(uint8_t(v), std::memory_order_release);
      break;
    }
    default:
      break;
  }
  co_return Error{};
}

// ---- Client (the session pool) ----

namespace {
std::chrono::steady_clock::duration AtLeast5s(std::chrono::steady_clock::duration d) {
  return d <= std::chrono::seconds(5) ? std::chrono::steady_clock::duration(std::chrono::seconds(30)) : d;
}
}  // namespace

Client::Client(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt) : dialOut_(std::move(dialOut)), opt_(std::move(opt)) {
  opt_.idleSessionTimeout = AtLeast5s(opt_.idleSessionTimeout);
  opt_.idleSessionCheckInterval = AtLeast5s(opt_.idleSessionCheckInterval);
  auto [c, cancel] = Context::WithCancel(ctx);
  die_ = std::move(c);
  dieCancel_ = std::move(cancel);
}

Client::~Client() { dieCancel_(); }

std::shared_ptr<Client> Client::New(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt) {
  auto c = std::make_shared<Client>(std::move(ctx), std::move(dialOut), std::move(opt));
  if (!c->opt_.disableReuse) {
    std::weak_ptr<Client> weak = c;
    StartRoutine(c->die_, c->opt_.idleSessionCheckInterval, [weak] {
      if (auto p = weak.lock()) p->idleCleanup();
    });
  }
  return c;
}

size_t Client::NumSessions() const {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

std::vector<uint64_t> Client::IdleSeqs() const {
  std::lock_guard lk(idleSessionLock_);
  std::vector<uint64_t> out;
  for (const auto& [k, s] : idleSession_) out.push_back(s->seq);
  return out;
}

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  if (idleSession_.empty()) return nullptr;
  auto it = idleSession_.begin();
  auto s = std::move(it->second);
  idleSession_.erase(it);
  return s;
}

asio::awaitable<Result<SessionPtr>> Client::createSession(Context::Ptr ctx) {
  auto conn = co_await dialOut_(std::move(ctx));
  if (!conn) co_return conn.error();
  auto s = Session::NewClient(*conn, opt_.padding, opt_.clientMetadata);
  if (sizeSource_) s->SetSizeSource(sizeSource_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<Client> weak = weak_from_this();
  const uint64_t seq = s->seq;
  s->SetDieHook([weak, seq] {
    auto c = weak.lock();
    if (!c) return;
    if (!c->opt_.disableReuse) {
      std::lock_guard lk(c->idleSessionLock_);
      c->idleSession_.erase(~seq);
    }
    std::lock_guard lk(c->sessionsLock_);
    c->sessions_.erase(seq);
  });
  {
    std::lock_guard lk(sessionsLock_);
    sessions_.emplace(s->seq, s);
  }
  co_await s->Run();
  co_return s;
}

void Client::streamClosedHook(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (!opt_.disableReuse && !die_->Done()) {
    std::lock_guard lk(idleSessionLock_);
    s->idleSince = std::chrono::steady_clock::now();
    idleSession_[~s->seq] = s;
    return;
  }
  s->Close();
}

asio::awaitable<Result<StreamPtr>> Client::CreateStream(Context::Ptr ctx) {
  if (die_->Done()) co_return Result<StreamPtr>(NetErrc::closed_pipe);
  SessionPtr s;
  if (!opt_.disableReuse) s = getIdleSession();
  if (!s) {
    auto made = co_await createSession(std::move(ctx));
    if (!made) co_return Error::Wrap("failed to create session", made.error());
    s = *made;
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    s->Close();
    co_return Error::Wrap("failed to create stream", st.error());
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto c = weak.lock();
    auto sess = ws.lock();
    if (c && sess) c->streamClosedHook(sess);
  });
  co_return *st;
}

void Client::idleCleanupExpTime(std::chrono::steady_clock::time_point limit) {
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      auto& s = it->second;
      if (!(s->idleSince < limit)) {
        kept++;
        ++it;
      } else if (kept < opt_.minIdleSession) {
        s->idleSince = std::chrono::steady_clock::now();
        kept++;
        ++it;
      } else {
        expired.push_back(std::move(s));
        it = idleSession_.erase(it);
      }
    }
  }
  for (auto& s : expired) s->Close();
}

Error Client::Close() {
  dieCancel_();
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessionsLock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) s->Close();
  return {};
}

}  // namespace veltrane::transport::anytls::session
