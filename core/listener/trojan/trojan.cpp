#include "core/listener/trojan/trojan.h"

#include "core/listener/base/security.h"
#include "core/listener/base/session.h"
#include "core/listener/fronts/fronts.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/trojan/trojan.h"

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
    // Every association is a NAT entry of its own, even from one client.
    const net::Address remote = c->RemoteAddr(), local = c->LocalAddr();
    co_await ServePacketSession(*s.tunnel, tj::NewPacketConn(c, true), constant::Type::kTrojan, additions, remote,
                                local);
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
  auto m = fronts::ModesOf(cfg);
  if (!m) return m.error();
  const SecurityModes& modes = *m;
  if (modes.ShadowTLS || modes.ResTLS || modes.JLS) {
    return Error::New("trojan: shadow-tls, res-tls and jls-config are not served by this listener yet");
  }
  if (!modes.Certificate && !modes.Reality && !cfg.TrojanSSOption.Enabled && !cfg.AllowInsecure) {
    return Error::New(
        "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
  }
  return ServerPtr(std::move(s));
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto s = NewServer(cfg, tunnel, std::move(additions));
  if (!s) return s.error();
  ServerPtr server = *s;
  auto p = fronts::Sockets("trojan", cfg, tunnel,
                           [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); });
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::trojan
