// The http entry: an HTTP proxy listener on every address.
#include "core/listener/http/server.h"
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/options.h"
#include "core/listener/inbound/registry.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

class HTTP final : public Entry<HTTPOption> {
 public:
  using Entry::Entry;

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& tunnel) override {
    auto server = option_->Server(addr, GetAuthStore(option_->Users));
    return KeepTCP(
        http::Listener::NewWithConfig(WorkerExecutors(), base_.ListenConfig(), server, tunnel, base_.Additions()));
  }
  void LogListening() const override { log::Infoln("HTTP[{}] proxy listening at: {}", Name(), Address()); }
};

Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> option) { return NewEntry<HTTP>(std::move(option)); }

}  // namespace

void HTTPOption::WriteJSON(boost::json::object& o) const {
  o.insert({{"Users", UsersJSON(Users)}});
  WriteTLSJSON(o);
}

VELTRANE_REGISTER(InboundKind, "http", MakeInbound<HTTPOption>(NewHTTP));

}  // namespace veltrane::listener::inbound
