#include "core/transport/gost/gost.h"

#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/tls/conn.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"

#include <fmt/format.h>

#include <charconv>

namespace veltrane::transport::gost {
namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gost"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::packet_too_large: return "gost relay udp packet too large";
      case Errc::wrong_destination: return "gost relay udp association is bound to another target";
    }
    return "gost relay error";
  }
};

Result<std::vector<uint8_t>> feature(uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > 65535) return Error::New("gost relay feature payload too large");
  std::vector<uint8_t> f = {type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const CategoryImpl cat;
  return cat;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

const char* StatusText(uint8_t status) {
  switch (status) {
    case 0x01: return "bad request";
    case 0x02: return "unauthorized";
    case 0x03: return "forbidden";
    case 0x04: return "timeout";
    case 0x05: return "service unavailable";
    case 0x06: return "host unreachable";
    case 0x07: return "network unreachable";
    case 0x08: return "internal server error";
    default: return "unknown";
  }
}

Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(target, host, port, &err))
    return Error::Format("invalid relay target address {}: {}", textfmt::Quote(target), err);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || p < 0 || p > 65535)
    return Error::Format("invalid relay target port in {}", textfmt::Quote(target));
  std::vector<uint8_t> out;
  if (auto ip = netip::IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    out.push_back(u.Is4() ? kAddrIPv4 : kAddrIPv6);
    out.insert(out.end(), u.data(), u.data() + u.size());
  } else {
    if (host.size() > 255) return Error::New("relay target host too long");
    out.push_back(kAddrDomain);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(uint8_t(p >> 8));
  out.push_back(uint8_t(p));
  return out;
}

Result<std::vector<std::vector<uint8_t>>> RelayRequest(uint8_t flags, std::string_view target, uint16_t network,
                                                       std::string_view user, std::string_view pass) {
  std::vector<std::vector<uint8_t>> features;
  if (!user.empty() || !pass.empty()) {
    if (user.size() > 255 || pass.size() > 255) return Error::New("gost relay username or password too long");
    std::vector<uint8_t> p = {uint8_t(user.size())};
    p.insert(p.end(), user.begin(), user.end());
    p.push_back(uint8_t(pass.size()));
    p.insert(p.end(), pass.begin(), pass.end());
    auto f = feature(kFeatureUserAuth, p);
    if (!f) return f.error();
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto a = EncodeRelayAddr(target);
    if (!a) return a.error();
    auto f = feature(kFeatureAddr, *a);
    if (!f) return f.error();
    features.push_back(std::move(*f));
  }
  const uint8_t net[2] = {uint8_t(network >> 8), uint8_t(network)};
  features.push_back(*feature(kFeatureNetwork, net));
  size_t total = 0;
  for (const auto& f : features) total += f.size();
  if (total > 65535) return Error::New("gost relay feature list too large");
  std::vector<std::vector<uint8_t>> out;
  out.push_back({kVersion, flags, uint8_t(total >> 8), uint8_t(total)});
  for (auto& f : features) out.push_back(std::move(f));
  return out;
}

asio::awaitable<Error> WriteRelayRequest(net::Conn& c, uint8_t flags, std::string_view target, uint16_t network,
                                         std::string_view user, std::string_view pass) {
  auto pieces = RelayRequest(flags, target, network, user, pass);
  if (!pieces) co_return pieces.error();
  for (const auto& p : *pieces) {
    auto r = co_await c.Write(p);
    if (r.ec) co_return Error(r.ec);
  }
  co_return Error{};
}

asio::awaitable<Error> ReadRelayConnectResponse(net::Conn& c) {
  uint8_t h[4];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  if (h[0] != kVersion) co_return Error::Format("gost relay bad version: {}", h[0]);
  if (h[1] != 0)
    co_return Error::Format("gost relay connect failed with status 0x{:02x} ({})", h[1], StatusText(h[1]));
  std::vector<uint8_t> rest(size_t(h[2]) << 8 | h[3]);
  if (!rest.empty()) {
    if (auto ec = co_await net::ReadFull(c, rest)) co_return Error(ec);
  }
  co_return Error{};
}

mux::SessionConfig MuxSessionConfig() {
  mux::SessionConfig cfg;
  cfg.protocol = mux::Protocol::Smux;
  cfg.smux_version = 1;
  cfg.keep_alive_interval = std::chrono::milliseconds(0);
  cfg.keep_alive_timeout = std::chrono::milliseconds(30000);
  cfg.session_buffer = 4 << 20;
  cfg.preface = false;
  return cfg;
}

std::error_code MuxConn::Close() {
  auto ec = conn_->Close();
  session_->Close();
  return ec;
}

asio::awaitable<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr c) {
  auto session = mux::Session::Client(std::move(c), MuxSessionConfig());
  auto st = co_await session->Open();
  if (!st) {
    session->Close();
    co_return st.error();
  }
  co_return net::ConnPtr(std::make_shared<MuxConn>(std::move(*st), std::move(session)));
}

Error RelayPacketConn::CheckWrite(size_t n, const net::Address& to) const {
  if (n > 65535) return Error::Format("gost relay udp packet too large: {}", n);
  if (to.IsValid() && to.String() != raddr_.String())
    return Error::Format("gost relay udp association is bound to {}, got {}", raddr_.String(), to.String());
  return {};
}

asio::awaitable<std::error_code> RelayPacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (b.size() > 65535) co_return make_error_code(Errc::packet_too_large);
  if (to.IsValid() && to.String() != raddr_.String()) co_return make_error_code(Errc::wrong_destination);
  std::vector<uint8_t> out(2 + b.size());
  out[0] = uint8_t(b.size() >> 8);
  out[1] = uint8_t(b.size());
  if (!b.empty()) std::memcpy(out.data() + 2, b.data(), b.size());
  if (auto ec = co_await wmu_.Lock()) co_return ec;
  auto r = co_await conn_->Write(out);
  wmu_.Unlock();
  co_return r.ec;
}

asio::awaitable<net::PacketResult> RelayPacketConn::ReadFrom(std::span<uint8_t> b) {
  while (lenHave_ < 2) {
    auto r = co_await conn_->Read(std::span(len_).subspan(lenHave_));
    lenHave_ += r.n;
    if (lenHave_ == 2) {
      body_.resize(size_t(len_[0]) << 8 | len_[1]);
      bodyHave_ = 0;
      break;
    }
    if (r.ec) {
      if (IsEOFCode(r.ec) && lenHave_ > 0) r.ec = make_error_code(NetErrc::unexpected_eof);
      co_return net::PacketResult{0, {}, r.ec};
    }
  }
  while (bodyHave_ < body_.size()) {
    auto r = co_await conn_->Read(std::span(body_).subspan(bodyHave_));
    bodyHave_ += r.n;
    if (bodyHave_ == body_.size()) break;
    if (r.ec) co_return net::PacketResult{0, {}, IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec};
  }
  lenHave_ = 0;
  const size_t n = std::min(b.size(), body_.size());
  if (n) std::memcpy(b.data(), body_.data(), n);
  co_return net::PacketResult{n, raddr_, {}};
}

std::string RelayDialer::ServerName(const std::string& addr) const {
  if (!opt_.SNI.empty()) return opt_.SNI;
  if (!opt_.Server.empty()) return opt_.Server;
  std::string_view host, port;
  if (netip::SplitHostPort(addr, host, port)) return std::string(host);
  return addr;
}

asio::awaitable<Result<net::ConnPtr>> RelayDialer::dialRelayServer(Context::Ptr ctx) {
  if (opt_.Server.empty() || opt_.Port == 0) co_return Error::New("gost relay server and port are required");
  const std::string addr = netip::JoinHostPort(opt_.Server, std::to_string(opt_.Port));
  auto c = co_await base_->DialContext(ctx, "tcp", addr);
  if (!c) co_return c.error();
  net::ConnPtr conn = *c;
  if (opt_.TLS) {
    vmess::TLSConfig t;
    t.Host = ServerName(addr);
    t.SkipCertVerify = opt_.SkipCertVerify;
    t.NameCertVerify = opt_.NameCertVerify;
    t.FingerPrint = opt_.Fingerprint;
    t.Certificate = opt_.Certificate;
    t.PrivateKey = opt_.PrivateKey;
    t.ClientFingerprint = opt_.ClientFingerprint;
    auto tc = co_await vmess::StreamTLSConn(ctx, conn, t);
    if (!tc) {
      conn->Close();
      co_return tc.error();
    }
    conn = *tc;
  }
  if (opt_.Mux) {
    auto m = co_await NewMuxConn(conn);
    if (!m) {
      conn->Close();
      co_return m.error();
    }
    conn = *m;
  }
  co_return conn;
}

asio::awaitable<Result<net::ConnPtr>> RelayDialer::DialContext(Context::Ptr ctx, std::string network,
                                                               std::string address) {
  if (network.rfind("tcp", 0) != 0) co_return Error::Format("gost relay only supports tcp dial, got {}", network);
  auto c = co_await dialRelayServer(ctx);
  if (!c) co_return c.error();
  // No conditional over strings here: g++ 12 frees its temporary wrongly
  // in a coroutine.
  std::string target;
  if (!opt_.Forward) target = address;
  Error e = co_await WriteRelayRequest(**c, kFlagConnect, target, kNetworkTCP, opt_.Username, opt_.Password);
  if (!e) e = co_await ReadRelayConnectResponse(**c);
  if (e) {
    (*c)->Close();
    co_return e;
  }
  co_return *c;
}

asio::awaitable<Result<net::PacketConnPtr>> RelayDialer::ListenPacket(Context::Ptr ctx, std::string network,
                                                                      std::string, netip::AddrPort target) {
  if (network.rfind("udp", 0) != 0)
    co_return Error::Format("gost relay only supports udp packet dial, got {}", network);
  if (!target.addr.IsValid()) co_return Error::New("gost relay udp target address is required");
  const std::string text = netip::JoinHostPort(target.addr.String(), std::to_string(target.port));
  auto c = co_await dialRelayServer(ctx);
  if (!c) co_return c.error();
  std::string named;  // no conditional over strings, as in DialContext
  if (!opt_.Forward) named = text;
  Error e = co_await WriteRelayRequest(**c, kFlagUDP, named, kNetworkUDP, opt_.Username, opt_.Password);
  if (!e) e = co_await ReadRelayConnectResponse(**c);
  if (e) {
    (*c)->Close();
    co_return e;
  }
  co_return net::PacketConnPtr(std::make_shared<RelayPacketConn>(*c, net::Address::UDP(target)));
}

asio::awaitable<Result<net::ConnPtr>> NewGostWebsocket(Context::Ptr ctx, net::ConnPtr c, const WebsocketOption& opt) {
  vmess::WebsocketConfig ws;
  ws.Host = opt.Host;
  ws.Port = opt.Port;
  ws.Path = opt.Path;
  for (const auto& [k, v] : opt.Headers) ws.Headers[textfmt::CanonicalHeaderKey(k)] = {v};
  if (opt.TLS) {
    auto t = co_await tls::DialContext(ctx, c, opt.TLS);
    if (!t) co_return t.error();
    c = *t;
  }
  auto w = co_await vmess::StreamWebsocketConn(ctx, c, std::move(ws));
  if (!w) co_return w.error();
  if (!opt.Mux) co_return *w;
  co_return co_await NewMuxConn(*w);
}

}  // namespace veltrane::transport::gost
