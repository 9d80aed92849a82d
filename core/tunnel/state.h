// The tunnel's process-wide state: status, modes, and the tables the
// configuration apply replaces (rules, sub-rules, proxies, providers, rule
// providers, sniffer). The tables are published together as one immutable
// snapshot: a reader takes it once and sees the old tables or the new ones
// whole, and a writer never waits for readers (so a rule's lazy lookup that
// matches rules again elsewhere cannot stall behind a waiting writer).
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/net/bufconn.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/callback.h"
#include "core/component/sniffer/sniffer.h"
#include "core/constant/adapters.h"
#include "core/constant/packet.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/tunnel/mode.h"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::tunnel {

using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, RuleList>;
using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

// The sniffer as the tunnel calls it (the sniffer package declares and
// implements it).
using sniffer::SnifferDispatcher;
using sniffer::SnifferDispatcherPtr;

// One published set of tables; never changed once published.
struct Tables {
  std::shared_ptr<const RuleList> rules = std::make_shared<RuleList>();
  std::shared_ptr<const SubRules> subRules = std::make_shared<SubRules>();
  std::shared_ptr<const ProxyMap> proxies = std::make_shared<ProxyMap>();
  std::shared_ptr<const ProviderMap> providers = std::make_shared<ProviderMap>();
  std::shared_ptr<const RuleProviderMap> ruleProviders = std::make_shared<RuleProviderMap>();
  SnifferDispatcherPtr sniffer;
  bool sniffingEnable = false;

  // The proxy of that name, or none.
  constant::ProxyPtr Proxy(const std::string& name) const;
};
using TablesPtr = std::shared_ptr<const Tables>;

// The tables in force.
TablesPtr LoadTables();

// Status: suspend at start.
void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();
// Whether the status admits a connection of this inbound type.
bool isHandle(constant::Type t);
// How long a connection that the status does not admit waits for it (the
// inbound handshake timeout; 30 s at start).
void SetAdmitWait(std::chrono::milliseconds d);
std::chrono::milliseconds AdmitWait();

// Mode: rule at start.
void SetMode(TunnelMode m);
TunnelMode Mode();

// Process-lookup mode: strict at start.
void SetFindProcessMode(FindProcessMode m);
FindProcessMode GetFindProcessMode();

// Each replaces its tables whole.
// subRules is kept as given (null means none): sub-rule rules refer back to
// that very table, so the configuration hands over the one it parsed with.
void UpdateRules(RuleList rules, std::shared_ptr<const SubRules> subRules, RuleProviderMap ruleProviders);
void UpdateProxies(ProxyMap proxies, ProviderMap providers);
// Installs the dispatcher (or none); sniffing follows its Enable.
void UpdateSniffer(SnifferDispatcherPtr dispatcher);
// Switches sniffing without rebuilding the dispatcher; nothing happens
// unless an enabled dispatcher is installed.
void SetSniffing(bool enable);
bool IsSniffing();

// The views the control API and the providers read.
std::shared_ptr<const RuleList> Rules();
std::shared_ptr<const ProxyMap> Proxies();
std::shared_ptr<const ProviderMap> Providers();
std::shared_ptr<const RuleProviderMap> RuleProviders();
// Rule-set providers emit on it after each update.
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback();

// Who owns a local socket: the user id and the executable's path.
struct ProcessInfo {
  uint32_t uid = 0;
  std::string path;
};
// The process-lookup service the rules use; installed by the process
// package. Both may block (they read system tables), so the tunnel calls
// them away from the workers. Without a finder every lookup fails.
struct ProcessLookup {
  // (network "tcp" or "udp", source address, source port, where the
  // source may be connected to: the inbound address, then the destination)
  std::function<Result<ProcessInfo>(std::string_view network, const netip::IPAddr& ip, uint16_t port,
                                    std::span<const netip::AddrPort> peers)>
      FindProcessName;
  // The package name behind a connection, where the platform has one.
  std::function<Result<std::string>(const constant::Metadata& metadata)> FindPackageName;
};
void SetProcessLookup(ProcessLookup lookup);
std::shared_ptr<const ProcessLookup> GetProcessLookup();

}  // namespace veltrane::tunnel
