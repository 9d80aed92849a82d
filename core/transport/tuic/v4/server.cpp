#include "core/transport/tuic/v4/server.h"

#include "core/common/runtime/runtime.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/common/server_handler.h"
#include "core/transport/tuic/v4/protocol.h"

#include <openssl/crypto.h>

namespace veltrane::transport::tuic::v4 {

namespace {

// The stream as the owner sees it: a relay started inside the callback
// writes only after the Response.
class responseFirstConn final : public net::WrapperConn {
 public:
  responseFirstConn(net::ConnPtr c, std::shared_ptr<runtime::AsyncEvent> sent)
      : WrapperConnT(std::move(c)), sent_(std::move(sent)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    co_await sent_->Wait();
    co_return co_await conn_->Write(b);
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    co_await sent_->Wait();
    co_return co_await conn_->WriteBuffer(std::move(b));
  }

 private:
  std::shared_ptr<runtime::AsyncEvent> sent_;
};

// Token authentication, a Response after every Connect, packets whole.
struct Version {
  using Wire = v4::Wire;
  using Packet = v4::Packet;
  using Credentials = Tokens;
  using Reassembly = common::NoReassembly;
  static constexpr size_t kMaxRelay = SIZE_MAX;
  static constexpr auto ReadAuthenticateWithHead = v4::ReadAuthenticateWithHead;
  static constexpr auto ReadPacketWithHead = v4::ReadPacketWithHead;

  static std::optional<common::Verdict> Verify(const Tokens& tokens, quic::Connection&, const Authenticate& a) {
    bool ok = false;
    for (const auto& t : tokens) ok |= CRYPTO_memcmp(t.data(), a.TKN.data(), t.size()) == 0;
    return common::Verdict{ok, {}};
  }

  // Only Packet travels in datagrams; a Heartbeat is dropped as an error.
  static Result<Packet> DatagramPacket(std::vector<uint8_t> d) {
    auto p = ReadPacketFromDatagram(std::move(d));  // the payload stays in the datagram's buffer
    if (p && p->head.VER != VER) return Error::New("tuic: not version 4");
    return p;
  }

  static asio::awaitable<void> HandOver(const common::HandlerOption& opt, net::ConnPtr c, socks5::Addr dest,
                                        const std::string& user) {
    auto sent = std::make_shared<runtime::AsyncEvent>();
    // The arguments are named first: g++ 12 may destroy temporaries built
    // inside a co_await twice.
    net::ConnPtr first = std::make_shared<responseFirstConn>(c, sent);
    Error err = co_await opt.HandleTcpFn(std::move(first), std::move(dest), user);
    std::vector<uint8_t> b;
    NewResponse(!err).WriteTo(b);
    auto w = co_await c->Write(b);
    sent->Set();
    if (err || w.ec) c->Close();
  }

  static asio::awaitable<Error> Reply(size_t maxRelay, const quic::ConnectionPtr& conn, uint32_t assoc, bool native,
                                      std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535 || (native && payload.size() > maxRelay))
      co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    std::vector<uint8_t> d;
    NewPacket(assoc, std::move(payload), std::move(*addr)).WriteTo(d);
    if (native) co_return conn->SendDatagram(d);
    co_return co_await common::SendUniStream(conn, d);
  }
};

}  // namespace

common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Tokens> tokens,
                                          quic::ConnectionPtr conn, std::string connUUID) {
  return std::make_shared<common::ServerHandlerT<Version>>(std::move(opt), std::move(tokens), std::move(conn),
                                                           std::move(connUUID));
}

}  // namespace veltrane::transport::tuic::v4
