#include "core/transport/mux/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::mux {

namespace {

asio::awaitable<void> ReadRequestAndHandOver(net::ConnPtr stream, StreamReceiver receiver) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    stream->Close();
    co_return;
  }
  receiver(std::move(stream), std::move(*req));
}

class StreamPacketConn final : public net::PacketConn {
 public:
  StreamPacketConn(net::ConnPtr c, bool packet_addr, net::Address peer)
      : c_(std::move(c)), packet_addr_(packet_addr), peer_(std::move(peer)) {}
  ~StreamPacketConn() override { c_->Close(); }

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

  // Cancel-safe: a datagram read in part stays in in_ for the next call.
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      Datagram d;
      auto n = ParseDatagram(in_, packet_addr_, d);
      if (!n) co_return net::PacketResult{0, {}, std::make_error_code(std::errc::protocol_error)};
      if (*n) {
        size_t take = std::min(b.size(), d.payload.size());
        std::copy_n(d.payload.begin(), take, b.begin());
        net::Address from = packet_addr_ ? socks5::UDPAddr(d.address) : peer_;
        if (packet_addr_ && !from.IsValid()) from = net::Address::ParseSocks(socks5::String(d.address));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(*n));
        co_return net::PacketResult{take, std::move(from), {}};
      }
      size_t at = in_.size();
      in_.resize(at + 65536 + 2 + socks5::MaxAddrLen);
      auto r = co_await c_->Read(std::span(in_).subspan(at));
      in_.resize(at + r.n);
      if (r.ec) co_return net::PacketResult{0, {}, r.ec};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    std::vector<uint8_t> out;
    socks5::Addr addr;
    if (packet_addr_) {
      addr = socks5::ParseAddrToSocksAddr(to);
      if (addr.empty()) co_return make_error_code(NetErrc::not_supported);
    }
    if (Error e = AppendDatagram(out, addr, b)) co_return std::make_error_code(std::errc::message_size);
    auto r = co_await c_->Write(out);
    co_return r.ec;
  }

  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  bool packet_addr_;
  net::Address peer_;
  std::vector<uint8_t> in_;
};

}  // namespace

asio::awaitable<Error> Serve(net::ConnPtr conn, StreamReceiver receiver, SessionConfig cfg,
                             std::function<void(const SessionPtr&)> onSession) {
  auto s = co_await Session::Server(std::move(conn), cfg);
  if (!s) co_return s.error();
  if (onSession) onSession(*s);
  for (;;) {
    auto c = co_await (*s)->Accept();
    if (!c) break;
    asio::co_spawn((*s)->GetExecutor(), ReadRequestAndHandOver(*c, receiver), asio::detached);
  }
  co_return (*s)->Err();
}

net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool packet_addr, net::Address peer) {
  return std::make_shared<StreamPacketConn>(std::move(stream), packet_addr, std::move(peer));
}

}  // namespace veltrane::transport::mux
