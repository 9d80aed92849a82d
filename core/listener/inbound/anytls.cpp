// The anytls entry: its option record, turned field for field into the
// AnyTLS server record, and the server started at Listen.
#include "core/listener/anytls/anytls.h"

#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"

namespace veltrane::listener::inbound {
namespace {

Result<std::shared_ptr<ServerEntry<AnyTLSOption, config::AnyTLSServer>>> NewAnyTLS(
    std::shared_ptr<AnyTLSOption> option) {
  return NewServerEntry<AnyTLSOption, config::AnyTLSServer>(std::move(option), &anytls::New,
                                                            "AnyTLS[{}] proxy listening at: {}");
}

}  // namespace

config::AnyTLSServer AnyTLSOption::Server(std::string listen) const {
  config::AnyTLSServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = Users;
  FillServerTLSKeys(*this, s);
  FillCamouflage(s);
  s.AllowInsecure = AllowInsecure;
  s.PaddingScheme = PaddingScheme;
  return s;
}

void AnyTLSOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "anytls", MakeInbound<AnyTLSOption>(NewAnyTLS));

}  // namespace veltrane::listener::inbound
