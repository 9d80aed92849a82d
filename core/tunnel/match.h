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
// process, each at most once; those lookups block, so a walk that may need
// them runs on the blocking pool while the calling task waits.
asio::awaitable<Result<Resolution>> resolveMetadata(constant::MetadataPtr metadata);

// The rule list for the record's SpecialRules, else the main list.
const RuleList& getRules(const Tables& tables, const constant::Metadata& metadata);

// The rule walk over tables (resolveMetadata's rule mode). No rule found
// gives "DIRECT" (none when the tables lack it) and no rule.
asio::awaitable<Resolution> match(constant::MetadataPtr metadata, constant::RuleMatchHelper helper, TablesPtr tables);

// The threads that run work which blocks (rule walks that resolve or look
// up processes).
boost::asio::thread_pool& BlockingPool();

}  // namespace veltrane::tunnel
