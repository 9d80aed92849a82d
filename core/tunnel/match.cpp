#include "core/tunnel/match.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using constant::MetadataPtr;

constexpr auto kDNSTimeout = 5s;

// What a connection's helper functions remember.
struct LazyState {
  bool resolved = false;
  bool processPending = true;
  // The task's own executor: the lookup coroutine runs there while a pool
  // thread waits for it, so it never needs a pool thread itself.
  asio::any_io_executor worker;
};

struct LookupResult {
  netip::IPAddr ip;
  Error err;
};

asio::awaitable<LookupResult> LookupOnce(std::string host) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDNSTimeout);
  resolver::ResolverPtr r0 = resolver::GlobalResolver.Load();
  auto r = co_await resolver::ResolveIPWithResolver(ctx, std::move(host), std::move(r0));
  cancel();
  if (!r) co_return LookupResult{{}, r.error()};
  co_return LookupResult{*r, {}};
}

bool OnBlockingPool() { return BlockingPool().get_executor().running_in_this_thread(); }

void ResolveNow(LazyState& st, Metadata& m) {
  if (st.resolved || m.Host.empty() || m.DstIP.IsValid()) return;
  st.resolved = true;
  // Waiting here on a worker would stall it, or deadlock it when the lookup
  // needs that worker; resolveMetadata never walks such a record there.
  if (!OnBlockingPool()) return;
  LookupResult r = asio::co_spawn(st.worker, LookupOnce(m.Host), asio::use_future).get();
  if (r.err) {
    log::Debugln("[DNS] resolve {} error: {}", m.Host, r.err);
    return;
  }
  m.DstIP = r.ip;
  log::Debugln("[DNS] {} --> {}", m.Host, m.DstIP.String());
}

std::string_view BaseName(std::string_view path) {
  size_t at = path.find_last_of('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

void FindProcessNow(LazyState& st, Metadata& m) {
  if (!st.processPending) return;
  st.processPending = false;
  auto lookup = GetProcessLookup();
  Result<ProcessInfo> info = lookup->FindProcessName
                                 ? lookup->FindProcessName(String(m.NetWork), m.SrcIP, m.SrcPort)
                                 : Result<ProcessInfo>(Error::New("not support on this platform"));
  if (!info) {
    log::Debugln("[Process] find process error for {}: {}", m.String(), info.error());
    return;
  }
  m.Process = std::string(BaseName(info->path));
  m.ProcessPath = info->path;
  m.Uid = info->uid;
  if (lookup->FindPackageName) {
    auto pkg = lookup->FindPackageName(m);
    if (pkg.ok() && !pkg->empty()) m.Process = *pkg;
  }
}

// Whether name leads, through the members its groups select now, to a
// pass-rule adapter.
bool PassRule(const Tables& tables, const Metadata& m, std::string_view name) {
  constant::ProxyPtr p = tables.Proxy(std::string(name));
  for (; p; p = p->Unwrap(m, false)) {
    if (p->Type() == constant::AdapterType::kPassRule) return true;
  }
  return false;
}

// The part of resolveMetadata after the helper is built; it runs where the
// helper's lookups may block when they are needed.
asio::awaitable<Resolution> Decide(MetadataPtr m, constant::RuleMatchHelper helper, std::shared_ptr<LazyState> st,
                                   TablesPtr tables, FindProcessMode fpm, TunnelMode mode) {
  if (fpm == FindProcessMode::kAlways) {
    FindProcessNow(*st, *m);
    helper.FindProcess = nullptr;
  } else if (fpm == FindProcessMode::kOff) {
    helper.FindProcess = nullptr;
  }
  switch (mode) {
    case TunnelMode::kGlobal:
      co_return Resolution{tables->Proxy("GLOBAL"), nullptr};
    case TunnelMode::kDirect:
      co_return Resolution{tables->Proxy("DIRECT"), nullptr};
    default:
      co_return co_await match(m, std::move(helper), tables);
  }
}

}  // namespace

boost::asio::thread_pool& BlockingPool() {
  // Threads mostly wait on lookups; never destroyed, since tasks may still
  // use it while the process exits.
  static auto* pool = new boost::asio::thread_pool(std::max<size_t>(16, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void fixMetadata(Metadata& m) {
  if (m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = netip::IPAddr::Parse(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

bool needLookupIP(const Metadata& m) {
  auto enhancer = resolver::GlobalEnhancer.Load();
  return enhancer && enhancer->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

Error preHandleMetadata(Metadata& m) {
  auto hosts = resolver::GlobalHosts.Load();
  if (needLookupIP(m)) {
    auto enhancer = resolver::GlobalEnhancer.Load();
    auto [host, found] = enhancer->FindHostByIP(m.DstIP);
    if (found) {
      m.Host = std::move(host);
      m.DNSMode = constant::DNSMode::kRedirHost;
      if (enhancer->IsFakeIP(m.DstIP)) {
        m.DstIP = {};
        m.DNSMode = constant::DNSMode::kFakeIP;
      } else if (hosts) {
        if (auto node = hosts->Search(m.Host, false)) {
          if (node->IsDomain) {
            m.Host = node->Domain;
          } else if (auto ip = node->RandIP(); ip.ok()) {
            m.DstIP = *ip;
          }
        }
      }
    } else if (enhancer->IsFakeIP(m.DstIP)) {
      return Error::Format("fake DNS record {} missing", m.DstIP.String());
    }
  } else if (hosts && !m.Host.empty()) {
    if (auto node = hosts->Search(m.Host, true); node && node->IsDomain) m.Host = node->Domain;
  }
  return {};
}

const RuleList& getRules(const Tables& tables, const Metadata& m) {
  if (auto it = tables.subRules->find(m.SpecialRules); it != tables.subRules->end()) {
    log::Debugln("[Rule] use {} rules", m.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return *tables.rules;
}

asio::awaitable<Resolution> match(MetadataPtr m, constant::RuleMatchHelper helper, TablesPtr tables) {
  std::vector<std::string> visited;
  const RuleList* rules = &getRules(*tables, *m);
  size_t i = 0;
  while (i < rules->size()) {
    const constant::RulePtr& rule = (*rules)[i++];
    constant::RuleMatch rm = rule->Match(*m, helper);
    if (!rm.Matched) continue;
    constant::ProxyPtr target = tables->Proxy(rm.Adapter);
    if (!target) continue;

    bool pass = false;
    constant::ProxyPtr rematch;
    for (constant::ProxyPtr p = target; p; p = p->Unwrap(*m, false)) {
      if (p->Type() == constant::AdapterType::kPass) {
        log::Debugln("{} match Pass rule", p->Name());
        pass = true;
        break;
      }
      if (p->Type() == constant::AdapterType::kRematch) {
        log::Debugln("{} match Rematch rule", p->Name());
        rematch = p;
        break;
      }
    }
    if (pass) continue;

    if (rematch) {
      const std::string name = rematch->Name();
      if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
        log::Warnln("[Rule] rematch cycle detected on {}", name);
        co_return Resolution{rematch, rule};
      }
      visited.push_back(name);
      Context::Ptr bg = Context::Background();
      auto conn = co_await rematch->DialContext(std::move(bg), m);
      if (!conn) {
        log::Warnln("[Rule] rematch proxy {} failed to update metadata: {}", name, conn.error());
        co_return Resolution{rematch, rule};
      }
      (*conn)->Close();
      log::Debugln("[Rule] rematch proxy {} update metadata to rematch-name={} sub-rule={}", name,
                   textfmt::Quote(m->RematchName), textfmt::Quote(m->SpecialRules));
      rules = &getRules(*tables, *m);
      i = 0;
      continue;
    }

    if (m->NetWork == constant::NetWork::kUDP && !target->SupportUDP()) {
      log::Debugln("{} UDP is not supported", target->Name());
      continue;
    }
    co_return Resolution{target, rule};
  }
  co_return Resolution{tables->Proxy("DIRECT"), nullptr};
}

asio::awaitable<Result<Resolution>> resolveMetadata(MetadataPtr m) {
  TablesPtr tables = LoadTables();
  if (!m->SpecialProxy.empty()) {
    constant::ProxyPtr p = tables->Proxy(m->SpecialProxy);
    if (!p) co_return Error::Format("proxy {} not found", m->SpecialProxy);
    co_return Resolution{std::move(p), nullptr};
  }

  auto st = std::make_shared<LazyState>();
  st->processPending = m->Type != constant::Type::kInner;
  st->worker = co_await asio::this_coro::executor;

  if (auto hosts = resolver::GlobalHosts.Load(); hosts && !m->Host.empty()) {
    if (auto node = hosts->Search(m->Host, false); node && !node->IsDomain) {
      if (auto ip = node->RandIP(); ip.ok()) {
        m->DstIP = *ip;
        st->resolved = true;
      }
    }
  }

  constant::RuleMatchHelper helper;
  // The helper is only used while this frame waits for the walk.
  Metadata* rec = m.get();
  helper.ResolveIP = [s = st.get(), rec] { ResolveNow(*s, *rec); };
  helper.FindProcess = [s = st.get(), rec] { FindProcessNow(*s, *rec); };
  helper.CheckPassRule = [t = tables.get(), rec](std::string_view name) { return PassRule(*t, *rec, name); };

  const FindProcessMode fpm = GetFindProcessMode();
  const TunnelMode mode = Mode();
  // Only a walk whose lookups can act needs to leave the worker.
  const bool processBlocks = st->processPending && GetProcessLookup()->FindProcessName &&
                             (fpm == FindProcessMode::kAlways || (fpm == FindProcessMode::kStrict && mode == TunnelMode::kRule));
  const bool dnsBlocks = mode == TunnelMode::kRule && !st->resolved && !m->Host.empty() && !m->DstIP.IsValid();

  Resolution res;
  auto decide = Decide(m, std::move(helper), st, tables, fpm, mode);
  if (processBlocks || dnsBlocks) {
    auto onPool = asio::co_spawn(BlockingPool(), std::move(decide), asio::use_awaitable);
    res = co_await std::move(onPool);
  } else {
    res = co_await std::move(decide);
  }
  if (!res.proxy) {
    // The configuration always installs these; without them there is no
    // proxy to hand out.
    co_return Error::Format("proxy {} not found", mode == TunnelMode::kGlobal ? "GLOBAL" : "DIRECT");
  }
  co_return res;
}

}  // namespace veltrane::tunnel
