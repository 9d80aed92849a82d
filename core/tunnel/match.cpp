#include "core/tunnel/match.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::Metadata;
using constant::MetadataPtr;

constexpr auto kDNSTimeout = 5s;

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

std::string_view BaseName(std::string_view path) {
  size_t at = path.find_last_of('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Blocks while it reads system tables: only ever called on the pool.
void FindProcessNow(Metadata& m) {
  auto lookup = GetProcessLookup();
  const netip::AddrPort peers[] = {{m.InIP, m.InPort}, {m.DstIP, m.DstPort}};
  Result<ProcessInfo> info = lookup->FindProcessName
                                 ? lookup->FindProcessName(String(m.NetWork), m.SrcIP, m.SrcPort, peers)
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

asio::awaitable<int> FindProcessOnPool(Metadata* m) {
  FindProcessNow(*m);
  co_return 0;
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

// A hosts entry's address for a record: the one it already has when the
// entry holds it (an earlier step picked it), else one at random. So a
// connection keeps one address from the first pick on.
std::optional<netip::IPAddr> PickHostsIP(const resolver::hosts::HostValue& node, const Metadata& m) {
  if (node.IsDomain) return std::nullopt;
  if (m.DstIP.IsValid() && std::find(node.IPs.begin(), node.IPs.end(), m.DstIP) != node.IPs.end()) return m.DstIP;
  auto ip = node.RandIP();
  if (!ip.ok()) return std::nullopt;
  return *ip;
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
          } else if (auto ip = PickHostsIP(*node, m)) {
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

asio::awaitable<Resolution> matchRules(MetadataPtr m, constant::RuleMatchHelper helper, TablesPtr tables,
                                  LazyLookups* lookups) {
  std::vector<std::string> visited;
  const RuleList* rules = &getRules(*tables, *m);
  size_t i = 0;
  while (i < rules->size()) {
    const constant::RulePtr& rule = (*rules)[i++];
    constant::RuleMatch rm = rule->Match(*m, helper);
    // A rule that needs the address or the process: look it up here, on
    // the connection's worker, and ask the rule again.
    while (lookups && lookups->pending) {
      co_await lookups->Run(*m);
      rm = rule->Match(*m, helper);
    }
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

void LazyLookups::AskIP(const Metadata& m) {
  if (resolved || m.Host.empty() || m.DstIP.IsValid()) return;
  wantIP = true;
  pending = true;
}

void LazyLookups::AskProcess() {
  if (!processPending) return;
  wantProcess = true;
  pending = true;
}

asio::awaitable<void> LazyLookups::Run(Metadata& m) {
  if (wantIP) {
    wantIP = false;
    resolved = true;
    LookupResult r = co_await LookupOnce(m.Host);
    if (r.err) {
      log::Debugln("[DNS] resolve {} error: {}", m.Host, r.err);
    } else {
      m.DstIP = r.ip;
      log::Debugln("[DNS] {} --> {}", m.Host, m.DstIP.String());
    }
  }
  if (wantProcess) {
    wantProcess = false;
    processPending = false;
    // Reading system tables blocks: the pool does it while this task waits.
    auto onPool = asio::co_spawn(BlockingPool(), FindProcessOnPool(&m), asio::use_awaitable);
    (void)co_await std::move(onPool);
  }
  pending = false;
}

asio::awaitable<Result<Resolution>> resolveMetadata(MetadataPtr m) {
  TablesPtr tables = LoadTables();
  if (!m->SpecialProxy.empty()) {
    constant::ProxyPtr p = tables->Proxy(m->SpecialProxy);
    if (!p) co_return Error::Format("proxy {} not found", m->SpecialProxy);
    co_return Resolution{std::move(p), nullptr};
  }

  LazyLookups st;
  st.processPending = m->Type != constant::Type::kInner;

  if (auto hosts = resolver::GlobalHosts.Load(); hosts && !m->Host.empty()) {
    if (auto node = hosts->Search(m->Host, false)) {
      if (auto ip = PickHostsIP(*node, *m)) {
        m->DstIP = *ip;
        st.resolved = true;
      }
    }
  }

  constant::RuleMatchHelper helper;
  // The helper is only used while this frame runs the walk.
  Metadata* rec = m.get();
  helper.ResolveIP = [s = &st, rec] { s->AskIP(*rec); };
  helper.FindProcess = [s = &st] { s->AskProcess(); };
  helper.CheckPassRule = [t = tables.get(), rec](std::string_view name) { return PassRule(*t, *rec, name); };
  helper.LookupPending = &st.pending;

  const FindProcessMode fpm = GetFindProcessMode();
  const TunnelMode mode = Mode();
  if (fpm == FindProcessMode::kAlways) {
    st.AskProcess();
    if (st.pending) co_await st.Run(*m);
    helper.FindProcess = nullptr;
  } else if (fpm == FindProcessMode::kOff) {
    helper.FindProcess = nullptr;
  }

  Resolution res;
  switch (mode) {
    case TunnelMode::kGlobal:
      res = Resolution{tables->Proxy("GLOBAL"), nullptr};
      break;
    case TunnelMode::kDirect:
      res = Resolution{tables->Proxy("DIRECT"), nullptr};
      break;
    default:
      res = co_await matchRules(m, std::move(helper), tables, &st);
  }
  if (!res.proxy) {
    // The configuration always installs these; without them there is no
    // proxy to hand out.
    co_return Error::Format("proxy {} not found", mode == TunnelMode::kGlobal ? "GLOBAL" : "DIRECT");
  }
  co_return res;
}

std::optional<netip::IPAddr> hostsAddress(const Metadata& m) {
  if (m.Host.empty()) return std::nullopt;
  auto hosts = resolver::GlobalHosts.Load();
  if (!hosts) return std::nullopt;
  auto node = hosts->Search(m.Host, false);
  if (!node) return std::nullopt;
  return PickHostsIP(*node, m);
}

}  // namespace veltrane::tunnel
