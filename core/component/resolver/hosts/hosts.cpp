#include "core/component/resolver/hosts/hosts.h"

#include "core/component/iface/iface.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/hosts/fastrand.h"
#include "core/component/resolver/hosts/system.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veltrane::resolver::hosts {

const Error ErrValueEmpty = Error::New("value is empty");
const Error ErrInvalidDomain = Error::New("invalid domain");
const Error ErrValueType = Error::New("value type is error");

atomic::TypedValue<HostsPtr> GlobalHosts{std::make_shared<const Hosts>()};
atomic::Bool GlobalDisableSystemHosts{ParseDisableSystemHosts(std::getenv("DISABLE_SYSTEM_HOSTS"))};
atomic::Bool GlobalUseSystemHosts{false};

bool ParseDisableSystemHosts(const char* env) { return env && constant::ParseBoolTrue(env); }

Result<netip::IPAddr> HostValue::RandIP() const {
  if (IsDomain) return ErrValueType;
  if (IPs.empty()) return ErrValueEmpty;
  return IPs[FastRandN(IPs.size())];
}

namespace {

Error ParseAddrError(std::string_view s) {
  return Error::Format("ParseAddr({}): unable to parse IP", textfmt::Quote(s));
}

}  // namespace

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return ErrInvalidDomain;
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return v;
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return ErrValueEmpty;
  if (values.size() == 1) {
    auto ip = netip::IPAddr::Parse(values[0]);
    if (!ip) return NewHostValueByDomain(values[0]);
    HostValue v;
    v.IPs.push_back(ip->Unmap());
    return v;
  }
  HostValue v;
  v.IPs.reserve(values.size());
  for (const auto& s : values) {
    auto ip = netip::IPAddr::Parse(s);
    if (!ip) return ParseAddrError(s);
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

std::optional<HostValue> Hosts::Search(std::string_view name, bool want_alias) const {
  using NodeT = trie::Node<HostValue>;
  if (const NodeT* n = trie_.Search(name)) {
    // Entries already passed: an alias chain that returns to one of them
    // (a name aliased to itself, a wildcard whose target it matches again)
    // finds nothing instead of going round for ever.
    std::vector<const NodeT*> seen{n};
    const HostValue* cur = &n->Data();
    for (;;) {
      if (want_alias && cur->IsDomain) return *cur;
      const NodeT* next = cur->Domain.empty() ? nullptr : trie_.Search(cur->Domain);
      if (!next) break;
      if (std::find(seen.begin(), seen.end(), next) != seen.end()) return std::nullopt;
      seen.push_back(next);
      cur = &next->Data();
    }
    if (want_alias == cur->IsDomain) return *cur;
    return std::nullopt;
  }
  if (!want_alias && !GlobalDisableSystemHosts.Load() && GlobalUseSystemHosts.Load()) {
    StaticHost sh = LookupStaticHost(name);
    if (!sh.addrs.empty()) {
      if (auto v = NewHostValue(sh.addrs)) return std::move(*v);
    }
  }
  return std::nullopt;
}

Result<std::vector<netip::IPAddr>> LanAddresses() {
  auto ifaces = iface::SystemInterfaces();
  if (!ifaces) return ifaces.error();
  std::vector<netip::IPAddr> out;
  for (const auto& i : *ifaces) {
    for (const auto& p : i.Addresses) {
      auto ip = p.Addr().Unmap();
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      out.push_back(std::move(ip));
    }
  }
  return out;
}

namespace {

std::string ValueText(const std::vector<std::string>& values) {
  return values.size() == 1 ? values[0] : textfmt::ListV(values);
}

}  // namespace

Result<HostsPtr> ParseHosts(const std::vector<HostEntry>& entries, const LanAddrsFunc& lan) {
  using NodeT = trie::Node<HostValue>;
  auto table = std::make_shared<Hosts>();
  auto& tree = table->Trie();

  HostValue local;
  local.IPs.push_back(netip::IPAddr::V4(127, 0, 0, 1));
  if (Error e = tree.Insert("localhost", std::move(local))) log::Errorln("insert localhost to host error: {}", e);

  for (const auto& entry : entries) {
    std::vector<std::string> values = entry.values;
    if (values.size() == 1 && values[0] == "lan") {
      auto addrs = lan ? lan() : LanAddresses();
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error());
      } else {
        values.clear();
        for (const auto& a : *addrs) values.push_back(a.String());
      }
    }
    auto value = NewHostValue(values);
    if (!value) return Error::Format("{} is not a valid value", ValueText(values));

    if (value->IsDomain) {
      // Follow the chain through the entries present now; a chain that
      // comes back to an entry it passed (already in the table) ends here.
      std::vector<const NodeT*> seen;
      const NodeT* n = tree.Search(value->Domain);
      while (n && n->Data().IsDomain && std::find(seen.begin(), seen.end(), n) == seen.end()) {
        if (n->Data().Domain == entry.name) {
          return Error::Format("{}, there is a cycle in domain name mapping", entry.name);
        }
        seen.push_back(n);
        n = tree.Search(n->Data().Domain);
      }
    }
    if (Error e = tree.Insert(entry.name, std::move(*value))) log::Warnln("skip invalid hosts entry: {}", e);
  }
  tree.Optimize();
  return HostsPtr(std::move(table));
}

}  // namespace veltrane::resolver::hosts
