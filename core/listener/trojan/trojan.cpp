#include "core/listener/trojan/trojan.h"

#include "core/common/utils/uuid.h"
#include "core/listener/base/security.h"
#include "core/listener/base/tls.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/trojan/trojan.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"
#include "core/common/net/bufconn.h"

#include <array>

namespace veltrane::listener::trojan {

namespace ai = adapter::inbound;
namespace tj = transport::trojan;
namespace s5 = transport::socks5;

struct Server {
  config::TrojanServer cfg;
  constant::TunnelPtr tunnel;
  ai::Additions additions;
  std::map<std::string, std::string, std::less<>> keys;  // key text -> user name
  transport::shadowsocks::core::CipherPtr ss;
};

namespace {

// One datagram of an association; replies go back framed on its stream.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, net::Address rAddr, net::Address inAddr, buf::Buffer payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_.Bytes(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    if (!addr.IsValid()) co_return Error::New("address is invalid");
    if (auto ec = co_await pc_->WriteTo(b, addr)) co_return Error(ec);
    co_return b.size();
  }
  net::Address LocalAddr() const override { return rAddr_; }
  void Drop() override { payload_ = buf::Buffer(); }
  net::Address InAddr() const override { return inAddr_; }

 private:
  net::PacketConnPtr pc_;
  net::Address rAddr_;
  net::Address inAddr_;
  buf::Buffer payload_;
};

asio::awaitable<void> associate(const Server& s, net::ConnPtr c, const ai::Additions& additions) {
  const net::Address remote = c->RemoteAddr();
  const net::Address local = c->LocalAddr();
  auto pc = tj::NewPacketConn(c, true);
  // Every association is a NAT entry of its own, even from one client.
  const std::string id = utils::NewUUIDV4().String();
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) break;
    auto target = s5::ParseAddrToSocksAddr(d.from);
    auto pkt = std::make_shared<packet>(pc, net::Address::Custom("Trojan", id, remote), local, std::move(d.payload));
    auto md = ai::NewPacket(target, *pkt, constant::Type::kTrojan, additions);
    s.tunnel->HandleUDPPacket(std::move(pkt), std::move(md));
  }
  pc->Close();
}

// The request after the key: command, address and CRLF.
asio::awaitable<void> handleConn(const Server& s, net::ConnPtr raw, net::ConnPtr c, ai::Additions additions) {
  auto command = co_await s5::ReadByte(*c);
  if (!command) co_return;
  if (*command != tj::CommandTCP && *command != tj::CommandUDP) co_return;  // mux sessions are not served yet
  auto addr = co_await s5::ReadAddr0(*c);
  if (!addr) co_return;
  std::array<uint8_t, 2> crlf{};
  if (co_await net::ReadFull(*c, crlf)) co_return;
  EndHandshake(*raw);
  if (*command == tj::CommandUDP) {
    co_await associate(s, std::move(c), additions);
    co_return;
  }
  auto md = ai::NewSocket(*addr, *c, constant::Type::kTrojan, additions);
  co_await s.tunnel->HandleTCPConn(std::move(c), std::move(md));
}

}  // namespace

asio::awaitable<void> HandleConn(ServerPtr s, net::ConnPtr raw) {
  net::ConnPtr c = s->ss ? s->ss->StreamConn(raw) : raw;
  std::array<uint8_t, tj::kKeyLength + 2> key{};
  if (co_await net::ReadFull(*c, key)) {
    c->Close();
    co_return;
  }
  auto user = s->keys.find(std::string_view(reinterpret_cast<const char*>(key.data()), tj::kKeyLength));
  if (user == s->keys.end()) {
    c->Close();
    co_return;
  }
  ai::Additions additions = s->additions;
  additions.push_back(ai::WithInUser(user->second));
  co_await handleConn(*s, raw, c, std::move(additions));
  c->Close();
}

Result<ServerPtr> NewServer(const config::TrojanServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto s = std::make_shared<Server>();
  s->cfg = cfg;
  s->tunnel = std::move(tunnel);
  s->additions = additions.empty() ? DefaultAdditions("DEFAULT-TROJAN") : std::move(additions);
  if (cfg.MuxOption.Brutal.Enabled) return Error::New("TCP Brutal is only supported on Linux");
  for (const auto& u : cfg.Users.value_or(std::vector<config::TrojanUser>{})) {
    auto k = tj::NewKey(u.Password);
    s->keys[std::string(k.begin(), k.end())] = u.Username;  // a later user with the same password wins
  }
  if (cfg.TrojanSSOption.Enabled) {
    if (cfg.TrojanSSOption.Password.empty()) return Error::New("empty password");
    const std::string method = cfg.TrojanSSOption.Method.empty() ? "AES-128-GCM" : cfg.TrojanSSOption.Method;
    auto c = transport::shadowsocks::core::PickCipher(method, {}, cfg.TrojanSSOption.Password);
    if (!c) return c.error();
    s->ss = *c;
  }
  auto block = NewServerTLS({cfg.Certificate, cfg.PrivateKey, cfg.EchKey, cfg.ClientAuthType, cfg.ClientAuthCert}, true);
  if (!block) return block.error();
  SecurityModes modes{.Certificate = block->HaveCertificate,
                      .Reality = !cfg.RealityConfig.PrivateKey.empty(),
                      .ShadowTLS = cfg.ShadowTLS.Enable,
                      .ResTLS = cfg.ResTLS.Enable,
                      .JLS = cfg.JLSConfig.Enable};
  if (auto err = CheckSecurityModes(modes)) return err;
  if (modes.ShadowTLS || modes.ResTLS || modes.JLS) {
    return Error::New("trojan: shadow-tls, res-tls and jls-config are not served by this listener yet");
  }
  if (!modes.Certificate && !modes.Reality && !cfg.TrojanSSOption.Enabled && !cfg.AllowInsecure) {
    return Error::New(
        "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
  }
  return ServerPtr(std::move(s));
}

namespace {

// The HTTP fronts: a WebSocket upgrade on ws-path, gun streams on the gRPC
// path (HTTP/2 by ALPN or, in the clear, by its preface); raw Trojan is not
// served beside them.
asio::awaitable<void> ServeFronts(ServerPtr s, net::ConnPtr c) {
  const auto& cfg = s->cfg;
  auto handle = [s](net::ConnPtr stream) { return HandleConn(s, std::move(stream)); };
  bool h2 = !cfg.GrpcServiceName.empty();
  auto buffered = net::NewBufferedConn(c);
  if (h2 && !cfg.WsPath.empty()) {
    auto p = co_await buffered->Peek(4);
    h2 = !p.ec && p.bytes.size() == 4 && std::string_view(reinterpret_cast<const char*>(p.bytes.data()), 4) == "PRI ";
  }
  if (h2) {
    // The session has its own keep-alive: the accept deadline ends here.
    EndHandshake(*c);
    auto session = http2::Session::Server(buffered, {}, transport::gun::NewServerHandler(cfg.GrpcServiceName, nullptr,
                                                                                          handle));
    co_await session->Wait();
    co_return;
  }
  if (cfg.WsPath.empty()) {
    c->Close();
    co_return;
  }
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(buffered);
  if (!up) {
    c->Close();
    co_return;
  }
  std::string_view path = up->path;
  path = path.substr(0, path.find('?'));
  if (path != cfg.WsPath) {
    up->conn->Close();
    co_return;
  }
  co_await HandleConn(s, up->conn);
}

}  // namespace

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto s = NewServer(cfg, tunnel, std::move(additions));
  if (!s) return s.error();
  // The TLS layer reads the same record the TCP listeners of the proxy
  // ports take.
  AuthServer tlsRecord;
  tlsRecord.Certificate = cfg.Certificate;
  tlsRecord.PrivateKey = cfg.PrivateKey;
  tlsRecord.ClientAuthType = cfg.ClientAuthType;
  tlsRecord.ClientAuthCert = cfg.ClientAuthCert;
  tlsRecord.EchKey = cfg.EchKey;
  const auto& r = cfg.RealityConfig;
  tlsRecord.RealityConfig = {r.Dest,
                             r.PrivateKey,
                             r.ShortID.value_or(std::vector<std::string>{}),
                             r.ServerNames.value_or(std::vector<std::string>{}),
                             r.MaxTimeDifference,
                             r.Proxy,
                             {r.LimitFallbackUpload.AfterBytes, r.LimitFallbackUpload.BytesPerSec,
                              r.LimitFallbackUpload.BurstBytesPerSec},
                             {r.LimitFallbackDownload.AfterBytes, r.LimitFallbackDownload.BytesPerSec,
                              r.LimitFallbackDownload.BurstBytesPerSec}};
  if (!cfg.WsPath.empty()) tlsRecord.NextProtos.push_back("http/1.1");
  if (!cfg.GrpcServiceName.empty()) tlsRecord.NextProtos.insert(tlsRecord.NextProtos.begin(), "h2");
  ServerPtr server = *s;
  ProtocolSockets p;
  p.name = "trojan";
  if (!cfg.WsPath.empty() || !cfg.GrpcServiceName.empty()) {
    p.stream = [server](net::ConnPtr c) { return ServeFronts(server, std::move(c)); };
  } else {
    p.stream = [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); };
  }
  p.wrap = [tlsRecord = std::move(tlsRecord), tunnel](std::vector<net::ListenerPtr>& sockets) {
    return WrapTLS(sockets, tlsRecord, tunnel);
  };
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::trojan
