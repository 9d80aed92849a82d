// The frame every entry of the listeners section shares: the common keys
// (BaseOption), the parsed listen address and ports (Base), the users list
// turned into a store, and the equality of option records that lets a
// reload keep an unchanged listener running.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/ranges.h"
#include "core/constant/listener.h"
#include "core/listener/base/auth.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener::inbound {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  int32_t RoutingMark = 0;
  // Only code supplies it; no key decodes it.
  std::shared_ptr<constant::InboundListenConfig> ListenConfigForAPI;

  static void Describe(structure::Record<BaseOption>& r) {
    r.Field("NameStr", &BaseOption::NameStr, R"(inbound:"name")");
    r.Field("Listen", &BaseOption::Listen, R"(inbound:"listen,omitempty")");
    r.Field("Port", &BaseOption::Port, R"(inbound:"port,omitempty")");
    r.Field("SpecialRules", &BaseOption::SpecialRules, R"(inbound:"rule,omitempty")");
    r.Field("SpecialProxy", &BaseOption::SpecialProxy, R"(inbound:"proxy,omitempty")");
    r.Field("RoutingMark", &BaseOption::RoutingMark, R"(inbound:"routing-mark,omitempty")");
  }
  // Every field under its name, in field order, into the record's object.
  void WriteJSON(boost::json::object& o) const;
  // in-name, special rules, special proxy.
  adapter::inbound::Additions Additions() const;
};

// An option record: Equal compares canonical JSON texts (every field under
// its name in field order, absent values as null), so records of two types
// with the same fields and values are equal.
class OptionRecord : public constant::InboundConfig {
 public:
  virtual const BaseOption& Base() const = 0;
  virtual BaseOption& Base() = 0;
  // The fields after BaseOption's, into the record's object.
  virtual void WriteJSON(boost::json::object& o) const = 0;
  // The whole record as text.
  std::string JSON() const;
  std::string Name() const override { return Base().NameStr; }
  bool Equal(const constant::InboundConfig& other) const override;
};

struct AuthUser {
  std::string Username;
  std::string Password;
  static void Describe(structure::Record<AuthUser>& r) {
    r.Field("Username", &AuthUser::Username, R"(inbound:"username")");
    r.Field("Password", &AuthUser::Password, R"(inbound:"password")");
  }
};
// Absent, empty and non-empty are three different choices.
using AuthUsers = std::optional<std::vector<AuthUser>>;
boost::json::value UsersJSON(const AuthUsers& users);

// Absent: the global store (and the LAN policy); empty: no authentication;
// otherwise a new store of exactly these users.
AuthStorePtr GetAuthStore(const AuthUsers& users);

// The parsed common part of an entry.
class Base {
 public:
  // Writes "0.0.0.0" into an empty Listen of the caller's record.
  static Result<Base> NewBase(BaseOption& option);

  const std::string& Name() const { return name_; }
  // Every configured address as host:port, joined by ","; port 0 when the
  // entry has no port.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
  adapter::inbound::Additions Additions() const { return option_->Additions(); }
  // The record's own listen configuration, or null for a fresh one with the
  // record's routing mark (see ListenConfig()).
  const constant::InboundListenConfig* ListenConfig() const { return listenConfig_.get(); }
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  const BaseOption* option_ = nullptr;
  std::string name_;
  std::string specialRules_;
  netip::IPAddr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
  std::shared_ptr<constant::InboundListenConfig> listenConfig_;
};

}  // namespace veltrane::listener::inbound
