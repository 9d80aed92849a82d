#include "core/dns/server/handler.h"

#include "core/dns/util.h"
#include "core/log/log.h"

#include <chrono>

namespace veltrane::dns::server {

namespace dm = dnsmsg;

namespace {

constexpr uint32_t kHostsTTL = 10;

dm::RR Record(const std::string& owner, uint16_t type, uint32_t ttl, dm::RData data) {
  dm::RR rr;
  rr.Name = owner;
  rr.Type = type;
  rr.Class = dm::ClassINET;
  rr.Ttl = ttl;
  rr.Data = std::move(data);
  return rr;
}

void MarkAnswered(dm::Msg& m, const dm::Msg& request) {
  m.SetRcode(request, dm::RcodeSuccess);
  m.Authoritative = true;
  m.RecursionAvailable = true;
}

class hostsHandler final : public handler {
 public:
  hostsHandler(handlerPtr next, ResolverEnhancerPtr e) : next_(std::move(next)), e_(std::move(e)) {}

  asio::awaitable<Result<dm::Msg>> Handle(std::shared_ptr<context::DNSContext> ctx, const dm::Msg& r) override {
    const dm::Question& q = r.Question.front();
    if (!isIPRequest(q)) co_return co_await next_->Handle(std::move(ctx), r);
    const std::string host = trimDomain(q.Name);
    const bool addrQuery = q.Type == dm::TypeA || q.Type == dm::TypeAAAA;
    resolver::hosts::HostsPtr table = resolver::GlobalHosts.Load();
    std::optional<resolver::hosts::HostValue> value;
    std::optional<resolver::hosts::HostValue> alias;
    if (table) {
      value = table->Search(host, !addrQuery);
      if (value && value->IsDomain && addrQuery) {
        alias = std::move(value);
        value.reset();
      } else if (!value && addrQuery) {
        // An alias whose target has no entry of its own.
        alias = table->Search(host, true);
        if (alias && !alias->IsDomain) alias.reset();
      }
    }
    if (value) {
      dm::Msg m = r.Copy();
      const auto expire = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
      if (q.Type == dm::TypeCNAME) {
        m.Answer.insert(m.Answer.begin(),
                        Record(q.Name, dm::TypeCNAME, kHostsTTL, dm::NameData{dm::Fqdn(value->Domain)}));
      } else {
        const bool want4 = q.Type == dm::TypeA;
        for (const auto& ip : value->IPs) {
          if (ip.Is4() != want4) continue;
          m.Answer.push_back(Record(q.Name, q.Type, kHostsTTL, dm::AddrData{ip}));
          if (HostMapping* mapping = e_->mapping()) mapping->SetWithExpire(ip, host, expire);
        }
      }
      ctx->SetType(std::string(context::DNSTypeHost));
      MarkAnswered(m, r);
      co_return m;
    }
    if (alias) {
      dm::Msg aliased = r.Copy();
      aliased.Question.front().Name = dm::Fqdn(alias->Domain);
      auto res = co_await next_->Handle(ctx, aliased);
      if (!res.ok()) co_return res;
      res->Id = r.Id;
      res->Question = r.Question;
      res->Answer.insert(res->Answer.begin(),
                         Record(q.Name, dm::TypeCNAME, kHostsTTL, dm::NameData{dm::Fqdn(alias->Domain)}));
      co_return res;
    }
    co_return co_await next_->Handle(std::move(ctx), r);
  }

 private:
  handlerPtr next_;
  ResolverEnhancerPtr e_;
};

class fakeIPHandler final : public handler {
 public:
  fakeIPHandler(handlerPtr next, ResolverEnhancerPtr e) : next_(std::move(next)), e_(std::move(e)) {}

  asio::awaitable<Result<dm::Msg>> Handle(std::shared_ptr<context::DNSContext> ctx, const dm::Msg& r) override {
    const dm::Question& q = r.Question.front();
    const std::string host = trimDomain(q.Name);
    if (e_->fakeIPSkipper() && e_->fakeIPSkipper()->ShouldSkipped(host)) {
      co_return co_await next_->Handle(std::move(ctx), r);
    }
    dm::RR rr;
    switch (q.Type) {
      case dm::TypeA:
        if (!e_->fakeIPPool()) co_return handleMsgWithEmptyAnswer(r);
        rr = Record(q.Name, dm::TypeA, 0, dm::AddrData{e_->fakeIPPool()->Lookup(host)});
        break;
      case dm::TypeAAAA:
        if (!e_->fakeIPPool6()) co_return handleMsgWithEmptyAnswer(r);
        rr = Record(q.Name, dm::TypeAAAA, 0, dm::AddrData{e_->fakeIPPool6()->Lookup(host)});
        break;
      case dm::TypeSVCB:
      case dm::TypeHTTPS:
        co_return handleMsgWithEmptyAnswer(r);
      default:
        co_return co_await next_->Handle(std::move(ctx), r);
    }
    dm::Msg m = r.Copy();
    m.Answer = {std::move(rr)};
    ctx->SetType(std::string(context::DNSTypeFakeIP));
    setMsgTTL(m, e_->fakeIPTTL());
    MarkAnswered(m, r);
    co_return m;
  }

 private:
  handlerPtr next_;
  ResolverEnhancerPtr e_;
};

class mappingHandler final : public handler {
 public:
  mappingHandler(handlerPtr next, ResolverEnhancerPtr e) : next_(std::move(next)), e_(std::move(e)) {}

  asio::awaitable<Result<dm::Msg>> Handle(std::shared_ptr<context::DNSContext> ctx, const dm::Msg& r) override {
    const dm::Question& q = r.Question.front();
    if (!isIPRequest(q)) co_return co_await next_->Handle(std::move(ctx), r);
    auto res = co_await next_->Handle(std::move(ctx), r);
    if (!res.ok()) co_return res;
    HostMapping* mapping = e_->mapping();
    if (mapping == nullptr) co_return res;
    const std::string host = trimDomain(q.Name);
    const auto now = std::chrono::system_clock::now();
    HitTrace& trace = ThreadHitTrace();
    const bool traced = trace.For(&r);
    for (const auto& rr : res->Answer) {
      if (rr.Type != dm::TypeA && rr.Type != dm::TypeAAAA) continue;
      const auto* a = rr.As<dm::AddrData>();
      if (a == nullptr) continue;
      const netip::IPAddr ip = a->Addr.Unmap();
      if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
      const uint32_t ttl = rr.Ttl == 0 ? 1 : rr.Ttl;
      CacheStamp stamp;
      mapping->SetWithExpire(ip, host, now + std::chrono::seconds(ttl), traced ? &stamp : nullptr);
      if (traced) trace.AddMapping(mapping, host, {stamp, ip, ttl});
    }
    co_return res;
  }

 private:
  handlerPtr next_;
  ResolverEnhancerPtr e_;
};

class resolverHandler final : public handler {
 public:
  resolverHandler(resolver::ResolverPtr r, ResolverEnhancerPtr e) : r_(std::move(r)), e_(std::move(e)) {}

  asio::awaitable<Result<dm::Msg>> Handle(std::shared_ptr<context::DNSContext> ctx, const dm::Msg& r) override {
    ctx->SetType(std::string(context::DNSTypeRaw));
    const dm::Question& q = r.Question.front();
    if (q.Type == dm::TypeAAAA && e_ && !e_->ipv6()) co_return handleMsgWithEmptyAnswer(r);
    auto res = co_await r_->ExchangeContext(ctx->Ctx(), r);
    if (!res.ok()) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", q.String(), res.error().Message());
      co_return res;
    }
    res->SetRcode(r, res->Rcode);
    res->Authoritative = true;
    co_return res;
  }

 private:
  resolver::ResolverPtr r_;
  ResolverEnhancerPtr e_;
};

}  // namespace

handlerPtr compose(const std::vector<middleware>& middlewares, handlerPtr inner) {
  handlerPtr h = std::move(inner);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

middleware withHosts(ResolverEnhancerPtr enhancer) {
  return [enhancer](handlerPtr next) -> handlerPtr {
    return std::make_shared<hostsHandler>(std::move(next), enhancer);
  };
}

middleware withFakeIP(ResolverEnhancerPtr enhancer) {
  return [enhancer](handlerPtr next) -> handlerPtr {
    return std::make_shared<fakeIPHandler>(std::move(next), enhancer);
  };
}

middleware withMapping(ResolverEnhancerPtr enhancer) {
  return [enhancer](handlerPtr next) -> handlerPtr {
    return std::make_shared<mappingHandler>(std::move(next), enhancer);
  };
}

handlerPtr withResolver(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  return std::make_shared<resolverHandler>(std::move(r), std::move(enhancer));
}

handlerPtr newHandler(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  std::vector<middleware> mws;
  if (enhancer->useHosts()) mws.push_back(withHosts(enhancer));
  if (enhancer->mode() == constant::DNSMode::kFakeIP) mws.push_back(withFakeIP(enhancer));
  if (enhancer->mode() != constant::DNSMode::kNormal) mws.push_back(withMapping(enhancer));
  return compose(mws, withResolver(std::move(r), enhancer));
}

}  // namespace veltrane::dns::server
