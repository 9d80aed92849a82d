// The option records of the listeners entries served by the engine's own
// port listeners: http, socks, mixed, redir, tproxy and tunnel. Each type's
// entry, constructor and registration line are in the file of its name.
#pragma once

#include "core/listener/base/listen.h"
#include "core/listener/config/config.h"
#include "core/listener/inbound/base.h"

#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener::inbound {

struct RealityLimitFallback : config::RealityFallbackLimit {
  static void Describe(structure::Record<RealityLimitFallback>& r) {
    r.Field("AfterBytes", &RealityLimitFallback::AfterBytes, R"(inbound:"after-bytes,omitempty")");
    r.Field("BytesPerSec", &RealityLimitFallback::BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")");
    r.Field("BurstBytesPerSec", &RealityLimitFallback::BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")");
  }
  boost::json::object JSON() const;
};

// The listener's REALITY settings and the fallback limits.
struct RealityOption : RealitySettings {
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static void Describe(structure::Record<RealityOption>& r) {
    r.Field("Dest", &RealityOption::Dest, R"(inbound:"dest")");
    r.Field("PrivateKey", &RealityOption::PrivateKey, R"(inbound:"private-key")");
    r.Field("ShortID", &RealityOption::ShortID, R"(inbound:"short-id")");
    r.Field("ServerNames", &RealityOption::ServerNames, R"(inbound:"server-names")");
    r.Field("MaxTimeDifference", &RealityOption::MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")");
    r.Field("Proxy", &RealityOption::Proxy, R"(inbound:"proxy,omitempty")");
    r.Field("LimitFallbackUpload", &RealityOption::LimitFallbackUpload, R"(inbound:"limit-fallback-upload,omitempty")");
    r.Field("LimitFallbackDownload", &RealityOption::LimitFallbackDownload,
            R"(inbound:"limit-fallback-download,omitempty")");
  }
  boost::json::object JSON() const;
};

// The certificate keys of a TLS server entry, described in the entries'
// order; with pairRequired certificate and private-key are never left out
// when written.
template <typename Self>
void DescribeServerTLSKeys(structure::Record<Self>& r, bool pairRequired = false) {
  const char* cert = pairRequired ? R"(inbound:"certificate")" : R"(inbound:"certificate,omitempty")";
  const char* key = pairRequired ? R"(inbound:"private-key")" : R"(inbound:"private-key,omitempty")";
  r.Field("Certificate", &Self::Certificate, cert);
  r.Field("PrivateKey", &Self::PrivateKey, key);
  r.Field("ClientAuthType", &Self::ClientAuthType, R"(inbound:"client-auth-type,omitempty")");
  r.Field("ClientAuthCert", &Self::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")");
  r.Field("EchKey", &Self::EchKey, R"(inbound:"ech-key,omitempty")");
}
// Copies the certificate keys of an entry into its server record.
inline void FillServerTLSKeys(const config::ServerTLSKeys& from, config::ServerTLSKeys& to) { to = from; }

// The TLS keys the http, socks and mixed entries share.
struct TLSKeys : config::ServerTLSKeys {
  std::optional<RealityOption> RealityConfig;
  void WriteTLSJSON(boost::json::object& o) const;
  AuthServer Server(const std::string& listen, AuthStorePtr store) const;
};

template <typename Self>
void DescribeTLSKeys(structure::Record<Self>& r) {
  DescribeServerTLSKeys(r);
  r.Field("RealityConfig", &Self::RealityConfig, R"(inbound:"reality-config,omitempty")");
}

struct HTTPOption final : OptionRecord, TLSKeys {
  BaseOption base;
  AuthUsers Users;
  static void Describe(structure::Record<HTTPOption>& r) {
    r.Embed("BaseOption", &HTTPOption::base);
    r.Field("Users", &HTTPOption::Users, R"(inbound:"users,omitempty")");
    DescribeTLSKeys(r);
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
};

// socks and mixed share one field list, so their records compare equal
// when all values are.
struct SocksOption final : OptionRecord, TLSKeys {
  BaseOption base;
  AuthUsers Users;
  bool UDP = false;
  static void Describe(structure::Record<SocksOption>& r) {
    r.Embed("BaseOption", &SocksOption::base);
    r.Field("Users", &SocksOption::Users, R"(inbound:"users,omitempty")");
    r.Field("UDP", &SocksOption::UDP, R"(inbound:"udp,omitempty")");
    DescribeTLSKeys(r);
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
};
using MixedOption = SocksOption;

struct RedirOption final : OptionRecord {
  BaseOption base;
  static void Describe(structure::Record<RedirOption>& r) { r.Embed("BaseOption", &RedirOption::base); }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
};

struct TProxyOption final : OptionRecord {
  BaseOption base;
  bool UDP = false;
  static void Describe(structure::Record<TProxyOption>& r) {
    r.Embed("BaseOption", &TProxyOption::base);
    r.Field("UDP", &TProxyOption::UDP, R"(inbound:"udp,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
};

struct TunnelOption final : OptionRecord {
  BaseOption base;
  std::optional<std::vector<std::string>> Network;
  std::string Target;
  static void Describe(structure::Record<TunnelOption>& r) {
    r.Embed("BaseOption", &TunnelOption::base);
    r.Field("Network", &TunnelOption::Network, R"(inbound:"network,omitempty")");
    r.Field("Target", &TunnelOption::Target, R"(inbound:"target,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
};

}  // namespace veltrane::listener::inbound
