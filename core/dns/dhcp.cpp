#include "core/dns/dhcp.h"

#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"
#include "core/dns/util.h"
#include "core/dns/wait.h"

namespace veltrane::dns {

using namespace std::chrono_literals;

std::shared_ptr<dhcpClient> newDHCPClient(std::string ifaceName) {
  return std::make_shared<dhcpClient>(std::move(ifaceName));
}

std::string dhcpClient::Address() const {
  std::vector<dnsClientPtr> list;
  {
    std::lock_guard lk(lock_);
    if (clients_) list = *clients_;
  }
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i]->Address();
  }
  return out;
}

void dhcpClient::ResetConnection() {
  std::vector<dnsClientPtr> list;
  {
    std::lock_guard lk(lock_);
    if (clients_) list = *clients_;
  }
  for (const auto& c : list) c->ResetConnection();
}

asio::awaitable<Result<dnsmsg::Msg>> dhcpClient::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  auto clients = co_await resolveServers(ctx);
  if (!clients) co_return clients.error();
  auto r = co_await batchExchange(std::move(ctx), std::move(*clients), m);
  if (!r) co_return r.error();
  co_return std::move(r->msg);
}

Result<bool> dhcpClient::invalidate() {
  auto now = Clock::now();
  // The interface is looked at no more than every 20 s.
  if (now < ifaceInvalidate_) return false;
  ifaceInvalidate_ = now + 20s;
  auto ifc = iface::ResolveInterface(ifaceName_);
  if (!ifc) return ifc.error();
  auto addr = (*ifc)->PickIPv4Addr(netip::IPAddr());
  if (!addr) return addr.error();
  if (now < dnsInvalidate_ && *addr == ifaceAddr_) return false;
  dnsInvalidate_ = now + 3600s;
  ifaceAddr_ = *addr;
  return done_ == nullptr;
}

asio::awaitable<void> dhcpClient::refresh(std::shared_ptr<dhcpClient> self, std::shared_ptr<runtime::AsyncEvent> done) {
  // Not the caller's context: the refresh serves every later query.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  auto servers = co_await dhcp::ResolveDNSFromDHCP(ctx, self->ifaceName_);
  cancel();
  std::optional<std::vector<dnsClientPtr>> clients;
  Error err;
  if (servers) {
    std::vector<NameServer> list;
    for (const auto& ip : *servers) {
      NameServer ns;
      ns.Addr = netip::JoinHostPort(ip.String(), "53");
      ns.ProxyName = self->ifaceName_;
      list.push_back(std::move(ns));
    }
    clients = transform(list, nullptr);
  } else {
    err = servers.error();
  }
  {
    std::lock_guard lk(self->lock_);
    self->done_.reset();
    self->clients_ = std::move(clients);
    self->err_ = err;
  }
  done->Set();
}

asio::awaitable<Result<std::vector<dnsClientPtr>>> dhcpClient::resolveServers(Context::Ptr ctx) {
  ctx = OrBackground(std::move(ctx));
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<runtime::AsyncEvent> started;
  {
    std::lock_guard lk(lock_);
    auto due = invalidate();
    if (!due) {
      err_ = due.error();
    } else if (*due) {
      done_ = std::make_shared<runtime::AsyncEvent>();
      started = done_;
    }
  }
  // Outside the lock: the task may run at once and take it.
  if (started) runtime::Spawn(ex, refresh(shared_from_this(), started), "dhcp dns refresh");
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> done;
    {
      std::lock_guard lk(lock_);
      if (clients_) co_return *clients_;
      if (err_) co_return err_;
      done = done_;
    }
    if (!done) {
      co_await ctx->Wait();
      co_return ctx->Err();
    }
    const bool ok = co_await AwaitEvent(done, ctx);
    if (!ok) co_return ctx->Err();
  }
}

}  // namespace veltrane::dns
