// The tproxy entry: transparent-proxy listeners, which this platform
// refuses (the first address fails with "not supported on current
// platform").
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/options.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

class TProxy final : public Entry<TProxyOption> {
 public:
  using Entry::Entry;

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& tunnel) override {
    auto err = KeepTCP(tproxy::New(WorkerExecutors(), addr, tunnel, base_.Additions()));
    if (err || !option_->UDP) return err;
    return KeepUDP(tproxy::NewUDP(WorkerExecutors(), addr, tunnel, base_.Additions()));
  }
  void LogListening() const override { log::Infoln("TProxy[{}] proxy listening at: {}", Name(), Address()); }
};

Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> option) {
  return NewEntry<TProxy>(std::move(option));
}

void WithUDP(TProxyOption& o) { o.UDP = true; }

}  // namespace

void TProxyOption::WriteJSON(boost::json::object& o) const { o.insert({{"UDP", UDP}}); }

VELTRANE_REGISTER(InboundKind, "tproxy", MakeInbound<TProxyOption>(NewTProxy, WithUDP));

}  // namespace veltrane::listener::inbound
