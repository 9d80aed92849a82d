#include "core/dns/dot.h"

#include "core/component/resolver/resolver.h"

#include "core/component/ca/ca.h"
#include "core/component/tls/conn.h"
#include "core/common/runtime/runtime.h"

namespace veltrane::dns {

dnsOverTLS::dnsOverTLS(std::string addr, resolver::ResolverPtr r, const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      skipCertVerify_(ParamTrue(params, "skip-cert-verify")),
      disableReuse_(ParamTrue(params, "disable-reuse")) {
  SplitAddr(addr, host_, port_);
  if (auto it = params.find("name-cert-verify"); it != params.end()) nameCertVerify_ = it->second;
}

dnsOverTLS::~dnsOverTLS() { Close(); }

std::shared_ptr<dnsOverTLS> newDoTClient(std::string addr, resolver::ResolverPtr r,
                                         const std::map<std::string, std::string>& params,
                                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<dnsOverTLS>(std::move(addr), std::move(r), params, std::move(proxyAdapter),
                                      std::move(proxyName));
}

std::string dnsOverTLS::Address() const { return "tls://" + netip::JoinHostPort(host_, port_); }

int64_t dnsOverTLS::idleCount() const {
  std::lock_guard lk(access_);
  return connections_.Len();
}

void dnsOverTLS::ResetConnection() {
  if (disableReuse_) return;
  std::vector<net::ConnPtr> gone;
  {
    std::lock_guard lk(access_);
    while (connections_.Len() > 0) gone.push_back(connections_.PopFront());
  }
  for (auto& c : gone) c->Close();
}

Error dnsOverTLS::Close() {
  ResetConnection();
  return {};
}

void dnsOverTLS::putIdle(net::ConnPtr c) {
  net::ConnPtr evicted;
  {
    std::lock_guard lk(access_);
    if (connections_.Len() >= kMaxIdleTLSConns) evicted = connections_.PopFront();
    connections_.PushBack(std::move(c));
  }
  if (evicted) evicted->Close();
}

asio::awaitable<Result<net::ConnPtr>> dnsOverTLS::dialTLS(Context::Ptr ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", netip::JoinHostPort(host_, port_));
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = host_;
  cfg->InsecureSkipVerify = skipCertVerify_;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.NameCertVerify = nameCertVerify_;
  auto full = ca::GetTLSConfig(std::move(opt));
  if (!full) {
    (*raw)->Close();
    co_return full.error();
  }
  auto conn = co_await tls::DialContext(ctx, *raw, *full);
  if (!conn) {
    (*raw)->Close();
    co_return conn.error();
  }
  co_return net::ConnPtr(*conn);
}

asio::awaitable<void> dnsOverTLS::exchangeTask(std::shared_ptr<dnsOverTLS> self, Context::Ptr ctx,
                                               std::vector<uint8_t> query, uint16_t id, size_t udpSize,
                                               Slot<Result<dnsmsg::Msg>>::Ptr slot) {
  for (;;) {
    if (ctx->Done()) {
      slot->Put(ctx->Err());
      co_return;
    }
    net::ConnPtr conn;
    if (!self->disableReuse_) {
      std::lock_guard lk(self->access_);
      if (self->connections_.Len() > 0) conn = self->connections_.PopBack();
    }
    const bool pooled = conn != nullptr;
    if (!conn) {
      auto dialed = co_await self->dialTLS(ctx);
      if (!dialed) {
        slot->Put(dialed.error());
        co_return;
      }
      conn = *dialed;
    }
    // Not tied to the caller's context: a late reply still returns the
    // connection to the pool.
    asio::any_io_executor where = conn->GetExecutor();
    auto op = exchangeOnConn(*conn, query, id, udpSize, false);
    auto reply = co_await runOn(where, std::move(op));
    if (reply) {
      if (self->disableReuse_) {
        conn->Close();
      } else {
        self->putIdle(conn);
      }
      slot->Put(std::move(reply));
      co_return;
    }
    conn->Close();
    // A pooled connection may have been closed by the server meanwhile.
    if (pooled) continue;
    slot->Put(std::move(reply));
    co_return;
  }
}

asio::awaitable<Result<dnsmsg::Msg>> dnsOverTLS::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  auto packed = dnsmsg::Pack(m);
  if (!packed) co_return packed.error();
  auto slot = Slot<Result<dnsmsg::Msg>>::Make();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, exchangeTask(shared_from_this(), ctx, std::move(*packed), m.Id, replyBufferSize(m), slot),
                 "dot exchange");
  const bool ok = co_await slot->Wait(ctx);
  if (!ok) co_return ctx->Err();
  co_return std::move(*slot->Take());
}

}  // namespace veltrane::dns
