#include "core/listener/anytls/anytls.h"

#include "core/listener/base/security.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/listener/fronts/fronts.h"
#include "core/listener/sing/sing.h"
#include "core/transport/anytls/client.h"
#include "core/transport/anytls/padding.h"
#include "core/transport/anytls/session.h"
#include "core/transport/socks5/socks5.h"

#include <string>
#include <vector>

namespace veltrane::listener::anytls {

namespace ai = adapter::inbound;
namespace at = transport::anytls;
namespace s5 = transport::socks5;

struct Server {
  config::AnyTLSServer cfg;
  sing::ListenerHandlerPtr handler;
  // One digest per distinct password, with the user name of the last user
  // that has it.
  std::vector<at::Sha256> digests;
  std::vector<std::string> names;
  at::PaddingHolderPtr padding;
  SocketsWrap layer;  // the camouflage layer; null without one
};

namespace {

// The stream's remote address is the client connection's.
asio::awaitable<void> serveStream(ServerPtr s, std::string user, at::session::StreamPtr st) {
  auto addr = co_await s5::ReadAddr0(*st);
  if (!addr) {
    st->Close();
    co_return;
  }
  auto ec = co_await st->HandshakeSuccess();
  if (ec) {
    st->Close();
    co_return;
  }
  ai::Additions additions{ai::WithInUser(std::move(user))};
  co_await s->handler->HandleSocket(*addr, st, std::move(additions));
  st->Close();
}

}  // namespace

asio::awaitable<void> HandleConn(ServerPtr s, net::ConnPtr c) {
  auto found = co_await at::ReadAuthRecord(*c, s->digests);
  if (!found) {
    // A record read whole that names no user, not a client that left.
    if (found.error().Message() == "anytls: unknown user")
      LogRefusedLogin("AnyTLS", InNameOf(s->handler->Config().Additions), c->RemoteAddr(), "unknown password");
    c->Close();
    co_return;
  }
  EndHandshake(*c);
  std::string user = s->names[*found];
  auto session = at::session::Session::NewServer(c, s->padding, [s, user](at::session::StreamPtr st) {
    return serveStream(s, user, std::move(st));
  });
  co_await session->Run();
  session->Close();
}

Result<ServerPtr> NewServer(const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  auto block = NewServerTLS(cfg, true);
  if (!block) return block.error();
  SecurityModes modes{.Certificate = block->HaveCertificate,
                      .ShadowTLS = cfg.ShadowTLS.Enable,
                      .ResTLS = cfg.ResTLS.Enable,
                      .JLS = cfg.JLSConfig.Enable};
  if (auto err = CheckSecurityModes(modes)) return err;
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) return layer.error();
  auto s = std::make_shared<Server>();
  s->cfg = cfg;
  s->layer = std::move(*layer);
  for (const auto& [name, password] : cfg.Users) {
    auto d = at::PasswordSha256(password);
    bool merged = false;
    for (size_t i = 0; i < s->digests.size(); i++) {
      if (s->digests[i] == d) {
        s->names[i] = name;  // two users with one password: the later name stays
        merged = true;
      }
    }
    if (!merged) {
      s->digests.push_back(d);
      s->names.push_back(name);
    }
  }
  s->padding = std::make_shared<at::PaddingHolder>();
  const std::string_view scheme = cfg.PaddingScheme.empty() ? at::kDefaultPaddingScheme : cfg.PaddingScheme;
  if (!at::UpdatePaddingScheme({reinterpret_cast<const uint8_t*>(scheme.data()), scheme.size()}, *s->padding)) {
    return Error::New("incorrect padding scheme format");
  }
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kAnyTLS,
                                       .Additions = additions.empty() ? DefaultAdditions("DEFAULT-ANYTLS")
                                                                      : std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = {}});
  if (!h) return h.error();
  s->handler = std::move(*h);
  if (!modes.Certificate && !s->layer && !cfg.AllowInsecure) {
    return Error::New("disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config");
  }
  return ServerPtr(std::move(s));
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto s = NewServer(cfg, tunnel, std::move(additions));
  if (!s) return s.error();
  ServerPtr server = *s;
  ProtocolSockets p;
  p.name = "anytls";
  p.stream = [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); };
  if (server->layer) {
    p.wrap = server->layer;
  } else {
    p.wrap = [rec = fronts::TLSRecord(cfg, {}, {}), tunnel](std::vector<net::ListenerPtr>& sockets) {
      return WrapTLS(sockets, rec, tunnel);
    };
  }
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::anytls
