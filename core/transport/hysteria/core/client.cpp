#include "core/transport/hysteria/core/client.h"

#include "core/common/net/session_parts.h"
#include "core/common/quic/congestion_adapter.h"
#include "core/common/utils/random.h"
#include "core/log/log.h"
#include "core/transport/hysteria/utils/utils.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>

namespace veltrane::transport::hysteria {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hysteria"; }
  std::string message(int c) const override {
    return c == int(Errc::connection_rejected) ? "connection rejected" : "hysteria error";
  }
};

constexpr std::chrono::seconds kControlStreamTimeout{10};
constexpr size_t kUDPQueue = 1024;

using net::session_parts::On;

class UDPConn;

// An IP host is a UDP address; a name keeps its text and port.
net::Address Source(const std::string& host, uint16_t port) {
  if (auto ip = netip::IPAddr::Parse(host)) return net::Address::UDP({*ip, port});
  return net::Address::ParseSocks(netip::JoinHostPort(host, std::to_string(port)));
}

// A stream's Close cancels its receiving side first, then ends ours.
void CloseStream(const quic::StreamPtr& st) {
  st->CancelRead(0);
  st->Close();
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

struct Client::Session {
  quic::ConnectionPtr qc;
  quic::StreamPtr control;  // open for the connection's life
  ServerHello hello;
  // The UDP session table of this connection, on qc's executor only.
  std::map<uint32_t, std::weak_ptr<UDPConn>> udp;
};

namespace {

// One UDP session (the server's session ID): its request stream is held
// until it fails, and its messages arrive from the connection's datagram
// task. Queue state lives on the QUIC connection's executor.
class UDPConn final : public net::PacketConn {
 public:
  UDPConn(std::shared_ptr<Client::Session> s, quic::StreamPtr st, uint32_t id)
      : s_(std::move(s)), st_(std::move(st)), ex_(s_->qc->GetExecutor()), id_(id), wake_(std::make_shared<net::Waker>(ex_)) {}
  ~UDPConn() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto self = std::static_pointer_cast<UDPConn>(shared_from_this());
    co_return co_await On(ex_, self->read(b));
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (closed_.load()) co_return make_error_code(NetErrc::closed);
    auto hp = SplitHostPort(to.String());
    if (!hp) co_return make_error_code(std::errc::invalid_argument);
    UDPMessage m{id_, std::move(hp->first), hp->second, 0, 0, 1, std::vector<uint8_t>(b.begin(), b.end())};
    auto whole = m.Pack();
    if (!whole) co_return make_error_code(std::errc::message_size);
    Error e = s_->qc->SendDatagram(*whole);
    if (!e) co_return std::error_code{};
    if (!e.Is(make_error_code(quic::Errc::datagram_too_large))) co_return e.Code() ? e.Code() : make_error_code(NetErrc::closed);
    // Too large for one datagram: fragments under a random message ID.
    uint8_t r[2];
    do {
      utils::RandomBytes(r);
      m.msgID = uint16_t(r[0] << 8 | r[1]);
    } while (m.msgID == 0);
    auto frags = FragUDPMessage(m, s_->qc->MaxDatagramPayload());
    if (!frags) co_return frags.error().Code();
    for (const auto& f : *frags) {
      auto p = f.Pack();
      if (!p) co_return make_error_code(std::errc::message_size);
      if (Error fe = s_->qc->SendDatagram(*p)) co_return fe.Code() ? fe.Code() : make_error_code(NetErrc::closed);
    }
    co_return std::error_code{};
  }

  std::error_code Close() override {
    if (closed_.exchange(true)) return {};
    // Out of the table it was entered in, even after a reconnect.
    asio::post(ex_, [s = s_, id = id_, w = weak_from_this()]() {
      auto it = s->udp.find(id);
      if (it != s->udp.end() && it->second.lock().get() == w.lock().get()) s->udp.erase(it);
      if (auto c = w.lock()) std::static_pointer_cast<UDPConn>(c)->wake_->Wake();
    });
    CloseStream(st_);
    return {};
  }

  net::Address LocalAddr() const override { return s_->qc->LocalAddr(); }
  // The stream's deadlines: a passed read deadline fails the hold task's
  // read, which closes the session.
  void SetDeadline(net::TimePoint t) override { st_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { st_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { st_->SetWriteDeadline(t); }

  // Reads the request stream, discarding, until it fails; then closes the
  // session. Holds the session weakly: dropping it closes the stream.
  static asio::awaitable<void> Hold(std::weak_ptr<UDPConn> w, quic::StreamPtr st) {
    std::vector<uint8_t> scratch(1024);
    for (;;) {
      auto r = co_await st->Read(scratch);
      if (r.ec) break;
    }
    if (auto self = w.lock()) self->Close();
  }

  // On ex_: a whole message of this session; dropped when the queue is full.
  void Deliver(UDPMessage m) {
    if (closed_.load() || queue_.size() >= kUDPQueue) return;
    queue_.push_back(std::move(m));
    wake_->Wake();
  }

 private:
  asio::awaitable<net::PacketResult> read(std::span<uint8_t> b) {
    for (;;) {
      if (!queue_.empty()) {
        UDPMessage m = std::move(queue_.front());
        queue_.pop_front();
        const size_t n = std::min(b.size(), m.data.size());
        std::copy_n(m.data.begin(), n, b.begin());
        co_return net::PacketResult{n, Source(m.host, m.port), {}};
      }
      if (closed_.load()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      if (auto ec = co_await wake_->Wait()) co_return net::PacketResult{0, {}, ec};
    }
  }

  std::shared_ptr<Client::Session> s_;
  quic::StreamPtr st_;
  asio::any_io_executor ex_;
  uint32_t id_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<net::Waker> wake_;
  std::deque<UDPMessage> queue_;  // on ex_
};

// The proxied TCP connection. With fast open the server's answer is read
// before the first byte of data.
class TCPConn final : public net::Conn {
 public:
  TCPConn(quic::StreamPtr st, net::Address local, net::Address remote, bool established)
      : st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}

  asio::any_io_executor GetExecutor() const override { return st_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (!established_) {
      auto resp = co_await ReadServerResponse(*st_);
      if (!resp) {
        CloseStream(st_);
        co_return net::IoResult{0, resp.error().Code() ? resp.error().Code() : make_error_code(NetErrc::unexpected_eof)};
      }
      if (!resp->ok) {
        CloseStream(st_);
        reject_ = Error::Format("connection rejected: {}", resp->message);
        log::Debugln("hysteria: {}", reject_);
        co_return net::IoResult{0, make_error_code(Errc::connection_rejected)};
      }
      established_ = true;
    }
    co_return co_await st_->Read(b);
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return co_await st_->Write(b); }
  std::error_code Close() override {
    CloseStream(st_);
    return {};
  }
  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return remote_; }
  void SetDeadline(net::TimePoint t) override { st_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { st_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { st_->SetWriteDeadline(t); }

  const Error& RejectError() const { return reject_; }

 private:
  quic::StreamPtr st_;
  net::Address local_, remote_;
  bool established_;  // the reader's only
  Error reject_;
};

}  // namespace

std::shared_ptr<Client> Client::New(ClientOptions opt) {
  opt.quic.enableDatagrams = true;
  return std::shared_ptr<Client>(new Client(std::move(opt)));
}

Client::~Client() { Close(); }

std::optional<ServerHello> Client::LastServerHello() const {
  std::lock_guard lk(mu_);
  if (!current_) return std::nullopt;
  return current_->hello;
}

Error Client::Close() {
  // Not under reconnect_: a destructor cannot wait for it. The flag stops
  // a dial in progress from installing its connection.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(current_);
  }
  if (s) return s->qc->CloseWithError(0, "");
  return {};
}

namespace {

// The connection's datagram task: every message to its session's queue.
asio::awaitable<void> HandleMessages(std::shared_ptr<Client::Session> s, std::shared_ptr<void> defragOwner,
                                     std::mutex* mu, Defragger* defrag) {
  for (;;) {
    auto d = co_await s->qc->ReceiveDatagram();
    if (!d) break;
    auto m = UnpackUDPMessage(std::move(*d));
    if (!m) continue;
    std::optional<UDPMessage> whole;
    {
      std::lock_guard lk(*mu);
      whole = defrag->Feed(std::move(*m));
    }
    if (!whole) continue;
    auto it = s->udp.find(whole->sessionID);
    if (it == s->udp.end()) continue;
    if (auto c = it->second.lock()) c->Deliver(std::move(*whole));
  }
  (void)defragOwner;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Client::Session>>> Client::connect(const std::shared_ptr<PacketDialer>& dialer) {
  auto qc = co_await ClientTransport::QUICDial(opt_.protocol, opt_.serverAddr, opt_.serverPorts, opt_.tls, opt_.quic,
                                               opt_.obfuscator, opt_.hopInterval, dialer);
  if (!qc) co_return qc.error();
  auto conn = *qc;
  auto protocolError = [&](Error e) -> Error {
    conn->CloseWithError(kCloseProtocolError, "protocol error");
    return e;
  };
  // The control stream waits for the peer's credit at most 10 s: past it
  // the connection is closed, which ends the wait.
  auto timer = std::make_shared<asio::steady_timer>(conn->GetExecutor(), kControlStreamTimeout);
  timer->async_wait([w = std::weak_ptr<quic::Connection>(conn)](boost::system::error_code ec) {
    if (auto c = w.lock(); c && !ec) c->CloseWithError(kCloseProtocolError, "protocol error");
  });
  auto st = co_await conn->OpenStream(true);
  asio::post(conn->GetExecutor(), [timer] { timer->cancel(); });
  if (!st) co_return protocolError(st.error());
  auto hello = EncodeClientHello({opt_.sendBPS, opt_.recvBPS, opt_.auth});
  if (!hello) co_return protocolError(hello.error());
  if (auto r = co_await (*st)->Write(*hello); r.ec) co_return protocolError(Error(r.ec));
  auto sh = co_await ReadServerHello(**st);
  if (!sh) co_return protocolError(sh.error());
  if (!sh->ok) {
    conn->CloseWithError(kCloseAuthError, "auth error");
    co_return Error::Format("auth error: {}", sh->message);
  }
  if (opt_.congestionFactory) quic::InstallCongestionControl(*conn, opt_.congestionFactory(sh->recvBPS));
  auto s = std::make_shared<Session>();
  s->qc = conn;
  s->control = *st;
  s->hello = std::move(*sh);
  asio::co_spawn(conn->GetExecutor(), HandleMessages(s, defrag_, &defrag_->mu, &defrag_->d), asio::detached);
  co_return s;
}

asio::awaitable<Result<Client::Opened>> Client::openStream(const std::shared_ptr<PacketDialer>& dialer) {
  if (auto ec = co_await reconnect_.Lock()) co_return Error(ec);
  net::AsyncLockGuard guard(reconnect_);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Error::New("closed");
    s = current_;
  }
  auto install = [this](std::shared_ptr<Session> fresh) -> Error {
    std::lock_guard lk(mu_);
    if (closed_) {
      fresh->qc->CloseWithError(0, "");
      return Error::New("closed");
    }
    current_ = std::move(fresh);
    return {};
  };
  if (!s) {
    auto c = co_await connect(dialer);
    if (!c) co_return c.error();
    if (Error e = install(*c)) co_return e;
    s = *c;
  }
  auto st = co_await s->qc->OpenStream(false);
  if (st) co_return Opened{s, *st};
  // A live connection only ran out of stream credit: that passes.
  if (!s->qc->CloseReason()) co_return st.error();
  auto c = co_await connect(dialer);
  if (!c) co_return c.error();
  if (Error e = install(*c)) co_return e;
  s = *c;
  st = co_await s->qc->OpenStream(false);
  if (!st) co_return st.error();
  co_return Opened{s, *st};
}

namespace {

// Writes a stream's request and, when wanted, reads the server's answer (a
// refusal fails with "connection rejected: %s"); any failure closes the
// stream.
asio::awaitable<Result<ServerResponse>> Request(const quic::StreamPtr& st, ClientRequest req, bool answer) {
  auto fail = [&](Error e) {
    CloseStream(st);
    return e;
  };
  auto wire = EncodeClientRequest(req);
  if (!wire) co_return fail(wire.error());
  if (auto r = co_await st->Write(*wire); r.ec) co_return fail(Error(r.ec));
  if (!answer) co_return ServerResponse{true, 0, {}};
  auto resp = co_await ReadServerResponse(*st);
  if (!resp) co_return fail(resp.error());
  if (!resp->ok) co_return fail(Error::Format("connection rejected: {}", resp->message));
  co_return std::move(*resp);
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Client::DialTCP(std::string host, uint16_t port,
                                                      std::shared_ptr<PacketDialer> dialer) {
  auto o = co_await openStream(dialer);
  if (!o) co_return o.error();
  ClientRequest req{false, std::move(host), port};
  auto resp = co_await Request(o->stream, std::move(req), !opt_.fastOpen);
  if (!resp) co_return resp.error();
  co_return net::ConnPtr(std::make_shared<TCPConn>(o->stream, o->session->qc->LocalAddr(),
                                                   o->session->qc->RemoteAddr(), !opt_.fastOpen));
}

asio::awaitable<Result<net::PacketConnPtr>> Client::DialUDP(std::shared_ptr<PacketDialer> dialer) {
  auto o = co_await openStream(dialer);
  if (!o) co_return o.error();
  // Named before the co_await: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  ClientRequest udpRequest{true, "", 0};
  auto resp = co_await Request(o->stream, udpRequest, true);
  if (!resp) co_return resp.error();
  auto st = o->stream;
  auto s = o->session;
  const uint32_t id = resp->udpSessionID;
  auto open = [](std::shared_ptr<Client::Session> s, quic::StreamPtr st,
                 uint32_t id) -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto c = std::make_shared<UDPConn>(s, st, id);
    s->udp[id] = c;
    asio::co_spawn(s->qc->GetExecutor(), UDPConn::Hold(c, st), asio::detached);
    co_return net::PacketConnPtr(c);
  };
  auto task = On(s->qc->GetExecutor(), open(s, st, id));
  co_return co_await std::move(task);
}

}  // namespace veltrane::transport::hysteria
