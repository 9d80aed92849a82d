#include "core/transport/tuic/v5/client.h"

#include "core/transport/tuic/common/client_frame_impl.h"

namespace veltrane::transport::tuic::v5 {

using common::Random32;

asio::awaitable<Error> ClientVersion::SendAuthentication(const Option& o, const quic::ConnectionPtr& conn) {
  Error err;
  auto s = co_await conn->OpenUniStream(false);
  if (!s) {
    err = s.error();
  } else if (auto hs = co_await conn->HandshakeDone()) {
    err = hs;
  } else if (auto token = GenToken(*conn, o.Uuid, o.Password); !token) {
    err = token.error();
  } else {
    std::vector<uint8_t> b;
    NewAuthenticate(o.Uuid, *token).WriteTo(b);
    auto w = co_await (*s)->Write(b);
    if (w.ec) err = Error(w.ec);
    (*s)->Close();
  }
  co_return err;
}

std::error_code ClientVersion::CheckSize(const Option&, size_t n) {
  if (n > 65535) return make_error_code(quic::Errc::datagram_too_large);
  return {};
}

std::optional<Error> ClientVersion::SendNow(const Option& o, const quic::ConnectionPtr& conn, uint16_t id,
                                            const Address& addr, std::span<const uint8_t> b) {
  if (o.RelayMode != UdpRelayMode::Native || b.size() > o.MaxUdpRelayPacketSize) return std::nullopt;
  // The common case, built in a buffer of the thread's without a copy of
  // the payload first. Too large for the path: cut into pieces instead.
  thread_local std::vector<uint8_t> d;
  d.clear();
  AppendPacket(d, id, static_cast<uint16_t>(Random32()), 1, 0, addr, b);
  Error err = conn->SendDatagram(d);
  if (err.Is(make_error_code(quic::Errc::datagram_too_large))) return std::nullopt;
  return err;
}

asio::awaitable<Error> ClientVersion::SendPacket(const Option& o, const quic::ConnectionPtr& conn, uint16_t id,
                                                 const Address& addr, std::span<const uint8_t> b) {
  const uint16_t pktID = static_cast<uint16_t>(Random32());
  const size_t size = o.MaxUdpRelayPacketSize;
  Packet p = NewPacket(id, pktID, 1, 0, std::vector<uint8_t>(b.begin(), b.end()), addr);
  if (o.RelayMode == UdpRelayMode::Native) {
    // Too large for one datagram (by our setting or by the path): cut it
    // to what the path takes.
    size_t max = conn->MaxDatagramPayload();
    const size_t cut = std::min(size, max > PacketOverhead ? max - PacketOverhead : 0);
    auto frags = FragmentPacket(p, cut);
    if (!frags) co_return frags.error();
    for (auto& f : *frags)
      if (Error e = conn->SendDatagram(f)) co_return e;
    co_return Error{};
  }
  std::vector<uint8_t> d;
  p.WriteTo(d);
  co_return co_await common::SendUniStream(conn, d);
}

}  // namespace veltrane::transport::tuic::v5

template class veltrane::transport::tuic::common::ClientT<veltrane::transport::tuic::v5::ClientVersion>;
template class veltrane::transport::tuic::common::PacketSessionT<veltrane::transport::tuic::v5::ClientVersion>;
