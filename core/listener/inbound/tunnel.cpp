// The tunnel entry: for every address a TCP listener and a UDP socket as
// its networks ask, each forwarding to the one target.
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/options.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

class Tunnel final : public Entry<TunnelOption> {
 public:
  using Entry::Entry;
  std::string Address() const override {
    std::vector<std::string> out;
    for (const auto& l : listeners_->TCP()) out.push_back("tcp://" + l->Address());
    for (const auto& u : listeners_->UDP()) out.push_back("udp://" + u->Address());
    return fmt::format("{}", fmt::join(out, ","));
  }

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& t) override {
    const auto& o = *option_;
    for (const auto& network : o.Network.value_or(std::vector<std::string>{})) {
      Error err;
      if (network == "tcp") {
        err = KeepTCP(tunnel::New(WorkerExecutors(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                                  base_.Additions()));
      } else if (network == "udp") {
        err = KeepUDP(tunnel::NewUDP(WorkerExecutors(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                                     base_.Additions()));
      } else {
        log::Warnln("unknown network type: {}, passed", network);
      }
      if (err) return err;
    }
    return {};
  }
  void LogListening() const override {
    log::Infoln("Tunnel[{}]({})proxy listening at: {}", Name(), option_->Target, Address());
  }
};

Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> option) {
  return NewEntry<Tunnel>(std::move(option));
}

}  // namespace

void TunnelOption::WriteJSON(boost::json::object& o) const {
  o.insert({{"Network", Network ? boost::json::value_from(*Network) : boost::json::value(nullptr)},
            {"Target", Target}});
}

VELTRANE_REGISTER(InboundKind, "tunnel", MakeInbound<TunnelOption>(NewTunnel));

}  // namespace veltrane::listener::inbound
