#include "core/adapter/outbound/ssr/ssr.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/packet/wrapper.h"
#include "core/ntp/ntp.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"
#include "core/transport/socks5/socks5.h"

#include <fmt/format.h>

#include <cstring>

namespace veltrane::adapter::outbound::ssr {

namespace sscore = transport::shadowsocks::core;
namespace obfs = transport::ssr::obfs;
namespace protocol = transport::ssr::protocol;
namespace s5 = transport::socks5;

void ShadowSocksROption::Describe(structure::Record<ShadowSocksROption>& r) {
  DescribeServer(r);
  r.Field("Password", &ShadowSocksROption::Password, R"(proxy:"password")");
  r.Field("Cipher", &ShadowSocksROption::Cipher, R"(proxy:"cipher")");
  r.Field("Obfs", &ShadowSocksROption::Obfs, R"(proxy:"obfs")");
  r.Field("ObfsParam", &ShadowSocksROption::ObfsParam, R"(proxy:"obfs-param,omitempty")");
  r.Field("Protocol", &ShadowSocksROption::Protocol, R"(proxy:"protocol")");
  r.Field("ProtocolParam", &ShadowSocksROption::ProtocolParam, R"(proxy:"protocol-param,omitempty")");
  r.Field("UDP", &ShadowSocksROption::UDP, R"(proxy:"udp,omitempty")");
}

namespace {

// The plug-ins' randomness with the engine's NTP-corrected clock.
transport::ssr::tools::SourcesPtr EngineSources() {
  static const transport::ssr::tools::SourcesPtr s = [] {
    auto d = transport::ssr::tools::DefaultSources();
    auto out = std::make_shared<transport::ssr::tools::Sources>(*d);
    out->now = [] { return ntp::Now(); };
    return transport::ssr::tools::SourcesPtr(out);
  }();
  return s;
}

// Datagrams to the server's UDP port, each a SOCKS address and the payload.
class SSRPacketConn final : public net::packet::WrapperPacketConn {
 public:
  SSRPacketConn(net::PacketConnPtr c, net::Address rAddr) : WrapperPacketConn(std::move(c)), rAddr_(std::move(rAddr)) {}

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    auto pkt = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(to), b);
    if (!pkt) co_return pkt.error().Code() ? pkt.error().Code() : make_error_code(NetErrc::not_supported);
    co_return co_await conn_->WriteTo(std::span<const uint8_t>(*pkt).subspan(3), rAddr_);
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await conn_->ReadFrom(b);
    if (r.ec) co_return r;
    auto a = SplitDatagramAddr(b.first(r.n));
    if (!a) co_return net::PacketResult{0, r.from, a.error().Code()};
    size_t n = r.n - a->second;
    std::memmove(b.data(), b.data() + a->second, n);
    co_return net::PacketResult{n, a->first, {}};
  }

  asio::awaitable<net::Datagram> WaitReadFrom() override {
    auto d = co_await conn_->WaitReadFrom();
    if (d.ec) co_return d;
    auto a = SplitDatagramAddr(d.payload.Bytes());
    if (!a) {
      d.payload.Release();
      co_return net::Datagram{{}, d.from, a.error().Code()};
    }
    d.payload.Advance(a->second);
    d.from = a->first;
    co_return d;
  }

 private:
  net::Address rAddr_;
};

}  // namespace

namespace {
class ParseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ssr-addr"; }
  std::string message(int) const override { return "parse addr error"; }
};
}  // namespace

std::error_code ParseAddrCode() {
  static const ParseCategory c;
  return {1, c};
}

Result<std::pair<net::Address, size_t>> SplitDatagramAddr(std::span<const uint8_t> b) {
  if (b.empty()) return Error(ParseAddrCode());
  size_t n = 0;
  switch (b[0]) {
    case s5::AtypIPv4: n = 7; break;
    case s5::AtypIPv6: n = 19; break;
    case s5::AtypDomainName:
      if (b.size() < 2) return Error(ParseAddrCode());
      n = 4 + size_t(b[1]);
      break;
    default: return Error(ParseAddrCode());
  }
  if (b.size() < n) return Error(ParseAddrCode());
  net::Address a = s5::UDPAddr(b.first(n));
  if (!a.IsValid()) return Error(ParseAddrCode());
  return std::pair{std::move(a), n};
}

ShadowSocksR::ShadowSocksR(const BaseOption& base, ShadowSocksROption option, sscore::CipherPtr cipher,
                           obfs::ObfsPtr o, protocol::ProtocolPtr p)
    : StreamBase(base, option.Basic, StreamSettings{}),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(o)),
      protocol_(std::move(p)) {}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option) {
  if (option.Cipher == "none") option.Cipher = "dummy";
  const std::string addr = option.Addr();
  auto cipher = sscore::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher)
    return Error::WithCause(
        fmt::format("ssr {} cipher: {} initialize error: {}", addr, option.Cipher, cipher.error().Message()),
        cipher.error());
  std::vector<uint8_t> key;
  size_t ivSize = 0;
  if (option.Cipher == "dummy") {
    key = sscore::Kdf(option.Password, 16);
  } else {
    auto stream = std::dynamic_pointer_cast<const sscore::StreamCipher>(*cipher);
    if (!stream) return Error::Format("{} is not none or a supported stream cipher in ssr", option.Cipher);
    key = stream->Key;
    ivSize = stream->IVSize();
  }
  auto ob = std::make_shared<obfs::Base>();
  ob->Host = option.Server;
  ob->Port = option.Port;
  ob->Key = key;
  ob->IVSize = ivSize;
  ob->Param = option.ObfsParam;
  ob->Sources = EngineSources();
  auto picked = obfs::PickObfs(option.Obfs, ob);
  if (!picked)
    return Error::WithCause(fmt::format("ssr {} initialize obfs error: {}", addr, picked.error().Message()),
                            picked.error());
  protocol::Base pb;
  pb.Key = std::move(key);
  pb.Overhead = picked->overhead;
  pb.Param = option.ProtocolParam;
  pb.Sources = EngineSources();
  auto proto = protocol::PickProtocol(option.Protocol, pb);
  if (!proto)
    return Error::WithCause(fmt::format("ssr {} initialize protocol error: {}", addr, proto.error().Message()),
                            proto.error());
  BaseOption b = NewBaseOption(option, constant::AdapterType::kShadowsocksR, option.UDP);
  return std::make_shared<ShadowSocksR>(b, std::move(option), std::move(*cipher), std::move(picked->obfs),
                                        std::move(*proto));
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocksR::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                                     const constant::Metadata& metadata) {
  c = obfs_->StreamConn(std::move(c));
  c = cipher_->StreamConn(std::move(c));
  std::vector<uint8_t> iv;
  if (std::dynamic_pointer_cast<transport::shadowsocks::shadowaead::Conn>(c)) co_return Error::New("invalid connection type");
  if (auto s = std::dynamic_pointer_cast<transport::shadowsocks::shadowstream::Conn>(c)) {
    auto w = s->ObtainWriteIV();
    if (!w) co_return w.error();
    iv = std::move(*w);
  }
  c = protocol_->StreamConn(std::move(c), iv);
  auto dest = serializesSocksAddr(metadata);
  if (!dest) co_return dest.error();
  auto r = co_await c->Write(*dest);
  if (r.ec) co_return Error(r.ec);
  co_return c;
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(Context::Ptr ctx,
                                                                                  constant::MetadataPtr metadata) {
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return server.error();
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  net::PacketConnPtr layered = protocol_->PacketConn(cipher_->PacketConn(*pc));
  auto conn = std::make_shared<SSRPacketConn>(std::move(layered), net::Address::UDP(*server));
  co_return NewPacketConn(conn, shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "ssr", MakeConstructor<ShadowSocksROption>(NewShadowSocksR));

}  // namespace veltrane::adapter::outbound::ssr
