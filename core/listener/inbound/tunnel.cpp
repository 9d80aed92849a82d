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
    for (const auto& l : tcp_) out.push_back("tcp://" + l->Address());
    for (const auto& u : udp_) out.push_back("udp://" + u->Address());
    return fmt::format("{}", fmt::join(out, ","));
  }

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& t) override {
    const auto& o = *option_;
    for (const auto& network : o.Network.value_or(std::vector<std::string>{})) {
      if (network == "tcp") {
        auto l = tunnel::New(WorkerExecutors(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                             base_.Additions());
        if (!l) return l.error();
        tcp_.push_back(*l);
      } else if (network == "udp") {
        auto u = tunnel::NewUDP(WorkerExecutors(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                                base_.Additions());
        if (!u) return u.error();
        udp_.push_back(*u);
      } else {
        log::Warnln("unknown network type: {}, passed", network);
      }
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
  o["Network"] = Network ? boost::json::value_from(*Network) : boost::json::value(nullptr);
  o["Target"] = Target;
}

VELTRANE_REGISTER(InboundKind, "tunnel", MakeInbound<TunnelOption>(NewTunnel));

}  // namespace veltrane::listener::inbound
