#include "core/adapter/outbound/socks5/socks5.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/conn_context.h"
#include "core/common/runtime/runtime.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace veltrane::adapter::outbound::socks5 {

namespace s5 = transport::socks5;

void Socks5Option::Describe(structure::Record<Socks5Option>& r) {
  DescribeServer(r);
  DescribeLogin(r);
  r.Field("TLS", &Socks5Option::TLS, R"(proxy:"tls,omitempty")");
  r.Field("UDP", &Socks5Option::UDP, R"(proxy:"udp,omitempty")");
  r.Embed("TLSOptions", &Socks5Option::TLSOpts);
}

Socks5::Socks5(const BaseOption& base, Socks5Option option, std::shared_ptr<const tls::Config> tlsConfig)
    : StreamBase(base, option.Basic, StreamSettings{.tls = std::move(tlsConfig)}) {
  if (!option.UserName.empty()) user_ = s5::Credentials{option.UserName, option.Password};
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option) {
  std::shared_ptr<const tls::Config> tlsConfig;
  if (option.TLS) {
    auto cfg = NewClientTLSConfig(option.Server, option.TLSOpts);
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  BaseOption b = NewBaseOption(option, constant::AdapterType::kSocks5, option.UDP);
  return std::make_shared<Socks5>(b, std::move(option), std::move(tlsConfig));
}

Error Socks5::checkDestination(const constant::Metadata& metadata) const {
  auto addr = serializesSocksAddr(metadata);
  return addr ? Error{} : addr.error();
}

asio::awaitable<Result<s5::Addr>> Socks5::clientHandshakeContext(Context::Ptr ctx, net::ConnPtr c, s5::Addr addr,
                                                                 uint8_t command) {
  auto finish = net::SetupContextForConn(ctx, c);
  auto r = co_await s5::ClientHandshake(*c, addr, command, user_ ? &*user_ : nullptr);
  Error err = r ? Error{} : r.error();
  co_await finish(&err);
  if (err) co_return err;
  co_return std::move(*r);
}

asio::awaitable<Result<net::ConnPtr>> Socks5::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  auto addr = serializesSocksAddr(metadata);
  if (!addr) co_return addr.error();
  auto r = co_await s5::ClientHandshake(*c, *addr, s5::CmdConnect, user_ ? &*user_ : nullptr);
  if (!r) co_return r.error();
  co_return c;
}

namespace {

// One UDP association: the local socket and the control connection whose
// life it shares. Replies are taken only from the relay address.
class socksPacketConn final : public net::PacketConn {
 public:
  socksPacketConn(net::PacketConnPtr pc, net::Address rAddr, net::ConnPtr tcpConn)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)) {}

  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    s5::Addr addr = s5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return std::make_error_code(std::errc::invalid_argument);
    auto frame = s5::EncodeUDPPacket(addr, b);
    if (!frame) co_return std::make_error_code(std::errc::invalid_argument);
    co_return co_await pc_->WriteTo(*frame, rAddr_);
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (r.ec) co_return r;
      // Anybody who can reach the local socket could forge replies.
      if (!FromRelay(r.from)) continue;
      auto pkt = s5::DecodeUDPPacket(b.subspan(0, r.n));
      if (!pkt) co_return net::PacketResult{0, {}, DecodeError(pkt.error())};
      net::Address from = s5::UDPAddr(pkt->addr);
      if (!from.IsValid()) co_return net::PacketResult{0, {}, ParseUDPAddrError()};
      const size_t n = pkt->payload.size();
      std::memmove(b.data(), pkt->payload.data(), n);
      co_return net::PacketResult{n, from, {}};
    }
  }

  std::error_code Close() override {
    tcpConn_->Close();
    return pc_->Close();
  }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { pc_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { pc_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return pc_->HonoursDeadlines(); }

  // The decoder's and "parse udp addr error" failures as codes of their own,
  // so a datagram reader sees their texts.
  static std::error_code ParseUDPAddrError();
  static std::error_code DecodeError(const Error& e);

 private:
  bool FromRelay(const net::Address& from) const {
    return from.Port() == rAddr_.Port() && from.IP().Unmap() == rAddr_.IP().Unmap();
  }

  net::PacketConnPtr pc_;
  net::Address rAddr_;
  net::ConnPtr tcpConn_;
};

// Datagram reads report std::error_code; these texts come from the decoder
// and this adapter.
class DatagramErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socks5-udp"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 1: return "parse udp addr error";
      case 2: return s5::ErrInsufficientLength.Message();
      case 3: return s5::ErrFragmented.Message();
      case 4: return s5::ErrReservedNotZero.Message();
      default: return s5::ErrUDPHeader.Message();
    }
  }
};
const DatagramErrorCategory kDatagramErrors;

std::error_code socksPacketConn::ParseUDPAddrError() { return {1, kDatagramErrors}; }
std::error_code socksPacketConn::DecodeError(const Error& e) {
  if (e.Is(s5::ErrInsufficientLength)) return {2, kDatagramErrors};
  if (e.Is(s5::ErrFragmented)) return {3, kDatagramErrors};
  if (e.Is(s5::ErrReservedNotZero)) return {4, kDatagramErrors};
  return {5, kDatagramErrors};
}

// The association lives exactly as long as its control connection.
asio::awaitable<void> DrainControl(net::ConnPtr tcpConn, net::PacketConnPtr pc) {
  std::array<uint8_t, 512> sink;
  for (;;) {
    auto r = co_await tcpConn->Read(sink);
    if (r.ec) break;
  }
  tcpConn->Close();
  pc->Close();
}

}  // namespace

asio::awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context::Ptr ctx,
                                                                             constant::MetadataPtr metadata) {
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  auto layered = co_await dialLayers(ctx, *metadata);
  if (!layered) co_return layered.error();
  net::ConnPtr c = *layered;
  auto fail = [&c](Error e) -> Error {
    c->Close();
    return e;
  };
  s5::Addr request = s5::AddrFromStdAddrPort({netip::IPAddr::V4(0, 0, 0, 0), 0});
  auto bound = co_await clientHandshakeContext(ctx, c, std::move(request), s5::CmdUDPAssociate);
  if (!bound) co_return fail(Error::Wrap("client hanshake error", bound.error()));
  // The relay is an IP address and port; a name is no address to send to.
  const net::Address ba = s5::UDPAddr(*bound);
  if (!ba.IsValid()) co_return fail(Error::New("invalid UDP bind address"));
  netip::AddrPort relay{ba.IP(), ba.Port()};
  if (relay.addr.IsUnspecified()) {
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::kIPv4Prefer);
    if (!server) co_return fail(server.error());
    relay.addr = server->addr;
  }
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", relay);
  if (!pc) co_return fail(pc.error());
  runtime::Spawn(c->GetExecutor(), DrainControl(c, *pc), "socks5-udp-control");
  auto assoc = std::make_shared<socksPacketConn>(*pc, net::Address::UDP(relay), c);
  co_return NewPacketConn(assoc, shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "socks5", MakeConstructor<Socks5Option>(NewSocks5));

}  // namespace veltrane::adapter::outbound::socks5
