#include "core/listener/trojan/trojan.h"

#include "core/common/net/bufconn.h"
#include "core/listener/base/security.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/sing/sing.h"
#include "core/transport/mux/session.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/trojan/trojan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>

namespace veltrane::listener::trojan {

namespace ai = adapter::inbound;
namespace tj = transport::trojan;
namespace s5 = transport::socks5;
namespace mux = transport::mux;

struct Server {
  config::TrojanServer cfg;
  sing::ListenerHandlerPtr handler;
  std::map<std::string, std::string, std::less<>> keys;  // key text -> user name
  transport::shadowsocks::core::CipherPtr ss;
};

namespace {

// The smux session of a mux request: keep-alive frames are answered but
// never required, since clients send none.
mux::SessionConfig MuxSession() {
  mux::SessionConfig c;
  c.protocol = mux::Protocol::Smux;
  c.smux_version = 1;
  c.keep_alive_interval = std::chrono::seconds(10);
  c.keep_alive_timeout = std::chrono::hours(24 * 365);
  c.session_buffer = 4194304;
  return c;
}

asio::awaitable<void> handleConn(ServerPtr s, net::ConnPtr raw, net::ConnPtr c, bool inMux, ai::Additions additions);

// Each stream of a mux session carries a request of its own (no CRLF).
asio::awaitable<void> serveMux(ServerPtr s, net::ConnPtr c, ai::Additions additions) {
  // The session layer reads a preface first: the bare smux one.
  static uint8_t kSmuxPreface[] = {0, static_cast<uint8_t>(mux::Protocol::Smux)};
  auto session = co_await mux::Session::Server(net::NewCachedConn(c, buf::Buffer::As(kSmuxPreface)), MuxSession());
  if (!session) co_return;
  for (;;) {
    auto stream = co_await (*session)->Accept();
    if (!stream) break;
    asio::co_spawn((*session)->GetExecutor(), handleConn(s, *stream, *stream, true, additions), asio::detached);
  }
  (*session)->Close();
}

// The request after the key: command, address and, outside a mux stream,
// CRLF.
asio::awaitable<void> handleConn(ServerPtr s, net::ConnPtr raw, net::ConnPtr c, bool inMux, ai::Additions additions) {
  auto command = co_await s5::ReadByte(*c);
  if (!command || (*command != tj::CommandTCP && *command != tj::CommandUDP && *command != kCommandMux) ||
      (*command == kCommandMux && inMux)) {
    if (inMux) c->Close();
    co_return;
  }
  auto addr = co_await s5::ReadAddr0(*c);
  if (!addr) {
    if (inMux) c->Close();
    co_return;
  }
  if (!inMux) {
    std::array<uint8_t, 2> crlf{};
    if (auto awaited = co_await net::ReadFull(*c, crlf)) co_return;
    EndHandshake(*raw);
  }
  if (*command == kCommandMux) {
    co_await serveMux(s, c, std::move(additions));
  } else if (*command == tj::CommandUDP) {
    // Every association is a NAT entry of its own, even from one client.
    sing::SessionMetadata md{"", c->RemoteAddr(), {}};
    auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
    auto pc = tj::NewPacketConn(c, true);
    Error err = co_await s->handler->NewPacketConnection(ctx, std::move(pc), std::move(md));
    if (err) s->handler->NewError(nullptr, err);
  } else {
    co_await s->handler->HandleSocket(*addr, c, std::move(additions));
  }
  if (inMux) c->Close();
}

}  // namespace

asio::awaitable<void> HandleConn(ServerPtr s, net::ConnPtr raw) {
  net::ConnPtr c = s->ss ? s->ss->StreamConn(raw) : raw;
  std::array<uint8_t, tj::kKeyLength + 2> key{};
  if (auto awaited = co_await net::ReadFull(*c, key)) {
    c->Close();
    co_return;
  }
  auto user = s->keys.find(std::string_view(reinterpret_cast<const char*>(key.data()), tj::kKeyLength));
  if (user == s->keys.end()) {
    LogRefusedLogin("Trojan", InNameOf(s->handler->Config().Additions), raw->RemoteAddr(), "unknown password");
    c->Close();
    co_return;
  }
  ai::Additions additions{ai::WithInUser(user->second)};
  co_await handleConn(s, raw, c, false, std::move(additions));
  c->Close();
}

Result<ServerPtr> NewServer(const config::TrojanServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto s = std::make_shared<Server>();
  s->cfg = cfg;
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kTrojan,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-TROJAN")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  s->handler = std::move(*h);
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
  if (!modes.Certificate && !modes.Reality && !modes.ShadowTLS && !modes.ResTLS && !modes.JLS &&
      !cfg.TrojanSSOption.Enabled && !cfg.AllowInsecure) {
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
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) return layer.error();
  auto p = fronts::Sockets("trojan", cfg, tunnel,
                           [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); });
  if (*layer) p.wrap = std::move(*layer);
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::trojan
