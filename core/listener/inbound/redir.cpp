// The redir entry: a redirect listener on every address, opened with the
// plain listen call (its routing mark and listen configuration unused).
#include "core/listener/inbound/inbounds.h"
#include "core/listener/inbound/options.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/redir/redir.h"
#include "core/log/log.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

class Redir final : public Entry<RedirOption> {
 public:
  Redir(std::shared_ptr<RedirOption> option, Base base) : Entry(std::move(option), std::move(base)) {
    tcpCloseText_ = "close redir listener {} err: {}";
  }

 private:
  Error ListenOn(const std::string& addr, const constant::TunnelPtr& tunnel) override {
    return KeepTCP(redir::New(WorkerExecutors(), addr, tunnel, base_.Additions()));
  }
  void LogListening() const override { log::Infoln("Redir[{}] proxy listening at: {}", Name(), Address()); }
};

Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> option) {
  return NewEntry<Redir>(std::move(option));
}

}  // namespace

void RedirOption::WriteJSON(boost::json::object&) const {}

VELTRANE_REGISTER(InboundKind, "redir", MakeInbound<RedirOption>(NewRedir));

}  // namespace veltrane::listener::inbound
