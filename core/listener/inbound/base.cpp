#include "core/listener/inbound/base.h"

#include "core/adapter/inbound/listen.h"
#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

namespace veltrane::listener::inbound {

void JSONWriter::Sep() {
  if (!first_) out_ += ',';
  first_ = false;
}

JSONWriter& JSONWriter::Begin() {
  Sep();
  out_ += '{';
  first_ = true;
  return *this;
}

JSONWriter& JSONWriter::End() {
  out_ += '}';
  first_ = false;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view k) {
  Str(k);
  out_ += ':';
  first_ = true;
  return *this;
}

JSONWriter& JSONWriter::Str(std::string_view s) {
  Sep();
  out_ += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          out_ += fmt::format("\\u{:04x}", c);
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  Sep();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  Sep();
  out_ += json;
  return *this;
}

JSONWriter& JSONWriter::Strs(const std::vector<std::string>& v) {
  Sep();
  out_ += '[';
  first_ = true;
  for (const auto& s : v) Str(s);
  out_ += ']';
  first_ = false;
  return *this;
}

JSONWriter& JSONWriter::Strs(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Null();
  return Strs(*v);
}

void BaseOption::WriteJSON(JSONWriter& w) const {
  w.Key("NameStr").Str(NameStr);
  w.Key("Listen").Str(Listen);
  w.Key("Port").Str(Port);
  w.Key("SpecialRules").Str(SpecialRules);
  w.Key("SpecialProxy").Str(SpecialProxy);
  w.Key("RoutingMark").Int(RoutingMark);
  // A configuration only code supplies compares by identity.
  if (ListenConfigForAPI) {
    w.Key("ListenConfigForAPI").Str(fmt::format("{}", static_cast<const void*>(ListenConfigForAPI.get())));
  } else {
    w.Key("ListenConfigForAPI").Null();
  }
}

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

bool OptionRecord::Equal(const constant::InboundConfig& other) const {
  auto* o = dynamic_cast<const OptionRecord*>(&other);
  if (o == nullptr) return false;
  return JSON() == o->JSON();
}

void WriteUsers(JSONWriter& w, const AuthUsers& users) {
  if (!users) {
    w.Null();
    return;
  }
  std::string out = "[";
  for (const auto& u : *users) {
    JSONWriter one;
    one.Begin().Key("Username").Str(u.Username).Key("Password").Str(u.Password).End();
    if (out.size() > 1) out += ',';
    out += one.Text();
  }
  out += ']';
  w.Raw(out);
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
