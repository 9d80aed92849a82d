// The JLS QUIC server's look at a first flight: a QUIC client whose TLS
// sends the input as its Initial crypto data (a ClientHello or anything
// else) reaches a JLS listener over an in-memory path. The listener must
// refuse or answer without crashing, forward what it refuses, and close.
#include "core/transport/jls/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <deque>

namespace {

using namespace veltrane;

// One end of an in-memory datagram path; what it writes lands in the
// other end's queue.
class MemPackets final : public net::PacketConn {
 public:
  MemPackets(asio::any_io_executor ex, uint8_t host) : ex_(std::move(ex)), host_(host) {}
  void Connect(std::shared_ptr<MemPackets> peer) { peer_ = peer; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (int spins = 0; in_.empty() && !closed_ && spins < 64; spins++) co_await asio::post(ex_, asio::use_awaitable);
    if (closed_ || in_.empty()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    auto d = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(d.size(), b.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return net::PacketResult{n, Addr(host_ == 1 ? 2 : 1), {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (b.empty() || b.size() > 1500) std::abort();
    if (auto p = peer_.lock(); p && p->in_.size() < 256) p->in_.emplace_back(b.begin(), b.end());
    co_return std::error_code{};
  }
  std::error_code Close() override {
    closed_ = true;
    return {};
  }
  net::Address LocalAddr() const override { return Addr(host_); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  static net::Address Addr(uint8_t host) { return net::Address::UDP({netip::IPAddr::V4(127, 0, 0, host), 443}); }

 private:
  asio::any_io_executor ex_;
  uint8_t host_;
  std::weak_ptr<MemPackets> peer_;
  std::deque<std::vector<uint8_t>> in_;
  bool closed_ = false;
};

// A client TLS that sends the input as Initial crypto data and nothing else.
class InputSession final : public quic::TLSSession {
 public:
  explicit InputSession(std::vector<uint8_t> flight) : flight_(std::move(flight)) {}
  void Attach(ngtcp2_conn*) override {}
  std::string NegotiatedProtocol() const override { return {}; }
  bool EarlyDataAccepted() const override { return false; }
  std::optional<std::vector<uint8_t>> SessionData() const override { return std::nullopt; }
  void SendTicket() override {}
  Result<std::vector<uint8_t>> Export(std::string_view, std::span<const uint8_t>, size_t) override {
    return Error::New("none");
  }
  int ClientInitial(ngtcp2_conn* conn) override {
    if (ngtcp2_crypto_recv_client_initial_cb(conn, ngtcp2_conn_get_dcid(conn), nullptr) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return ngtcp2_conn_submit_crypto_data(conn, NGTCP2_CRYPTO_LEVEL_INITIAL, flight_.data(), flight_.size()) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int RecvCryptoData(ngtcp2_conn*, ngtcp2_crypto_level, const uint8_t*, size_t) override { return NGTCP2_ERR_CRYPTO; }

 private:
  std::vector<uint8_t> flight_;
};

class InputEngine final : public quic::TLSEngine {
 public:
  explicit InputEngine(std::vector<uint8_t> flight) : flight_(std::move(flight)) {}
  Result<std::unique_ptr<quic::TLSSession>> NewClient(const quic::TLSSettings&, ngtcp2_crypto_conn_ref*,
                                                      const std::vector<uint8_t>*, bool) override {
    return std::unique_ptr<quic::TLSSession>(new InputSession(flight_));
  }
  Result<std::unique_ptr<quic::TLSServerContext>> NewServer(const quic::TLSSettings&) override {
    return Error::New("none");
  }

 private:
  std::vector<uint8_t> flight_;
};

const std::shared_ptr<quic::TLSEngine>& ServerEngine() {
  static const auto e = *transport::jls::NewQUICServerEngine({"fuzz.test", {{"alice", "secret"}}});
  return e;
}

asio::awaitable<void> DialOnce(net::PacketConnPtr pc, std::vector<uint8_t> flight) {
  quic::TLSSettings t;
  t.serverName = "fuzz.test";
  t.engine = std::make_shared<InputEngine>(std::move(flight));
  quic::Config cfg;
  cfg.handshakeIdleTimeout = std::chrono::milliseconds(1);
  auto c = co_await quic::Dial(std::move(pc), MemPackets::Addr(1), std::move(t), cfg);
  if (c) (*c)->CloseWithError(0, "");
}

asio::awaitable<Result<quic::TLSSettings::Forward>> Nowhere(net::Address) {
  co_return Error::New("no upstream in the fuzzer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // ngtcp2 asks for the first flight again until one is given.
  if (size == 0 || size > 4000) return 0;
  asio::io_context io;
  auto server = std::make_shared<MemPackets>(io.get_executor(), 1);
  auto client = std::make_shared<MemPackets>(io.get_executor(), 2);
  server->Connect(client);
  client->Connect(server);
  quic::TLSSettings s;
  s.alpn = {"h3"};
  s.engine = ServerEngine();
  s.forwardRefused = Nowhere;
  auto l = quic::Listener::Listen(server, s, {});
  if (!l) std::abort();
  asio::co_spawn(io, DialOnce(client, std::vector<uint8_t>(data, data + size)), asio::detached);
  for (int i = 0; i < 256 && io.poll() > 0; i++) {
  }
  (*l)->Close();
  client->Close();
  for (int i = 0; i < 256 && io.poll() > 0; i++) {
  }
  return 0;
}
