#include "core/listener/inbound/inbounds.h"

#include "core/listener/inbound/options.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace veltrane::listener::inbound {
namespace {

namespace json = boost::json;

}  // namespace

std::string PortInbound::Address() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_->TCP()) out.push_back(l->Address());
  return fmt::format("{}", fmt::join(out, ","));
}

Error PortInbound::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    if (auto err = ListenOn(addr, tunnel)) return err;
  }
  LogListening();
  return {};
}

Error PortInbound::Close() {
  std::vector<Error> errs;
  listeners_->CloseEach([&](bool tcp, const std::string& address, const Error& err) {
    const char* text = tcp ? tcpCloseText_ : "close udp listener {} err: {}";
    errs.push_back(Error::WithCause(fmt::format(fmt::runtime(text), address, err.Message()), err));
  });
  return errs.empty() ? Error() : Error::Join(errs);
}

json::object RealityLimitFallback::JSON() const {
  return {{"AfterBytes", AfterBytes}, {"BytesPerSec", BytesPerSec}, {"BurstBytesPerSec", BurstBytesPerSec}};
}

json::object RealityOption::JSON() const {
  return {{"Dest", Dest},
          {"PrivateKey", PrivateKey},
          {"ShortID", json::value_from(ShortID)},
          {"ServerNames", json::value_from(ServerNames)},
          {"MaxTimeDifference", MaxTimeDifference},
          {"Proxy", Proxy},
          {"LimitFallbackUpload", LimitFallbackUpload.JSON()},
          {"LimitFallbackDownload", LimitFallbackDownload.JSON()}};
}

void TLSKeys::WriteTLSJSON(json::object& o) const {
  o.insert({{"Certificate", Certificate},
            {"PrivateKey", PrivateKey},
            {"ClientAuthType", ClientAuthType},
            {"ClientAuthCert", ClientAuthCert},
            {"EchKey", EchKey},
            {"RealityConfig", RealityConfig ? json::value(RealityConfig->JSON()) : json::value(nullptr)}});
}

AuthServer TLSKeys::Server(const std::string& listen, AuthStorePtr store) const {
  AuthServer s;
  s.Enable = true;
  s.Listen = listen;
  s.AuthStore = std::move(store);
  static_cast<config::ServerTLSKeys&>(s) = *this;
  if (RealityConfig) {
    s.RealityConfig = *RealityConfig;
    const auto& up = RealityConfig->LimitFallbackUpload;
    const auto& down = RealityConfig->LimitFallbackDownload;
    s.RealityConfig.FallbackUpload = {up.AfterBytes, up.BytesPerSec, up.BurstBytesPerSec};
    s.RealityConfig.FallbackDownload = {down.AfterBytes, down.BytesPerSec, down.BurstBytesPerSec};
  }
  return s;
}

}  // namespace veltrane::listener::inbound
