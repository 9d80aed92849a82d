#include "core/transport/tuic/pool.h"

#include "core/common/net/adapters.h"

namespace veltrane::transport::tuic {

std::shared_ptr<PoolClient> PoolClient::New(std::optional<v4::ClientOption> v4, v5::ClientOption v5,
                                            common::DialFunc dial) {
  NewClientFunc f;
  if (v4) {
    f = [opt = *v4, dial](bool udp) -> common::ClientPtr { return v4::Client::New(opt, udp, dial); };
  } else {
    f = [opt = std::move(v5), dial](bool udp) -> common::ClientPtr { return v5::Client::New(opt, udp, dial); };
  }
  return New(std::move(f));
}

std::shared_ptr<PoolClient> PoolClient::New(NewClientFunc newClient, std::function<Clock::time_point()> now) {
  if (!now) now = [] { return Clock::now(); };
  return std::shared_ptr<PoolClient>(new PoolClient(std::move(newClient), std::move(now)));
}

common::ClientPtr PoolClient::getClient(bool udp) {
  common::ClientPtr chosen;
  {
    Kind& k = kind(udp);
    std::lock_guard lk(k.mu);
    std::list<Entry>::iterator best = k.clients.end();
    for (auto it = k.clients.begin(); it != k.clients.end();) {
      if (!it->client) {
        it = k.clients.erase(it);
        continue;
      }
      // Among equals the one nearest the front, the newest, stays chosen.
      if (best == k.clients.end() || it->client->OpenStreams() < best->client->OpenStreams()) best = it;
      ++it;
    }
    const auto now = now_();
    for (auto it = k.clients.begin(); it != k.clients.end();) {
      if (it != best && it->client->OpenStreams() == 0 && now - it->lastVisited > kIdle) {
        it->client->Close();
        it = k.clients.erase(it);
        continue;
      }
      ++it;
    }
    if (best != k.clients.end()) {
      best->lastVisited = now;
      chosen = best->client;
    }
  }
  if (!chosen) chosen = newClient(udp);
  return chosen;
}

common::ClientPtr PoolClient::newClient(bool udp) {
  Kind& k = kind(udp);
  std::lock_guard lk(k.mu);
  auto c = newClient_(udp);
  k.clients.push_front({c, now_()});
  return c;
}

std::vector<common::ClientPtr> PoolClient::Clients(bool udp) {
  Kind& k = kind(udp);
  std::lock_guard lk(k.mu);
  std::vector<common::ClientPtr> out;
  for (const auto& e : k.clients) out.push_back(e.client);
  return out;
}

asio::awaitable<Result<net::ConnPtr>> PoolClient::DialContext(Context::Ptr ctx, socks5::AddrView dest) {
  auto c = co_await getClient(false)->DialContext(ctx, dest);
  // Once only: a fresh client that is full as well answers for good.
  if (!c && c.error().Is(ErrTooManyOpenStreams)) c = co_await newClient(false)->DialContext(ctx, dest);
  if (!c) co_return c.error();
  co_return net::NewRefConn(*c, shared_from_this());
}

asio::awaitable<Result<net::PacketConnPtr>> PoolClient::ListenPacket(Context::Ptr ctx) {
  auto c = co_await getClient(true)->ListenPacket(ctx);
  if (!c && c.error().Is(ErrTooManyOpenStreams)) c = co_await newClient(true)->ListenPacket(ctx);
  if (!c) co_return c.error();
  co_return net::NewRefPacketConn(*c, shared_from_this());
}

}  // namespace veltrane::transport::tuic
