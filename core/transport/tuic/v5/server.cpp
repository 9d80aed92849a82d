#include "core/transport/tuic/v5/server.h"

#include "core/common/utils/uuid.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/common/server_handler.h"
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <openssl/crypto.h>

namespace veltrane::transport::tuic::v5 {

namespace {

// The user's UUID and the exporter token, packets fragmented to the path.
struct Version {
  using Wire = v5::Wire;
  using Packet = v5::Packet;
  using Credentials = Users;
  using Reassembly = DeFragger;
  static constexpr size_t kMaxRelay = MaxFragmentSize;
  static constexpr auto ReadAuthenticateWithHead = v5::ReadAuthenticateWithHead;
  static constexpr auto ReadPacketWithHead = v5::ReadPacketWithHead;

  static std::optional<common::Verdict> Verify(const Users& users, quic::Connection& conn, const Authenticate& a) {
    auto it = users.find(a.UUID);
    bool ok = false;
    if (it != users.end()) {
      auto token = GenToken(conn, a.UUID, it->second);
      if (!token) return std::nullopt;  // decides nothing
      ok = CRYPTO_memcmp(token->data(), a.TOKEN.data(), token->size()) == 0;
    }
    return common::Verdict{ok, utils::UUID{a.UUID}.String()};
  }

  // A Packet goes on; a Heartbeat needs nothing, not even the gate.
  static Result<Packet> DatagramPacket(std::vector<uint8_t> d) {
    if (d.size() < 2 || d[0] != VER || d[1] != static_cast<uint8_t>(CommandType::Packet))
      return Error::New("tuic: not a packet");
    return ReadPacketFromDatagram(std::move(d));  // the payload stays in the datagram's buffer
  }

  static asio::awaitable<void> HandOver(const common::HandlerOption& opt, net::ConnPtr c, socks5::Addr dest,
                                        const std::string& user) {
    if (Error err = co_await opt.HandleTcpFn(c, std::move(dest), user)) c->Close();
  }

  static asio::awaitable<Error> Reply(size_t maxRelay, const quic::ConnectionPtr& conn, uint16_t assoc, bool native,
                                      std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535) co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    const auto pktID = static_cast<uint16_t>(common::Random32());
    size_t size = maxRelay;
    if (native) {
      size_t max = conn->MaxDatagramPayload();
      size = std::min(size, max > PacketOverhead ? max - PacketOverhead : 0);
      if (size > 0 && payload.size() <= size) {
        // One piece: built in a buffer of the thread's.
        thread_local std::vector<uint8_t> d;
        d.clear();
        AppendPacket(d, assoc, pktID, 1, 0, *addr, payload);
        co_return conn->SendDatagram(d);
      }
    }
    Packet p = NewPacket(assoc, pktID, 1, 0, std::move(payload), std::move(*addr));
    if (native) {
      auto frags = FragmentPacket(p, size);
      if (!frags) co_return frags.error();
      for (auto& f : *frags)
        if (Error err = conn->SendDatagram(f)) co_return err;
      co_return Error{};
    }
    std::vector<uint8_t> d;
    p.WriteTo(d);
    co_return co_await common::SendUniStream(conn, d);
  }
};

}  // namespace

common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Users> users,
                                          quic::ConnectionPtr conn, std::string connUUID) {
  return std::make_shared<common::ServerHandlerT<Version>>(std::move(opt), std::move(users), std::move(conn),
                                                           std::move(connUUID));
}

}  // namespace veltrane::transport::tuic::v5
