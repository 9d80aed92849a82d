#include "core/transport/trusttunnel/conn.h"

#include "core/common/http2/http2.h"

namespace veltrane::transport::trusttunnel {

namespace {
std::error_code Code(const Error& e) { return http2::ErrorCode(e); }
}  // namespace

httpConn::~httpConn() {
  std::lock_guard lk(mu_);
  if (deadline_) deadline_->cancel();
}

void httpConn::setWriter(net::ConnPtr w) {
  std::unique_lock lk(mu_);
  if (!createErr_ || !setupDone_) {
    writer_ = std::move(w);
    return;
  }
  lk.unlock();
  // Closed meanwhile: the request ends at once.
  w->Close();
}

void httpConn::setup(net::ConnPtr body, Error err) {
  net::ConnPtr drop;
  {
    std::lock_guard lk(mu_);
    if (!setupDone_) {
      setupDone_ = true;
      createErr_ = err;
      if (!err) body_ = body;
      created_.Release();
    }
    if (createErr_ && body) drop = std::move(body);
  }
  // A response that came after Close is never read.
  if (drop) drop->Close();
}

void httpConn::fail(Error err) {
  std::lock_guard lk(mu_);
  if (!writeErr_) writeErr_ = std::move(err);
}

net::ConnPtr httpConn::readyBody() const {
  std::lock_guard lk(mu_);
  return setupDone_ ? body_ : nullptr;
}

asio::awaitable<Result<net::ConnPtr>> httpConn::waitBody() {
  // Set up already: no wait (each one a timer of its own) on every read.
  if (auto body = readyBody()) co_return body;
  if (auto ec = co_await created_.AsyncWait()) co_return Error(ec);
  std::lock_guard lk(mu_);
  if (!body_) co_return createErr_;
  co_return body_;
}

asio::awaitable<net::IoResult> httpConn::Read(std::span<uint8_t> b) {
  net::ConnPtr body = readyBody();
  if (!body) {
    auto waited = co_await waitBody();
    if (!waited) co_return net::IoResult{0, Code(waited.error())};
    body = *waited;
  }
  co_return co_await body->Read(b);
}

asio::awaitable<std::error_code> httpConn::ReadBuffer(buf::Buffer& b) {
  net::ConnPtr body = readyBody();
  if (!body) {
    auto waited = co_await waitBody();
    if (!waited) co_return Code(waited.error());
    body = *waited;
  }
  co_return co_await body->ReadBuffer(b);
}

asio::awaitable<net::IoResult> httpConn::Write(std::span<const uint8_t> b) {
  net::ConnPtr w;
  {
    std::lock_guard lk(mu_);
    if (writeErr_) co_return net::IoResult{0, Code(writeErr_)};
    if (setupDone_ && createErr_) co_return net::IoResult{0, Code(createErr_)};
    w = writer_;
  }
  if (!w) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  auto r = co_await w->Write(b);
  if (r.ec) {
    // The request's own failure says more than the closed stream.
    std::lock_guard lk(mu_);
    if (writeErr_) r.ec = Code(writeErr_);
  }
  co_return r;
}

asio::awaitable<std::error_code> httpConn::WriteBuffer(buf::Buffer b) {
  net::ConnPtr w;
  {
    std::lock_guard lk(mu_);
    if (writeErr_) co_return Code(writeErr_);
    if (setupDone_ && createErr_) co_return Code(createErr_);
    w = writer_;
  }
  if (!w) co_return make_error_code(NetErrc::closed);
  auto ec = co_await w->WriteBuffer(std::move(b));
  if (ec) {
    std::lock_guard lk(mu_);
    if (writeErr_) ec = Code(writeErr_);
  }
  co_return ec;
}

bool httpConn::takesBuffers() const {
  std::lock_guard lk(mu_);
  return writer_ && writer_->TakesBuffers();
}

Error httpConn::Close() {
  setup(nullptr, Error(NetErrc::closed));
  net::ConnPtr w, body;
  {
    std::lock_guard lk(mu_);
    w = writer_;
    body = body_;
    if (deadline_) {
      deadline_->cancel();
      deadline_.reset();
    }
  }
  std::vector<Error> errs;
  // The request body ends: the peer sees the end of the stream.
  if (w && w->CanCloseWrite()) errs.push_back(Error(w->CloseWrite()));
  if (body) errs.push_back(Error(body->Close()));
  if (w && w != body) errs.push_back(Error(w->Close()));
  if (!closeRan_.exchange(true)) {
    if (cancelFn) cancelFn();
    if (closeFn) closeFn();
  }
  return Error::Join(errs);
}

void httpConn::SetDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  if (t == net::TimePoint{}) {
    if (deadline_) deadline_->cancel();
    deadline_.reset();
    return;
  }
  if (closeRan_.load()) return;
  if (deadline_) deadline_->cancel();
  // A new timer each time: a cancelled wait of the old one never closes.
  deadline_ = std::make_shared<asio::steady_timer>(ex_);
  deadline_->expires_at(t);
  std::weak_ptr<httpConn> weak = weak_from_this();
  deadline_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto h = weak.lock()) h->Close();
  });
}

std::error_code tcpConn::Close() { return h_->Close().Code(); }

asio::awaitable<net::PacketResult> clientPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto body = co_await h_->waitBody();
  if (!body) co_return net::PacketResult{0, net::Address{}, Code(body.error())};
  auto p = co_await readPacketFromServer(**body, b);
  if (!p) co_return net::PacketResult{0, net::Address{}, Code(p.error())};
  co_return net::PacketResult{p->n, p->address, {}};
}

asio::awaitable<std::error_code> clientPacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  auto pkt = BuildClientPacket(b, to);
  if (!pkt) co_return Code(pkt.error());
  auto r = co_await h_->Write(*pkt);
  co_return r.ec;
}

std::error_code clientPacketConn::Close() { return h_->Close().Code(); }

}  // namespace veltrane::transport::trusttunnel
