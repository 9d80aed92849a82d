// The hosts table: a static name-to-address mapping consulted before any DNS
// query. The configured table is a domain-pattern trie of HostValue entries;
// names it does not cover may fall back to the system hosts file.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/component/trie/domain_trie.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::resolver::hosts {

// "value is empty", "invalid domain", "value type is error".
extern const Error ErrValueEmpty;
extern const Error ErrInvalidDomain;
extern const Error ErrValueType;

// One entry: a list of addresses, or an alias to another name.
struct HostValue {
  bool IsDomain = false;
  // IPv4 in its 4-byte form, never IPv4-mapped.
  std::vector<netip::IPAddr> IPs;
  std::string Domain;

  // One of IPs at random; an alias gives "value type is error".
  Result<netip::IPAddr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// One text: an IP literal gives an address entry, anything else an alias.
// Several texts must all be IP literals.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
// Leading and trailing dots are stripped; a single-label name cannot be an
// alias target ("invalid domain").
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
 public:
  Hosts() = default;
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // Filling, before the table is published.
  trie::DomainTrie<HostValue>& Trie() { return trie_; }
  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }

  // An address lookup (want_alias false) follows aliases to the address
  // entry at the end of the chain; a chain that ends at a name without an
  // entry, or that comes back to an entry already passed, finds nothing. An
  // alias lookup returns an alias entry at once and nothing for an address
  // entry. A name without any entry may be answered from the system hosts
  // file (address lookups only, when enabled).
  std::optional<HostValue> Search(std::string_view name, bool want_alias) const;

 private:
  trie::DomainTrie<HostValue> trie_;
};
using HostsPtr = std::shared_ptr<const Hosts>;

// The table in force, replaced whole when a configuration is applied;
// initially empty.
extern atomic::TypedValue<HostsPtr> GlobalHosts;
// From DISABLE_SYSTEM_HOSTS at start: the system hosts file is never read.
extern atomic::Bool GlobalDisableSystemHosts;
// From the DNS section's use-system-hosts; initially false.
extern atomic::Bool GlobalUseSystemHosts;

// Whether an environment text reads as true (1 t T TRUE true True); absent
// or unparsable texts are false.
bool ParseDisableSystemHosts(const char* env);

// One name of the configuration's hosts section with its value list.
struct HostEntry {
  std::string name;
  std::vector<std::string> values;
};

// The machine's addresses for the value "lan": every interface address that
// is neither loopback nor link-local.
using LanAddrsFunc = std::function<Result<std::vector<netip::IPAddr>>()>;
Result<std::vector<netip::IPAddr>> LanAddresses();

// Builds the table of a configuration's hosts section: localhost first
// (127.0.0.1, unless an entry maps it), then each entry in turn. A value
// NewHostValue refuses fails with "%s is not a valid value"; an alias whose
// chain, through the entries present so far, comes back to the new name
// fails with "%s, there is a cycle in domain name mapping"; a name the trie
// refuses is skipped with a warning.
Result<HostsPtr> ParseHosts(const std::vector<HostEntry>& entries, const LanAddrsFunc& lan = LanAddresses);

}  // namespace veltrane::resolver::hosts
