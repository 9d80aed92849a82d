#include "core/dns/rcode.h"

#include <fmt/format.h>

#include <utility>

namespace veltrane::dns {

asio::awaitable<Result<dnsmsg::Msg>> rcodeClient::ExchangeContext(Context::Ptr, const dnsmsg::Msg& m) {
  dnsmsg::Msg reply = m.Copy();
  reply.Response = true;
  reply.Rcode = rcode_;
  co_return reply;
}

Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, uint16_t> kCodes[] = {
      {"success", dnsmsg::RcodeSuccess},           {"format_error", dnsmsg::RcodeFormatError},
      {"server_failure", dnsmsg::RcodeServerFailure}, {"name_error", dnsmsg::RcodeNameError},
      {"not_implemented", dnsmsg::RcodeNotImplemented}, {"refused", dnsmsg::RcodeRefused},
  };
  for (const auto& [n, code] : kCodes) {
    if (name == n) return std::make_shared<rcodeClient>(code, "rcode://" + name);
  }
  return Error::New(fmt::format("unsupported RCode type: {}", name));
}

}  // namespace veltrane::dns
