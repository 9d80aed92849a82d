// The system hosts file: read lazily, cached, and looked at again at most
// every 5 seconds (and re-read only when its modification time or size
// changed). All lookups share one lock, held across a refresh.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::resolver::hosts {

struct StaticHost {
  // Canonical address texts, in file order; empty when the name is unknown.
  std::vector<std::string> addrs;
  // The first name of the line that introduced the name (lower case, made
  // absolute); empty when unknown.
  std::string canonicalName;
};

// The addresses the hosts file lists for a name (ASCII case ignored).
StaticHost LookupStaticHost(std::string_view host);

// "/etc/hosts" unless replaced. Replacing it (tests) also drops the cache.
void SetSystemHostsPath(std::string path);
std::string SystemHostsPath();

// The clock of the 5-second window, for tests; an empty function restores
// the steady clock. Also drops the cache.
using HostsClock = std::function<std::chrono::steady_clock::time_point()>;
void SetSystemHostsClockForTest(HostsClock clock);

// A name made absolute: a "." is appended when it has one inside and does
// not end with one.
std::string AbsDomainName(std::string_view name);

}  // namespace veltrane::resolver::hosts
