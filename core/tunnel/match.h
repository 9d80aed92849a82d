// The steps that turn a connection's record into a proxy: fixing and
// pre-handling the record (fake-IP and hosts), and resolving it (special
// proxy, hosts, the mode, the rule walk with Pass, Rematch and sub-rules).
// The TCP and UDP paths and the DNS dialer share them.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"
#include "core/tunnel/state.h"

#include <boost/asio/thread_pool.hpp>

#include <optional>

namespace veltrane::tunnel {

// Unmaps an IPv4-mapped DstIP; an address literal in Host becomes DstIP.
void fixMetadata(constant::Metadata& metadata);
// An enhancer with mapping is installed, Host is empty and DstIP is set.
bool needLookupIP(const constant::Metadata& metadata);
// Fills Host from the enhancer's record of a fake or mapped address (a fake
// DstIP is cleared), applies hosts aliases and addresses. Fails with
// "fake DNS record %s missing" for a fake address without a record.
Error preHandleMetadata(constant::Metadata& metadata);

// The chosen proxy and the rule that chose it (none when no rule did).
struct Resolution {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};

// Special proxy ("proxy %s not found" when missing), hosts, the mode and
// the rules. The rules may make the record resolve its host and find its
// process, each at most once. The walk runs on the calling task's worker:
// a DNS lookup is awaited there, and only a process lookup, which reads
// system tables, waits on the blocking pool.
asio::awaitable<Result<Resolution>> resolveMetadata(constant::MetadataPtr metadata);

// The rule list for the record's SpecialRules, else the main list.
const RuleList& getRules(const Tables& tables, const constant::Metadata& metadata);

// The lookups a connection's rules may ask for, each done at most once. The
// helper's ResolveIP and FindProcess only ask; the walk runs them.
struct LazyLookups {
  bool resolved = false;
  bool processPending = true;
  bool wantIP = false;
  bool wantProcess = false;
  // A lookup was asked for and not yet run (the helper's LookupPending).
  bool pending = false;

  void AskIP(const constant::Metadata& metadata);
  void AskProcess();
  // Runs what was asked for into metadata.
  asio::awaitable<void> Run(constant::Metadata& metadata);
};

// The rule walk over tables (resolveMetadata's rule mode). No rule found
// gives "DIRECT" (none when the tables lack it) and no rule. lookups, when
// given, runs what the helper asks for before a rule is asked again.
asio::awaitable<Resolution> matchRules(constant::MetadataPtr metadata, constant::RuleMatchHelper helper, TablesPtr tables,
                                  LazyLookups* lookups = nullptr);

// The address the hosts table gives the record's host: the record's own
// DstIP when the entry holds it (picked earlier for this connection), else
// one of the entry's at random; none without an address entry.
std::optional<netip::IPAddr> hostsAddress(const constant::Metadata& metadata);

// The threads that run work which blocks (process lookups, large loads).
boost::asio::thread_pool& BlockingPool();

}  // namespace veltrane::tunnel
