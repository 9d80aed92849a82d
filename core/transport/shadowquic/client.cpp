#include "core/transport/shadowquic/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::shadowquic {

std::shared_ptr<Client> Client::New(ClientOption opt) { return std::shared_ptr<Client>(new Client(std::move(opt))); }

Client::~Client() { Close(); }

ConnStatePtr Client::Current() {
  std::lock_guard lk(mu_);
  return conn_;
}

asio::awaitable<Result<ConnStatePtr>> Client::getConn(Context::Ptr ctx) {
  auto self = shared_from_this();
  auto usable = [this]() -> Result<ConnStatePtr> {
    std::lock_guard lk(mu_);
    if (closed_) return Error(make_error_code(NetErrc::closed));
    if (conn_ && !conn_->Ctx()->Done()) return conn_;
    return ConnStatePtr{};
  };
  if (auto c = usable(); !c || *c) co_return c;
  if (auto ec = co_await dialMu_.Lock()) co_return Error(ec);
  net::AsyncLockGuard guard(dialMu_);
  // Whoever held the lock may have dialed for us.
  if (auto c = usable(); !c || *c) co_return c;
  if (!opt_.Dial) co_return ErrDialFunctionNil;
  auto qc = co_await opt_.Dial(ctx);
  if (!qc) co_return qc.error();
  auto state = ConnState::New(*qc);
  state->UseController(opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      state->CloseWithError(0, "client closed");
      co_return Error(make_error_code(NetErrc::closed));
    }
    conn_ = state;
  }
  if (opt_.SendBPS != 0 || opt_.ReceiveBPS != 0)
    asio::co_spawn(state->Conn()->GetExecutor(), negotiateBrutal(optPtr(), state), asio::detached);
  co_return state;
}

asio::awaitable<void> Client::negotiateBrutal(std::shared_ptr<const ClientOption> opt, ConnStatePtr state) {
  const auto deadline = net::Clock::now() + std::chrono::seconds(10);
  // A new connection has stream credit; without it the negotiation is
  // skipped rather than left waiting past its 10 s.
  auto s = co_await state->Conn()->OpenStream(false);
  if (!s) co_return;
  (*s)->SetDeadline(deadline);
  std::optional<BrutalFrame> r;
  if (auto awaited = co_await WriteBrutalNegotiationRequest(**s, opt->ReceiveBPS); !awaited) {
    auto f = co_await ReadBrutalNegotiationFrame(**s);
    if (f) r = *f;
  }
  (*s)->CloseWrite();
  (*s)->CancelRead(0);
  if (!r) co_return;  // the connection keeps its controller
  const uint64_t rate = r->rate == 0 ? opt->SendBPS : std::min(r->rate, opt->SendBPS);
  if (r->Declined() || rate == 0) state->UseController("bbr", opt->CWND, opt->BBRProfile);
  else state->UseBrutal(rate);
}

asio::awaitable<Result<net::ConnPtr>> Client::DialContext(Context::Ptr ctx, socks5::AddrView dest) {
  auto self = shared_from_this();
  auto state = co_await getConn(ctx);
  if (!state) co_return state.error();
  if (dest.empty()) co_return ErrInvalidAddress;
  auto s = co_await (*state)->Conn()->OpenStream();
  if (!s) co_return s.error();
  auto c = std::make_shared<QuicStreamConn>(*s, nullptr);
  if (Error e = co_await WriteRequest(*c, CommandConnect, dest)) {
    c->Close();
    co_return e;
  }
  co_return net::ConnPtr(c);
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(Context::Ptr ctx) {
  auto self = shared_from_this();
  auto state = co_await getConn(ctx);
  if (!state) co_return state.error();
  auto s = co_await (*state)->Conn()->OpenStream();
  if (!s) co_return s.error();
  const uint8_t cmd = opt_.UDPOverStream ? CommandAssociateStream : CommandAssociateDatagram;
  const auto unspecified = UnspecifiedAddr();
  if (Error e = co_await WriteRequest(**s, cmd, unspecified)) {
    (*s)->CloseWrite();
    co_return e;
  }
  co_return net::PacketConnPtr(
      Association::New(*state, *s, opt_.UDPOverStream ? UDPMode::Stream : UDPMode::Datagram));
}

Error Client::Close() {
  ConnStatePtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (!c) return {};
  return c->CloseWithError(0, "client closed");
}

}  // namespace veltrane::transport::shadowquic
