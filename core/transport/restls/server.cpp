#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/internal.h"
#include "core/transport/restls/restls.h"
#include "core/transport/restls/wire.h"
#include "core/transport/shadowtls/record.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::restls {
namespace {

const Error& ErrRelayed() {
  static const Error e = Error::New("restls: connection relayed to the real site");
  return e;
}

asio::awaitable<Error> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto r = co_await c.Write(b);
  co_return Error(r.ec);
}

// The real site's side of the handshake relay: its records go to the
// client until the relay stops it; it learns the server random.
struct SiteSide {
  std::optional<std::array<uint8_t, 32>> serverRandom;
  Error err;
  bool stopping = false;  // we closed the site
  bool cut = false;       // the site ended first and cut the client's read short
  runtime::AsyncEvent done;
};

asio::awaitable<void> CopySite(std::shared_ptr<SiteSide> side, net::ConnPtr site, net::ConnPtr client) {
  for (;;) {
    auto rec = co_await shadowtls::readFrame(*site);
    if (!rec) {
      side->err = rec.error();
      break;
    }
    if (!side->serverRandom) side->serverRandom = wire::ServerRandom(*rec);
    if (Error err = co_await WriteAll(*client, *rec)) {
      side->err = err;
      break;
    }
  }
  // The site ended first: the client's pending read ends too.
  if (!side->stopping) {
    side->cut = true;
    client->SetReadDeadline(net::Clock::now());
  }
  side->done.Set();
}

// Outside the coroutines: g++ 12 frees a conditional's temporary in one wrongly.
Error SiteClosed(const SiteSide& side) {
  return Error::Wrap("restls: the real site closed", side.err ? side.err : Error(NetErrc::eof));
}

asio::awaitable<Error> Fallback(Context::Ptr ctx, net::ConnPtr client, const wire::Bytes& first, const ServerConfig& cfg) {
  auto site = co_await cfg.Dial(ctx, cfg.ServerName);
  if (!site) co_return Error::Wrap("restls: dial the real site", site.error());
  // The real site's session from here: no handshake deadline of ours.
  client->SetDeadline(net::kNoDeadline);
  auto held = buf::Buffer::NewSize(first.size());
  held.Write(first);
  Error err = co_await net::RelayContext(std::move(ctx), net::NewCachedConn(client, std::move(held)),
                                         jls::newRateLimitedConn(*site, cfg.RateLimit));
  if (err) co_return err;
  co_return ErrRelayed();
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> RunServer(Context::Ptr ctx, net::ConnPtr client,
                                                std::shared_ptr<const ServerConfig> cfg) {
  if (!client || !cfg || !cfg->Dial) co_return Error::New("restls: nil connection or server config");
  auto script = ParseScript(cfg->Script);
  if (!script) co_return script.error();
  auto first = co_await shadowtls::readFrame(*client);
  if (!first) co_return Error::Wrap("restls: read client hello", first.error());
  const wire::Key key = wire::PasswordKey(cfg->Password);
  if (!wire::HelloAuthenticated(key, *first)) {
    log::Debugln("[Restls] client hello not authenticated, relaying to {}", cfg->ServerName);
    co_return co_await Fallback(std::move(ctx), client, *first, *cfg);
  }
  const auto clientRandom = wire::HelloRandom(std::span<const uint8_t>(*first).subspan(wire::kRecordHeader));
  auto dialed = co_await cfg->Dial(ctx, cfg->ServerName);
  if (!dialed) co_return Error::Wrap("restls: dial the real site", dialed.error());
  net::ConnPtr site = *dialed;
  if (Error err = co_await WriteAll(*site, *first)) {
    site->Close();
    co_return Error::Wrap("restls: write client hello", err);
  }
  auto side = std::make_shared<SiteSide>();
  asio::co_spawn(co_await asio::this_coro::executor, CopySite(side, site, client), asio::detached);
  // The site's copy must have stopped, between records, before our first
  // record goes out or the relay fails.
  auto stop = [&]() -> asio::awaitable<void> {
    side->stopping = true;
    site->Close();
    co_await side->done.Wait();
  };
  std::optional<Keys> keys;
  for (;;) {
    auto rec = co_await shadowtls::readFrame(*client);
    if (side->done.IsSet()) {
      // The site ended the connection: so does the client's.
      co_return SiteClosed(*side);
    }
    if (!rec) {
      co_await stop();
      co_return Error::Wrap("restls: read client record", rec.error());
    }
    if ((*rec)[0] == wire::kApplicationData && side->serverRandom) {
      if (!keys) keys = wire::DeriveKeys(key, *clientRandom, *side->serverRandom);
      if (auto o = wire::Open(keys->c2s, 0, *rec)) {
        co_await stop();
        // The site closed just before: the client's stream is cut, as it
        // would be without us.
        if (side->cut) co_return SiteClosed(*side);
        log::Debugln("[Restls] client authenticated");
        Restls::Role role;
        role.client = false;
        role.keys = *keys;
        role.script = std::move(*script);
        role.minRecordLen = cfg->MinRecordLen;
        auto conn = std::make_shared<Restls>(client, std::move(role));
        if (auto ec = co_await conn->Accept(std::move(*rec), o->offset, o->length, o->cmd == wire::kAnswer ? o->arg : 0))
          co_return Error::Wrap("restls: write answers", Error(ec));
        co_return net::ConnPtr(conn);
      }
    }
    if (Error err = co_await WriteAll(*site, *rec)) {
      co_await stop();
      co_return Error::Wrap("restls: write client record", err);
    }
  }
}

}  // namespace veltrane::transport::restls
