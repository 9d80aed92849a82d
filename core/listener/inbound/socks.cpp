// The socks and mixed entries: a SOCKS (or mixed) listener on every
// address and, with udp, a SOCKS UDP listener beside each.
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/options.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

// TCP is the listener of the address; Line the listening message.
template <typename TCP, const char* Line>
class SocksFamily final : public Entry<SocksOption> {
 public:
  using Entry::Entry;

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& tunnel) override {
    auto server = option_->Server(addr, GetAuthStore(option_->Users));
    auto err = KeepTCP(TCP::NewWithConfig(WorkerExecutors(), base_.ListenConfig(), server, tunnel, base_.Additions()));
    if (err || !option_->UDP) return err;
    return KeepUDP(
        socks::NewUDPWithConfig(WorkerExecutors(), base_.ListenConfig(), server, tunnel, base_.Additions()));
  }
  void LogListening() const override { log::Infoln(fmt::runtime(Line), Name(), Address()); }
};

constexpr char kSocksLine[] = "SOCKS[{}] proxy listening at: {}";
constexpr char kMixedLine[] = "Mixed(http+socks)[{}] proxy listening at: {}";
using Socks = SocksFamily<socks::Listener, kSocksLine>;
using Mixed = SocksFamily<mixed::Listener, kMixedLine>;

Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> option) {
  return NewEntry<Socks>(std::move(option));
}
Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> option) {
  return NewEntry<Mixed>(std::move(option));
}

void WithUDP(SocksOption& o) { o.UDP = true; }

}  // namespace

void SocksOption::WriteJSON(boost::json::object& o) const {
  o.insert({{"Users", UsersJSON(Users)}, {"UDP", UDP}});
  WriteTLSJSON(o);
}

VELTRANE_REGISTER(InboundKind, "socks", MakeInbound<SocksOption>(NewSocks, WithUDP));
VELTRANE_REGISTER(InboundKind, "mixed", MakeInbound<MixedOption>(NewMixed, WithUDP));

}  // namespace veltrane::listener::inbound
