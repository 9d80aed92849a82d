// The system's DNS servers as an upstream: the servers of /etc/resolv.conf
// (re-read at most every 5 minutes while some are in use), each asked over
// plain UDP, with fallback servers when the system offers none.
#pragma once

#include "core/dns/client.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::dns {

// The addresses of the "nameserver" lines of a resolv.conf file in order,
// each once, without the deprecated site-local fec0::/16 resolvers.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path);
// The same for a file's text.
std::vector<std::string> parseResolvConf(std::string_view text);

class systemClient final : public dnsClient {
 public:
  using ReadConfigFunc = std::function<Result<std::vector<std::string>>()>;
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // read lists the system's servers (default: /etc/resolv.conf); now is
  // the clock of the re-read interval (tests).
  explicit systemClient(ReadConfigFunc read = {}, std::vector<dnsClientPtr> defaultNS = {}, NowFunc now = {});

  // "system(udp://192.0.2.53:53)", or "system[defaultNS](...)".
  std::string Address() const override;
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override {}

  // The clients of the servers in use, re-reading the list when due.
  Result<std::vector<dnsClientPtr>> getDnsClients() const;
  // How many servers the table holds, in use or not (tests).
  size_t tableSize() const;

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;  // re-reads in a row that did not list the server
    dnsClientPtr client;
  };

  ReadConfigFunc read_;
  NowFunc now_;
  mutable std::mutex mu_;
  mutable std::map<std::string, systemDnsClient> dnsClients_;
  mutable std::optional<Clock::time_point> lastFlush_;
  std::vector<dnsClientPtr> defaultNS_;
};

std::shared_ptr<systemClient> newSystemClient();

}  // namespace veltrane::dns
