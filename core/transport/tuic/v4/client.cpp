#include "core/transport/tuic/v4/client.h"

#include "core/common/net/adapters.h"
#include "core/transport/tuic/common/client_frame_impl.h"

namespace veltrane::transport::tuic::v4 {

const Error ErrConnectFailed = Error::New("connect failed");

asio::awaitable<Error> ClientVersion::SendAuthentication(const Option& o, const quic::ConnectionPtr& conn) {
  std::vector<uint8_t> b;
  NewAuthenticate(o.Token).WriteTo(b);
  co_return co_await common::SendUniStream(conn, b);
}

namespace {

// Reads the Response to a Connect under the request time-out.
asio::awaitable<Error> readResponse(net::Conn& c, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) c.SetReadDeadline(net::Clock::now() + timeout);
  auto r = co_await ReadResponse(c);
  if (!r) co_return r.error();
  if (!r->IsSucceed()) co_return ErrConnectFailed;
  c.SetReadDeadline(net::kNoDeadline);
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> ClientVersion::Established(const Option& o,
                                                                 std::shared_ptr<common::StreamConn> stream) {
  // The Response's errors are the stream's own: they never abandon the
  // connection.
  const auto timeout = o.RequestTimeout;
  if (o.FastOpen) {
    co_return net::NewEarlyConn(stream, [stream, timeout]() -> asio::awaitable<Error> {
      Error err = co_await readResponse(*stream, timeout);
      if (err) stream->Close();
      co_return err;
    });
  }
  if (Error err = co_await readResponse(*stream, timeout)) {
    stream->Close();
    co_return err;
  }
  co_return net::ConnPtr(stream);
}

std::error_code ClientVersion::CheckSize(const Option& o, size_t n) {
  if (o.RelayMode == UdpRelayMode::Native && n > o.MaxUdpRelayPacketSize)
    return make_error_code(quic::Errc::datagram_too_large);
  if (n > 65535) return make_error_code(quic::Errc::datagram_too_large);
  return {};
}

std::optional<Error> ClientVersion::SendNow(const Option& o, const quic::ConnectionPtr& conn, uint32_t id,
                                            const Address& addr, std::span<const uint8_t> b) {
  if (o.RelayMode != UdpRelayMode::Native) return std::nullopt;
  thread_local std::vector<uint8_t> d;
  d.clear();
  CommandHead{VER, CommandType::Packet}.WriteTo(d);
  common::PutU32(d, id);
  common::PutU16(d, static_cast<uint16_t>(b.size()));
  addr.WriteTo(d);
  d.insert(d.end(), b.begin(), b.end());
  return conn->SendDatagram(d);
}

asio::awaitable<Error> ClientVersion::SendPacket(const Option& o, const quic::ConnectionPtr& conn, uint32_t id,
                                                 const Address& addr, std::span<const uint8_t> b) {
  Packet p = NewPacket(id, std::vector<uint8_t>(b.begin(), b.end()), addr);
  std::vector<uint8_t> d;
  p.WriteTo(d);
  if (o.RelayMode == UdpRelayMode::Native) co_return conn->SendDatagram(d);
  co_return co_await common::SendUniStream(conn, d);
}

}  // namespace veltrane::transport::tuic::v4

template class veltrane::transport::tuic::common::ClientT<veltrane::transport::tuic::v4::ClientVersion>;
template class veltrane::transport::tuic::common::PacketSessionT<veltrane::transport::tuic::v4::ClientVersion>;
