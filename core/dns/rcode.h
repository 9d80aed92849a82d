// The result-code client: answers every query itself with a fixed code.
#pragma once

#include "core/dns/client.h"

namespace veltrane::dns {

class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  // The query itself as the reply: response flag and the code set.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override {}
  uint16_t rcode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error",
// "not_implemented", "refused"; any other name is "unsupported RCode type: <name>".
Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name);

}  // namespace veltrane::dns
