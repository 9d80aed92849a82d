#include "core/dns/system.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/resolver.h"
#include "core/dns/util.h"
#include "core/log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kFlushInterval = 300s;
constexpr uint32_t kMaxDisableTimes = 12;
const char* const kResolvConf = "/etc/resolv.conf";

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (size_t c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    std::istringstream fields{std::string(line)};
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    auto ip = netip::IPAddr::Parse(value);
    if (!ip) continue;
    if (ip->Is6() && ip->data()[0] == 0xfe && ip->data()[1] == 0xc0) continue;
    std::string s = ip->String();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  return parseResolvConf(ss.str());
}

systemClient::systemClient(ReadConfigFunc read, std::vector<dnsClientPtr> defaultNS, NowFunc now)
    : read_(read ? std::move(read) : ReadConfigFunc([] { return dnsReadConfig(kResolvConf); })),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      defaultNS_(std::move(defaultNS)) {}

Result<std::vector<dnsClientPtr>> systemClient::getDnsClients() const {
  std::lock_guard lk(mu_);
  Error readErr;
  auto now = now_();
  if (!lastFlush_ || now - *lastFlush_ > kFlushInterval) {
    auto listed = read_();
    if (!listed) {
      readErr = listed.error();
    } else {
      log::Debugln("[DNS] system dns update to {}", textfmt::ListV(*listed));
      for (const auto& addr : *listed) {
        if (dnsClients_.count(addr) || resolver::IsSystemDnsBlacklisted({addr})) continue;
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = netip::JoinHostPort(addr, "53");
        dnsClients_[addr] = systemDnsClient{0, transform({ns}, nullptr).front()};
      }
      bool inUse = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
          it->second.disableTimes = 0;
          inUse = true;
        } else if (it->second.disableTimes > kMaxDisableTimes) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          it->second.disableTimes++;
        }
        ++it;
      }
      if (inUse) lastFlush_ = now;
    }
  }
  std::vector<dnsClientPtr> out;
  for (const auto& [addr, c] : dnsClients_) {
    if (c.disableTimes == 0) out.push_back(c.client);
  }
  if (!out.empty()) return out;
  if (readErr) return readErr;
  return out;
}

size_t systemClient::tableSize() const {
  std::lock_guard lk(mu_);
  return dnsClients_.size();
}

std::string systemClient::Address() const {
  auto got = getDnsClients();
  std::vector<dnsClientPtr> list = got ? std::move(*got) : std::vector<dnsClientPtr>{};
  bool defaults = false;
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
    defaults = true;
  }
  std::string addrs;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) addrs += ',';
    addrs += list[i]->Address();
  }
  return fmt::format("system{}({})", defaults ? "[defaultNS]" : "", addrs);
}

asio::awaitable<Result<dnsmsg::Msg>> systemClient::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  auto got = getDnsClients();
  std::vector<dnsClientPtr> list;
  if (got) list = std::move(*got);
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
  } else if (!got) {
    co_return got.error();
  }
  auto r = co_await batchExchange(std::move(ctx), std::move(list), m);
  if (!r) co_return r.error();
  co_return std::move(r->msg);
}

std::shared_ptr<systemClient> newSystemClient() { return std::make_shared<systemClient>(); }

// ---- the engine's system resolver

const std::vector<std::string> DefaultSystemNameservers = {"1.1.1.1:53", "8.8.8.8:53"};

ResolversPtr NewSystemResolver(std::vector<std::string> defaultServers,
                               std::function<Result<std::vector<std::string>>()> read) {
  std::vector<NameServer> servers;
  for (auto& s : defaultServers) {
    NameServer ns;
    ns.Net = "udp";
    ns.Addr = std::move(s);
    servers.push_back(std::move(ns));
  }
  auto rs = NewResolver(Config{});
  rs->Main->main_ = {std::make_shared<systemClient>(std::move(read), transform(servers, nullptr))};
  return rs;
}

namespace {

// Installed before anything is configured; built on first use, so that
// package start does no more than publish this object.
class lazySystemResolver final : public resolver::Resolver {
 public:
  bool Invalid() const override { return Get()->Invalid(); }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr ctx, std::string host) override {
    return Get()->LookupIP(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    return Get()->LookupIPv4(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr ctx, std::string host) override {
    return Get()->LookupIPv6(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr ctx, std::string host) override {
    return Get()->ResolveECH(std::move(ctx), std::move(host));
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override {
    return Get()->ExchangeContext(std::move(ctx), m);
  }
  void ClearCache() override { Get()->ClearCache(); }
  void ResetConnection() override { Get()->ResetConnection(); }

 private:
  const ResolversPtr& Get() const {
    std::call_once(once_, [this] { r_ = NewSystemResolver(DefaultSystemNameservers); });
    return r_;
  }
  mutable std::once_flag once_;
  mutable ResolversPtr r_;
};

[[maybe_unused]] const bool g_system_resolver_installed = [] {
  resolver::SetSystemResolver(std::make_shared<lazySystemResolver>());
  return true;
}();

}  // namespace

}  // namespace veltrane::dns
