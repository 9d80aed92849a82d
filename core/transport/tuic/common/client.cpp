#include "core/transport/tuic/common/client.h"

#include "core/log/log.h"
#include "core/transport/tuic/common/protocol.h"

#include <random>

namespace veltrane::transport::tuic::common {

const Error ErrClientClosed = Error::New("tuic: client closed");
const Error ErrTooManyOpenStreams = Error::New("tuic: too many open streams");

uint32_t Random32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

asio::awaitable<std::vector<uint8_t>> ReadUniStream(quic::StreamPtr s, size_t limit) {
  std::vector<uint8_t> all, b(4096);
  for (;;) {
    auto r = co_await s->Read(b);
    all.insert(all.end(), b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec || all.size() > limit) break;
  }
  s->CancelRead(0);
  co_return all;
}

asio::awaitable<Error> SendUniStream(const quic::ConnectionPtr& conn, std::span<const uint8_t> b) {
  auto s = co_await conn->OpenUniStream(false);
  if (!s) co_return s.error();
  auto w = co_await (*s)->Write(b);
  (*s)->Close();
  co_return w.ec ? Error(w.ec) : Error{};
}

bool IsNetworkError(const quic::Connection& conn, const Error& err) {
  if (!err) return false;
  if (conn.CloseReason()) return true;
  using quic::Errc;
  for (Errc e : {Errc::idle_timeout, Errc::handshake_timeout, Errc::stateless_reset})
    if (err.Is(make_error_code(e))) return true;
  return err.IsTimeout() || err.Is(NetErrc::closed);
}

std::error_code StreamConn::Close() {
  std::call_once(once_, [&] {
    conn_->CancelRead(0);
    err_ = conn_->Close();
    if (hook_) hook_();
  });
  return err_;
}

asio::awaitable<Result<uint8_t>> StreamConn::PeekByte() {
  if (!held_) {
    uint8_t b[1];
    auto r = co_await conn_->Read(b);
    if (r.n == 0) co_return Error(r.ec ? r.ec : make_error_code(NetErrc::eof));
    held_ = b[0];
  }
  co_return *held_;
}

asio::awaitable<net::IoResult> StreamConn::Read(std::span<uint8_t> b) {
  if (held_ && !b.empty()) {
    b[0] = *held_;
    held_.reset();
    co_return net::IoResult{1, {}};
  }
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> StreamConn::ReadBuffer(buf::Buffer& b) {
  if (held_) co_return co_await net::Conn::ReadBuffer(b);  // through Read, the held byte first
  co_return co_await conn_->ReadBuffer(b);
}

ClientBase::ClientBase(std::string name, bool udp, int64_t maxOpenStreams, DialFunc dial)
    : udp_(udp), name_(std::move(name)), maxOpenStreams_(maxOpenStreams), dial_(std::move(dial)) {}

void ClientBase::logNew() { log::Debugln("New {} Client at {}", name_, static_cast<const void*>(this)); }

ClientBase::~ClientBase() {
  log::Debugln("Close {} Client at {}", name_, static_cast<const void*>(this));
  std::lock_guard lk(connMu_);
  if (quicConn_) quicConn_->CloseWithError(ProtocolError, ErrClientClosed.Message());
}

asio::awaitable<Result<quic::ConnectionPtr>> ClientBase::getQuicConn(Context::Ptr ctx) {
  quic::ConnectionPtr cur;
  {
    std::lock_guard lk(connMu_);
    cur = quicConn_;
  }
  Error silent;
  if (cur) {
    // Streams to a server that went away are taken without a word until the
    // idle time-out: a quiet connection is checked first, within part of
    // the dial's time, and a dead one is replaced in the rest.
    const auto wait = quic::ReuseCheckWait(*cur, ctx->Deadline());
    Error e;
    if (wait.count() > 0) e = co_await cur->CheckAlive(quic::Connection::kReuseQuiet, wait);
    if (!e) co_return cur;
    log::Warnln("{}: {}; dialing a new connection", name_, e.Message());
    silent = e;
    forceClose(cur, e);
    {
      std::lock_guard lk(connMu_);
      if (quicConn_) co_return quicConn_;
    }
  }
  // Concurrent first users may both dial; the later one keeps the
  // installed connection and closes its own.
  auto conn = co_await dial_(ctx);
  if (!conn && silent)
    co_return Error::WithCause(
        fmt::format("{}: {}; a new connection failed: {}", name_, silent.Message(), conn.error().Message()),
        conn.error());
  if (!conn) co_return conn.error();
  {
    std::lock_guard lk(connMu_);
    if (quicConn_) {
      (*conn)->CloseWithError(0, "");
      co_return quicConn_;
    }
    quicConn_ = *conn;
    openStreams_ = 0;
  }
  startTasks(*conn);
  co_return *conn;
}

void ClientBase::deferQuicConn(const quic::ConnectionPtr& conn, const Error& err) {
  if (conn && IsNetworkError(*conn, err)) forceClose(conn, err);
}

void ClientBase::forceClose(quic::ConnectionPtr conn, const Error& err) {
  {
    std::lock_guard lk(connMu_);
    if (!conn) conn = quicConn_;
    if (conn && conn == quicConn_) quicConn_.reset();
  }
  if (conn) conn->CloseWithError(ProtocolError, err ? err.Message() : std::string());
  closeSessions();
}

bool ClientBase::acquire() {
  if (openStreams_.fetch_add(1) + 1 >= maxOpenStreams_) {
    openStreams_.fetch_sub(1);
    return false;
  }
  return true;
}

void ClientBase::releaseLater(quic::ConnectionPtr conn) {
  auto t = std::make_shared<asio::steady_timer>(conn->GetExecutor(), std::chrono::seconds(5));
  t->async_wait([t, self = shared_from_this(), conn](const boost::system::error_code&) {
    if (self->openStreams_.fetch_sub(1) - 1 == 0 && self->closed_) self->forceClose(conn, ErrClientClosed);
  });
}

void ClientBase::Close() {
  closed_ = true;
  if (openStreams_.load() == 0) forceClose(nullptr, ErrClientClosed);
}

asio::awaitable<Result<std::shared_ptr<StreamConn>>> ClientBase::openStream(const quic::ConnectionPtr& conn) {
  auto s = co_await conn->OpenStream(false);
  if (!s) {
    openStreams_.fetch_sub(1);
    deferQuicConn(conn, s.error());
    co_return s.error();
  }
  co_return std::make_shared<StreamConn>(*s, [self = shared_from_this(), conn] { self->releaseLater(conn); });
}

}  // namespace veltrane::transport::tuic::common
