#include "core/transport/mieru/underlay.h"

#include "core/common/crypto/cipher.h"
#include "core/common/net/session_parts.h"
#include "core/common/runtime/sync.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <exception>

namespace veltrane::transport::mieru {

const Error ErrNoUserMatches = Error::New("no user matches the client");

namespace {

// A client waits this long for the answer to an open.
constexpr std::chrono::seconds kOpenTimeout{10};
// Segments up to this payload get random padding.
constexpr size_t kPaddedPayload = 1024;
// First nonces are remembered this long (beyond the keys' lifetime).
constexpr int64_t kReplayWindow = 10 * 60;
constexpr size_t kReplayMax = 1 << 16;
// Bytes a session holds for its reader before the underlay waits for it.
constexpr size_t kMaxInbox = 1 << 20;
// Two full segments: a receive takes up to that much of what has arrived.
constexpr size_t kReadBuffer = 2 * (kSealedMetadataSize + kMaxPayload + kTagSize + 255);

std::error_code ClosedPipe() { return make_error_code(NetErrc::closed_pipe); }

}  // namespace

int64_t SystemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool ReplayCache::Add(const Nonce& n, int64_t now) {
  std::lock_guard lk(mu_);
  if (seen_.size() >= kReplayMax) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now - it->second > kReplayWindow) {
        it = seen_.erase(it);
      } else {
        ++it;
      }
    }
    // Still full (a flood of new clients): some entries go; a replay then
    // still needs a key of the last minutes.
    while (seen_.size() >= kReplayMax) seen_.erase(seen_.begin());
  }
  return seen_.emplace(n, now).second;
}

// ---- Session ----

Session::Session(SessionHostPtr u, uint32_t id)
    : u_(std::move(u)), id_(id), readTimer_(u_->ex_), drained_(std::make_shared<runtime::Waker>(u_->ex_)) {}

Session::~Session() = default;

const std::string& Session::UserName() const { return u_->user_; }
asio::any_io_executor Session::GetExecutor() const { return u_->ex_; }
net::Address Session::LocalAddr() const { return u_->localAddr(); }
net::Address Session::RemoteAddr() const { return u_->remoteAddr(); }

uint32_t NewSessionID(const RandomSource& random, const std::function<bool(uint32_t)>& inUse) {
  uint32_t id = 0;
  do {
    uint8_t r[4];
    random(r);
    id = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
  } while (id == 0 || inUse(id));
  return id;
}

asio::awaitable<Error> Session::awaitOpenAnswer() {
  std::weak_ptr<Session> weak = std::static_pointer_cast<Session>(shared_from_this());
  auto timer = std::make_shared<asio::steady_timer>(u_->GetExecutor(), kOpenTimeout);
  timer->async_wait([weak](boost::system::error_code) {
    if (auto p = weak.lock(); p && p->opened_) p->opened_->Wake();
  });
  co_await opened_->Wait();
  timer->cancel();
  if (!openAnswered_.load()) {
    Close();
    co_return Error::New("mieru server did not answer the session open");
  }
  co_return Error();
}

asio::awaitable<Error> Session::ReadReply() {
  auto self = shared_from_this();
  replyPending_ = false;
  uint8_t head[4];
  if (auto ec = co_await net::ReadFull(*this, head)) co_return Error::Wrap("read reply of mieru server", Error(ec));
  size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      uint8_t n = 0;
      if (auto ec = co_await net::ReadFull(*this, std::span<uint8_t>(&n, 1)))
        co_return Error::Wrap("read reply of mieru server", Error(ec));
      rest = size_t(n) + 2;
      break;
    }
    default:
      co_return Error::Format("mieru server reply has address type {}", head[3]);
  }
  std::vector<uint8_t> tail(rest);
  if (auto ec = co_await net::ReadFull(*this, tail)) co_return Error::Wrap("read reply of mieru server", Error(ec));
  if (head[0] != 5) co_return Error::Format("mieru server reply has version {}", head[0]);
  if (head[1] != 0) co_return Error::Format("mieru server refused the request with reply code {}", head[1]);
  co_return Error{};
}

asio::awaitable<net::IoResult> Session::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (replyPending_) {
    // A refused request (or a server that ended the session before its
    // reply) must not read as a clean end of stream.
    if (Error err = co_await ReadReply()) {
      log::Debugln("[Mieru] {}", err.Message());
      Close();
      co_return net::IoResult{0, make_error_code(std::errc::connection_refused)};
    }
  }
  auto here = co_await asio::this_coro::executor;
  if (here == u_->ex_) co_return co_await readOn(b);
  co_return co_await net::session_parts::On(u_->ex_, readOn(b));
}

asio::awaitable<net::IoResult> Session::readOn(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_.load()) co_return net::IoResult{0, ClosedPipe()};
    if (!inbox_.empty()) {
      const size_t n = inbox_.Read(pool_, b);
      drained_->Wake();
      u_->sessionDrained(*this);
      co_return net::IoResult{n, {}};
    }
    if (inboxEnd_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    const int64_t dl = readDeadline_.load();
    if (dl != 0) {
      const net::TimePoint at{net::Clock::duration(dl)};
      if (at <= net::Clock::now()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
      readTimer_.expires_at(at);
    } else {
      readTimer_.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await readTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled read consumes nothing.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return net::IoResult{0, make_error_code(std::errc::operation_canceled)};
  }
}

void Session::wakeReader() { readTimer_.cancel(); }

void Session::SetReadDeadline(net::TimePoint t) {
  readDeadline_.store(t == net::kNoDeadline ? 0 : int64_t(t.time_since_epoch().count()));
  asio::post(u_->ex_, [s = std::static_pointer_cast<Session>(shared_from_this())] { s->wakeReader(); });
}

asio::awaitable<net::IoResult> Session::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (writeDeadline_.Wait()->Fired()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  if (closed_.load() || peerClosed_.load()) co_return net::IoResult{0, ClosedPipe()};
  co_return co_await u_->writeData(*this, b);
}

std::error_code Session::Close() {
  if (closed_.exchange(true)) return ClosedPipe();
  asio::post(u_->ex_, [s = std::static_pointer_cast<Session>(shared_from_this())] {
    s->inbox_.Clear(s->pool_);
    s->wakeReader();
    s->drained_->Wake();
  });
  u_->sessionClosed(id_, !peerClosed_.load());
  return {};
}

void Session::endLocally(std::error_code) {
  peerClosed_.store(true);
  if (opened_) opened_->Wake();
  asio::post(u_->ex_, [s = std::static_pointer_cast<Session>(shared_from_this())] {
    s->inboxEnd_ = true;
    s->wakeReader();
    s->drained_->Wake();
  });
}

asio::awaitable<void> Session::deliver(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  while (inbox_.size() > kMaxInbox && !inboxEnd_ && !closed_.load()) co_await drained_->Wait();
  if (inboxEnd_ || closed_.load()) co_return;
  inbox_.Append(pool_, b);
  wakeReader();
}

void Session::deliverNow(std::span<const uint8_t> b) {
  if (inboxEnd_ || closed_.load()) return;
  inbox_.Append(pool_, b);
  wakeReader();
}

// ---- Underlay ----

Underlay::Underlay(net::ConnPtr conn, bool client, UnderlayOptions opt)
    : SessionHost(conn->GetExecutor()), conn_(std::move(conn)), client_(client), opt_(std::move(opt)) {
  if (!opt_.random) opt_.random = [](std::span<uint8_t> b) { crypto::RandomBytes(b); };
  if (!opt_.clock) opt_.clock = SystemUnixTime;
}

Underlay::~Underlay() = default;

UnderlayPtr Underlay::NewClient(net::ConnPtr conn, std::string user, const Key& key, UnderlayOptions opt) {
  auto u = std::make_shared<Underlay>(std::move(conn), true, std::move(opt));
  u->user_ = std::move(user);
  u->key_ = key;
  u->opt_.random(u->sendNonce_);
  ApplyNoncePattern(u->opt_.pattern, u->sendNonce_, u->opt_.random);
  if (u->opt_.userHint) SetUserHint(u->user_, u->sendNonce_);
  u->send_ = std::make_unique<Cipher>(key, u->sendNonce_);
  return u;
}

UnderlayPtr Underlay::NewServer(net::ConnPtr conn, UserTablePtr users, std::shared_ptr<ReplayCache> replay,
                                NewSessionHandler onSession, UnderlayOptions opt) {
  auto u = std::make_shared<Underlay>(std::move(conn), false, std::move(opt));
  u->users_ = std::move(users);
  u->replay_ = std::move(replay);
  u->onSession_ = std::move(onSession);
  return u;
}

void Underlay::Start() {
  asio::co_spawn(ex_, [](UnderlayPtr u) -> asio::awaitable<void> { co_await u->recvLoop(); }(shared_from_this()),
                 asio::detached);
}

asio::awaitable<Error> Underlay::Run() {
  if (client_) {
    Start();
    co_return Error{};
  }
  co_return co_await net::session_parts::On(ex_, recvLoop());
}

size_t Underlay::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool Underlay::HasRoom() const {
  if (IsClosed()) return false;
  std::lock_guard lk(mu_);
  if (opt_.maxSessions == 1) return opened_ == 0;
  return opt_.maxSessions == 0 || sessions_.size() < opt_.maxSessions;
}

void Underlay::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  conn_->SetDeadline(std::chrono::steady_clock::now());
  std::map<uint32_t, SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->endLocally(ClosedPipe());
  conn_->Close();
}

Metadata Underlay::base(ProtocolType t, uint32_t sid) const {
  Metadata m;
  m.type = t;
  m.timestamp = uint32_t(opt_.clock() / 60);
  m.sessionID = sid;
  return m;
}

uint8_t Underlay::padding(size_t payload) {
  if (payload > kPaddedPayload) return 0;
  uint8_t r = 0;
  opt_.random(std::span<uint8_t>(&r, 1));
  const unsigned max = MaxPadding(opt_.pattern);
  return uint8_t(r % (max + 1));
}

asio::awaitable<net::IoResult> Underlay::sendBytes(std::vector<uint8_t> b) {
  if (!nonceSent_) {
    b.insert(b.begin(), sendNonce_.begin(), sendNonce_.end());
    nonceSent_ = true;
  }
  if (!client_ || !opt_.pattern.tcpFragment) co_return co_await conn_->Write(b);
  // Fragments of random sizes with random pauses between them.
  size_t off = 0;
  asio::steady_timer t(ex_);
  while (off < b.size()) {
    uint8_t r[2];
    opt_.random(r);
    const size_t n = std::min(b.size() - off, size_t(1 + ((r[0] << 8 | r[1]) % 1280)));
    auto w = co_await conn_->Write(std::span<const uint8_t>(b.data() + off, n));
    if (w.ec) co_return net::IoResult{off + w.n, w.ec};
    off += n;
    if (off < b.size() && opt_.pattern.maxSleepMs > 0) {
      t.expires_after(std::chrono::milliseconds(r[0] % (opt_.pattern.maxSleepMs + 1)));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::IoResult> Underlay::writeOn(Metadata m, std::span<const uint8_t> payload, Session* s) {
  auto self = shared_from_this();
  if (IsClosed() || !send_) co_return net::IoResult{0, ClosedPipe()};
  if (auto ec = co_await writeLock_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(writeLock_);
  if (s) m.seq = s->sendSeq_++;
  m.suffixPadding = padding(payload.size());
  std::vector<uint8_t> out;
  AppendSegment(out, *send_, m, payload, opt_.random);
  auto r = co_await sendBytes(std::move(out));
  if (r.ec) Close();
  co_return r;
}

asio::awaitable<net::IoResult> Underlay::writeDataOn(std::shared_ptr<Session> s, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  if (IsClosed()) co_return net::IoResult{0, ClosedPipe()};
  if (auto ec = co_await writeLock_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard guard(writeLock_);
  const auto type = client_ ? ProtocolType::kDataClientToServer : ProtocolType::kDataServerToClient;
  std::vector<uint8_t> out;
  out.reserve(data.size() + (data.size() / kMaxPayload + 1) * (kSealedMetadataSize + kTagSize + 255));
  for (size_t off = 0; off < data.size(); off += kMaxPayload) {
    const auto chunk = data.subspan(off, std::min(kMaxPayload, data.size() - off));
    Metadata m = base(type, s->id_);
    m.seq = s->sendSeq_++;
    m.suffixPadding = padding(chunk.size());
    AppendSegment(out, *send_, m, chunk, opt_.random);
  }
  auto r = co_await sendBytes(std::move(out));
  if (r.ec) {
    Close();
    co_return net::IoResult{0, r.ec};
  }
  co_return net::IoResult{data.size(), {}};
}

asio::awaitable<net::IoResult> Underlay::writeData(Session& s, std::span<const uint8_t> data) {
  if (data.empty()) co_return net::IoResult{};
  auto sp = std::static_pointer_cast<Session>(s.shared_from_this());
  auto here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await writeDataOn(std::move(sp), data);
  co_return co_await net::session_parts::On(ex_, writeDataOn(std::move(sp), data));
}

void Underlay::watchIdle() {
  size_t opened = 0;
  {
    std::lock_guard lk(mu_);
    if (!client_ || opt_.maxSessions == 1 || !sessions_.empty() || IsClosed()) return;
    opened = opened_;
  }
  auto t = std::make_shared<asio::steady_timer>(ex_, opt_.idleTimeout);
  std::weak_ptr<Underlay> weak = shared_from_this();
  t->async_wait([weak, t, opened](boost::system::error_code) {
    auto u = weak.lock();
    if (!u) return;
    {
      std::lock_guard lk(u->mu_);
      // A session opened meanwhile keeps it.
      if (!u->sessions_.empty() || u->opened_ != opened) return;
    }
    asio::co_spawn(u->ex_, [](UnderlayPtr u) -> asio::awaitable<void> {
      co_await u->writeOn(u->base(ProtocolType::kCloseConnRequest, 0), {}, nullptr);
      u->Close();
    }(u), asio::detached);
  });
}

void Underlay::sessionClosed(uint32_t id, bool tellPeer) {
  bool last = false;
  {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    last = client_ && opt_.maxSessions == 1 && sessions_.empty();
  }
  if (IsClosed()) return;
  watchIdle();
  asio::co_spawn(ex_, [](UnderlayPtr u, uint32_t id, bool tell, bool last) -> asio::awaitable<void> {
    if (tell) {
      Metadata m = u->base(ProtocolType::kCloseSessionRequest, id);
      co_await u->writeOn(m, {}, nullptr);
    }
    if (last) {
      Metadata m = u->base(ProtocolType::kCloseConnRequest, 0);
      co_await u->writeOn(m, {}, nullptr);
      u->Close();
    }
  }(shared_from_this(), id, tellPeer, last), asio::detached);
}

asio::awaitable<Result<SessionPtr>> Underlay::OpenSession(std::vector<uint8_t> request, bool wait) {
  auto self = shared_from_this();
  co_return co_await net::session_parts::On(
      ex_, [](UnderlayPtr u, std::vector<uint8_t> request, bool wait) -> asio::awaitable<Result<SessionPtr>> {
        if (u->IsClosed()) co_return Result<SessionPtr>(ClosedPipe());
        uint32_t id = 0;
        SessionPtr s;
        {
          std::lock_guard lk(u->mu_);
          id = NewSessionID(u->opt_.random, [&u](uint32_t i) { return u->sessions_.count(i) > 0; });
          s = std::make_shared<Session>(u, id);
          if (wait) s->opened_ = std::make_shared<runtime::Waker>(u->ex_);
          u->sessions_.emplace(id, s);
          u->opened_++;
        }
        Metadata m = u->base(ProtocolType::kOpenSessionRequest, id);
        auto w = co_await u->writeOn(m, request, s.get());
        if (w.ec) {
          s->Close();
          co_return Result<SessionPtr>(w.ec);
        }
        if (wait) {
          if (Error e = co_await s->awaitOpenAnswer()) co_return e;
        }
        co_return s;
      }(self, std::move(request), wait));
}

asio::awaitable<Error> Underlay::authenticate() {
  uint8_t first[kNonceSize + kSealedMetadataSize];
  conn_->SetReadDeadline(std::chrono::steady_clock::now() + opt_.authTimeout);
  if (auto ec = co_await readFull(first)) co_return Error(ec);
  conn_->SetReadDeadline(net::kNoDeadline);
  Nonce nonce;
  std::memcpy(nonce.data(), first, kNonceSize);
  const std::span<const uint8_t> sealed(first + kNonceSize, kSealedMetadataSize);
  const int64_t now = opt_.clock();
  // Users named by the hint first; the others only when a hint is optional.
  std::vector<const UserEntry*> order;
  for (const auto& u : users_->users)
    if (HintMatches(u.name, nonce)) order.push_back(&u);
  if (!users_->hintIsMandatory) {
    for (const auto& u : users_->users)
      if (!HintMatches(u.name, nonce)) order.push_back(&u);
  }
  for (const UserEntry* u : order) {
    for (const Key& k : CandidateKeys(u->hashedPassword, now)) {
      auto c = std::make_unique<Cipher>(k, nonce);
      std::array<uint8_t, kMetadataSize> meta{};
      if (!c->Open(sealed, meta.data())) continue;
      auto m = Metadata::Decode(meta);
      if (!m) co_return m.error();
      if (m->type != ProtocolType::kOpenSessionRequest) co_return Error::New("first segment does not open a session");
      const int64_t skew = int64_t(m->timestamp) - now / 60;
      if (skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes)
        co_return Error::New("first segment is out of the time window");
      if (replay_ && !replay_->Add(nonce, now)) co_return Error::New("replayed first segment");
      key_ = k;
      user_ = u->name;
      recv_ = std::move(c);
      opt_.random(sendNonce_);
      send_ = std::make_unique<Cipher>(key_, sendNonce_);
      std::vector<uint8_t> payload;
      if (Error err = co_await readRest(*m, payload)) co_return err;
      bool end = false;
      co_return co_await handleSegment(*m, payload, end);
    }
  }
  co_return ErrNoUserMatches;
}

asio::awaitable<std::error_code> Underlay::readFull(std::span<uint8_t> b) {
  // As net::ReadFull: eof before the first byte, unexpected_eof inside.
  auto endOfRead = [](std::error_code ec, size_t got) {
    if (!IsEOFCode(ec)) return ec;
    return make_error_code(got == 0 ? NetErrc::eof : NetErrc::unexpected_eof);
  };
  size_t got = 0;
  for (;;) {
    const size_t n = std::min(b.size() - got, readEnd_ - readPos_);
    if (n > 0) std::memcpy(b.data() + got, readBuf_.data() + readPos_, n);
    got += n;
    readPos_ += n;
    if (got == b.size()) co_return std::error_code{};
    // A wish as large as the buffer goes straight to its place.
    if (b.size() - got >= kReadBuffer) {
      auto r = co_await conn_->Read(b.subspan(got));
      got += r.n;
      if (r.ec) co_return endOfRead(r.ec, got);
      continue;
    }
    if (readBuf_.empty()) readBuf_.resize(kReadBuffer);
    readPos_ = readEnd_ = 0;
    auto r = co_await conn_->Read(readBuf_);
    readEnd_ = r.n;
    if (r.ec && r.n == 0) co_return endOfRead(r.ec, got);
  }
}

asio::awaitable<Error> Underlay::readRest(const Metadata& m, std::vector<uint8_t>& payload) {
  if (m.prefixPadding) {
    pad_.resize(m.prefixPadding);
    if (auto ec = co_await readFull(pad_)) co_return Error(ec);
  }
  payload.resize(m.payloadLen ? size_t(m.payloadLen) + kTagSize : 0);
  if (!payload.empty()) {
    if (auto ec = co_await readFull(payload)) co_return Error(ec);
    if (!recv_->Open(payload, payload.data())) co_return Error::New("segment payload does not verify");
    payload.resize(m.payloadLen);
  }
  if (m.suffixPadding) {
    pad_.resize(m.suffixPadding);
    if (auto ec = co_await readFull(pad_)) co_return Error(ec);
  }
  co_return Error{};
}

asio::awaitable<Error> Underlay::recvLoop() {
  auto self = shared_from_this();
  Error result;
  try {
    if (client_) {
      Nonce n;
      if (auto ec = co_await readFull(n)) {
        result = Error(ec);
      } else {
        recv_ = std::make_unique<Cipher>(key_, n);
      }
    } else {
      result = co_await authenticate();
    }
    std::array<uint8_t, kSealedMetadataSize> sealed{};
    std::vector<uint8_t> payload;
    while (!result && !IsClosed()) {
      if (auto ec = co_await readFull(sealed)) {
        result = Error(ec);
        break;
      }
      std::array<uint8_t, kMetadataSize> meta{};
      if (!recv_->Open(sealed, meta.data())) {
        result = Error::New("segment metadata does not verify");
        break;
      }
      auto m = Metadata::Decode(meta);
      if (!m) {
        result = m.error();
        break;
      }
      if (Error err = co_await readRest(*m, payload)) {
        result = err;
        break;
      }
      bool end = false;
      result = co_await handleSegment(*m, payload, end);
      if (end) break;
    }
  } catch (const std::exception& e) {
    log::Errorln("[BUG] mieru underlay: {}", e.what());
  }
  Close();
  co_return result;
}

asio::awaitable<Error> Underlay::handleSegment(const Metadata& m, std::vector<uint8_t>& payload, bool& end) {
  auto find = [this](uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? SessionPtr() : it->second;
  };
  switch (m.type) {
    case ProtocolType::kCloseConnRequest:
      if (!client_) co_await writeOn(base(ProtocolType::kCloseConnResponse, 0), {}, nullptr);
      end = true;
      break;
    case ProtocolType::kCloseConnResponse:
      end = true;
      break;
    case ProtocolType::kOpenSessionRequest: {
      if (client_) co_return Error::New("server opened a session");
      if (find(m.sessionID)) break;
      auto req = DecodeRequest(payload);
      if (!req) {
        log::Debugln("[Mieru] {} refused a session: {}", conn_->RemoteAddr().String(), req.error().Message());
        co_await writeOn(base(ProtocolType::kCloseSessionRequest, m.sessionID), {}, nullptr);
        break;
      }
      auto s = std::make_shared<Session>(shared_from_this(), m.sessionID);
      {
        std::lock_guard lk(mu_);
        sessions_.emplace(m.sessionID, s);
        opened_++;
      }
      auto w = co_await writeOn(base(ProtocolType::kOpenSessionResponse, m.sessionID), {}, s.get());
      if (w.ec) co_return Error(w.ec);
      const size_t used = req->second;
      if (onSession_) {
        onSession_(s, std::move(req->first));
      } else {
        s->Close();
      }
      if (payload.size() > used) {
        co_await s->deliver(std::span<const uint8_t>(payload.data() + used, payload.size() - used));
      }
      break;
    }
    case ProtocolType::kOpenSessionResponse: {
      if (!client_) co_return Error::New("client answered a session open");
      if (auto s = find(m.sessionID)) {
        s->openAnswered_.store(true);
        if (s->opened_) s->opened_->Wake();
      }
      break;
    }
    case ProtocolType::kCloseSessionRequest: {
      SessionPtr s;
      {
        std::lock_guard lk(mu_);
        if (auto it = sessions_.find(m.sessionID); it != sessions_.end()) {
          s = std::move(it->second);
          sessions_.erase(it);
        }
      }
      if (s) {
        s->endLocally(make_error_code(NetErrc::eof));
        co_await writeOn(base(ProtocolType::kCloseSessionResponse, m.sessionID), {}, nullptr);
        watchIdle();
        if (client_ && opt_.maxSessions == 1 && NumSessions() == 0) {
          co_await writeOn(base(ProtocolType::kCloseConnRequest, 0), {}, nullptr);
          end = true;
        }
      }
      break;
    }
    case ProtocolType::kCloseSessionResponse:
      break;
    case ProtocolType::kDataClientToServer:
    case ProtocolType::kDataServerToClient: {
      const bool fromClient = m.type == ProtocolType::kDataClientToServer;
      if (fromClient == client_) co_return Error::New("segment travels the wrong way");
      if (payload.empty()) break;
      if (auto s = find(m.sessionID)) co_await s->deliver(payload);
      break;
    }
    case ProtocolType::kAckClientToServer:
    case ProtocolType::kAckServerToClient:
      break;
  }
  co_return Error{};
}

}  // namespace veltrane::transport::mieru
