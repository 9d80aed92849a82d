#include "core/listener/inbound/base.h"

#include "core/adapter/inbound/listen.h"
#include "core/common/textfmt/textfmt.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace veltrane::listener::inbound {

namespace json = boost::json;

void BaseOption::WriteJSON(json::object& o) const {
  // A configuration only code supplies compares by identity.
  json::value lc = nullptr;
  if (ListenConfigForAPI) lc = fmt::format("{}", static_cast<const void*>(ListenConfigForAPI.get()));
  o.insert({{"NameStr", NameStr},
            {"Listen", Listen},
            {"Port", Port},
            {"SpecialRules", SpecialRules},
            {"SpecialProxy", SpecialProxy},
            {"RoutingMark", RoutingMark},
            {"ListenConfigForAPI", lc}});
}

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

std::string OptionRecord::JSON() const {
  json::object o;
  Base().WriteJSON(o);
  WriteJSON(o);
  return json::serialize(o);
}

bool OptionRecord::Equal(const constant::InboundConfig& other) const {
  auto* o = dynamic_cast<const OptionRecord*>(&other);
  if (o == nullptr) return false;
  return JSON() == o->JSON();
}

json::value UsersJSON(const AuthUsers& users) {
  if (!users) return nullptr;
  json::array out;
  for (const auto& u : *users) out.push_back(json::object{{"Username", u.Username}, {"Password", u.Password}});
  return out;
}

AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return GlobalAuthStore();
  if (users->empty()) return EmptyAuthStore();
  std::vector<auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return NewAuthStore(auth::NewAuthenticator(list));
}

Result<Base> Base::NewBase(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = netip::IPAddr::Parse(option.Listen);
  if (!ip) return Error::Format("ParseAddr({}): unable to parse IP", textfmt::Quote(option.Listen));
  auto ports = utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return ports.error();
  Base b;
  b.option_ = &option;
  b.name_ = option.NameStr;
  b.specialRules_ = option.SpecialRules;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  if (option.ListenConfigForAPI) {
    b.listenConfig_ = option.ListenConfigForAPI;
  } else {
    auto lc = std::make_shared<adapter::inbound::ListenConfig>();
    lc->SetRouteMark(option.RoutingMark);
    b.listenConfig_ = std::move(lc);
  }
  return b;
}

std::vector<std::string> Base::Addresses() const {
  const std::string host = listenAddr_.String();
  std::vector<std::string> out;
  if (ports_.empty()) {
    out.push_back(netip::JoinHostPort(host, "0"));
    return out;
  }
  ports_.Range([&](uint16_t p) {
    out.push_back(netip::JoinHostPort(host, std::to_string(p)));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const { return fmt::format("{}", fmt::join(Addresses(), ",")); }

}  // namespace veltrane::listener::inbound
