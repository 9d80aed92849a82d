// The option records of the protocol-server entries and the sub-records
// they share (camouflage layers, multiplex setting), each with its
// conversion into the server records of listener/config. A sub-record whose
// fields are exactly its server record's derives from it and only adds the
// entry's keys.
#pragma once

#include "core/listener/config/config.h"
#include "core/listener/inbound/base.h"
#include "core/listener/inbound/options.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener::inbound {

struct ShadowTLSUserOption : config::ShadowTLSUser {
  static void Describe(structure::Record<ShadowTLSUserOption>& r) {
    r.Field("Name", &ShadowTLSUserOption::Name, R"(inbound:"name,omitempty")");
    r.Field("Password", &ShadowTLSUserOption::Password, R"(inbound:"password,omitempty")");
  }
};
struct ShadowTLSHandshakeOption : config::ShadowTLSHandshakeOptions {
  static void Describe(structure::Record<ShadowTLSHandshakeOption>& r) {
    r.Field("Dest", &ShadowTLSHandshakeOption::Dest, R"(inbound:"dest")");
    r.Field("Proxy", &ShadowTLSHandshakeOption::Proxy, R"(inbound:"proxy,omitempty")");
  }
};
struct ShadowTLSOption {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUserOption>> Users;
  ShadowTLSHandshakeOption Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOption>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static void Describe(structure::Record<ShadowTLSOption>& r) {
    r.Field("Enable", &ShadowTLSOption::Enable, R"(inbound:"enable")");
    r.Field("Version", &ShadowTLSOption::Version, R"(inbound:"version,omitempty")");
    r.Field("Password", &ShadowTLSOption::Password, R"(inbound:"password,omitempty")");
    r.Field("Users", &ShadowTLSOption::Users, R"(inbound:"users,omitempty")");
    r.Field("Handshake", &ShadowTLSOption::Handshake, R"(inbound:"handshake,omitempty")");
    r.Field("HandshakeForServerName", &ShadowTLSOption::HandshakeForServerName,
            R"(inbound:"handshake-for-server-name,omitempty")");
    r.Field("StrictMode", &ShadowTLSOption::StrictMode, R"(inbound:"strict-mode,omitempty")");
    r.Field("WildcardSNI", &ShadowTLSOption::WildcardSNI, R"(inbound:"wildcard-sni,omitempty")");
  }
  config::ShadowTLS Build() const {
    config::ShadowTLS s{Enable, Version, Password, std::nullopt, Handshake, std::nullopt, StrictMode, WildcardSNI};
    if (Users) s.Users.emplace(Users->begin(), Users->end());
    if (HandshakeForServerName) {
      s.HandshakeForServerName.emplace(HandshakeForServerName->begin(), HandshakeForServerName->end());
    }
    return s;
  }
};

struct ResTLSOption : config::ResTLS {
  static void Describe(structure::Record<ResTLSOption>& r) {
    r.Field("Enable", &ResTLSOption::Enable, R"(inbound:"enable")");
    r.Field("Dest", &ResTLSOption::Dest, R"(inbound:"dest")");
    r.Field("Password", &ResTLSOption::Password, R"(inbound:"password")");
    r.Field("RestlsScript", &ResTLSOption::RestlsScript, R"(inbound:"restls-script,omitempty")");
    r.Field("MinRecordLen", &ResTLSOption::MinRecordLen, R"(inbound:"min-record-len,omitempty")");
    r.Field("RateLimit", &ResTLSOption::RateLimit, R"(inbound:"rate-limit,omitempty")");
    r.Field("Proxy", &ResTLSOption::Proxy, R"(inbound:"proxy,omitempty")");
  }
  config::ResTLS Build() const { return *this; }
};

struct JLSUserOption : config::JLSUser {
  static void Describe(structure::Record<JLSUserOption>& r) {
    r.Field("Username", &JLSUserOption::Username, R"(inbound:"username")");
    r.Field("Password", &JLSUserOption::Password, R"(inbound:"password")");
  }
};
struct JLSOption {
  bool Enable = false;
  std::optional<std::vector<JLSUserOption>> Users;
  std::string SNI;
  std::string Dest;
  std::optional<std::vector<std::string>> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
  static void Describe(structure::Record<JLSOption>& r) {
    r.Field("Enable", &JLSOption::Enable, R"(inbound:"enable")");
    r.Field("Users", &JLSOption::Users, R"(inbound:"users")");
    r.Field("SNI", &JLSOption::SNI, R"(inbound:"sni,omitempty")");
    r.Field("Dest", &JLSOption::Dest, R"(inbound:"dest")");
    r.Field("ALPN", &JLSOption::ALPN, R"(inbound:"alpn,omitempty")");
    r.Field("Proxy", &JLSOption::Proxy, R"(inbound:"proxy,omitempty")");
    r.Field("RateLimit", &JLSOption::RateLimit, R"(inbound:"rate-limit,omitempty")");
  }
  config::JLSConfig Build() const {
    config::JLSConfig j{Enable, std::nullopt, SNI, Dest, ALPN, Proxy, RateLimit};
    if (Users) j.Users.emplace(Users->begin(), Users->end());
    return j;
  }
};

struct BrutalOption : config::BrutalOptions {
  static void Describe(structure::Record<BrutalOption>& r) {
    r.Field("Enabled", &BrutalOption::Enabled, R"(inbound:"enabled,omitempty")");
    r.Field("Up", &BrutalOption::Up, R"(inbound:"up,omitempty")");
    r.Field("Down", &BrutalOption::Down, R"(inbound:"down,omitempty")");
  }
};
struct MuxOptionRecord {
  bool Padding = false;
  BrutalOption Brutal;
  static void Describe(structure::Record<MuxOptionRecord>& r) {
    r.Field("Padding", &MuxOptionRecord::Padding, R"(inbound:"padding,omitempty")");
    r.Field("Brutal", &MuxOptionRecord::Brutal, R"(inbound:"brutal,omitempty")");
  }
  config::MuxOption Build() const { return {Padding, Brutal}; }
};

// The camouflage layers a server entry may put in front of its protocol.
struct CamouflageKeys {
  ShadowTLSOption ShadowTLS;
  ResTLSOption ResTLS;
  JLSOption JLSConfig;
  // Copies the layers into a server record with the same field names.
  template <typename Record>
  void FillCamouflage(Record& s) const {
    s.ShadowTLS = ShadowTLS.Build();
    s.ResTLS = ResTLS.Build();
    s.JLSConfig = JLSConfig.Build();
  }
};
template <typename Self>
void DescribeCamouflageKeys(structure::Record<Self>& r) {
  r.Field("ShadowTLS", &Self::ShadowTLS, R"(inbound:"shadow-tls,omitempty")");
  r.Field("ResTLS", &Self::ResTLS, R"(inbound:"res-tls,omitempty")");
  r.Field("JLSConfig", &Self::JLSConfig, R"(inbound:"jls-config,omitempty")");
}

inline config::RealityConfig BuildReality(const std::optional<RealityOption>& o) {
  if (!o) return {};
  return {o->Dest,  o->PrivateKey, o->ShortID, o->ServerNames, o->MaxTimeDifference,
          o->Proxy, o->LimitFallbackUpload, o->LimitFallbackDownload};
}

// The TLS keys, layers and fronts the Trojan, VLESS and VMess entries share,
// described in their record order.
struct V2ServerKeys : CamouflageKeys, config::ServerTLSKeys {
  std::string WsPath;
  std::string GrpcServiceName;
  std::optional<RealityOption> RealityConfig;
  MuxOptionRecord MuxOption;
  // Copies these into a server record with the same field names.
  template <typename Record>
  void Fill(Record& s) const {
    s.WsPath = WsPath;
    s.GrpcServiceName = GrpcServiceName;
    FillServerTLSKeys(*this, s);
    FillCamouflage(s);
    s.RealityConfig = BuildReality(RealityConfig);
    s.MuxOption = MuxOption.Build();
  }
};
template <typename Self>
void DescribeV2ServerKeys(structure::Record<Self>& r) {
  r.Field("WsPath", &Self::WsPath, R"(inbound:"ws-path,omitempty")");
  r.Field("GrpcServiceName", &Self::GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")");
  DescribeServerTLSKeys(r);
  DescribeCamouflageKeys(r);
  r.Field("RealityConfig", &Self::RealityConfig, R"(inbound:"reality-config,omitempty")");
  r.Field("MuxOption", &Self::MuxOption, R"(inbound:"mux-option,omitempty")");
}

struct TrojanUserOption : config::TrojanUser {
  static void Describe(structure::Record<TrojanUserOption>& r) {
    r.Field("Username", &TrojanUserOption::Username, R"(inbound:"username,omitempty")");
    r.Field("Password", &TrojanUserOption::Password, R"(inbound:"password")");
  }
};
struct TrojanSSOptionRecord : config::TrojanSSOption {
  static void Describe(structure::Record<TrojanSSOptionRecord>& r) {
    r.Field("Enabled", &TrojanSSOptionRecord::Enabled, R"(inbound:"enabled,omitempty")");
    r.Field("Method", &TrojanSSOptionRecord::Method, R"(inbound:"method,omitempty")");
    r.Field("Password", &TrojanSSOptionRecord::Password, R"(inbound:"password,omitempty")");
  }
};

struct TrojanOption final : OptionRecord, V2ServerKeys {
  BaseOption base;
  std::optional<std::vector<TrojanUserOption>> Users;
  bool AllowInsecure = false;
  TrojanSSOptionRecord SSOption;
  static void Describe(structure::Record<TrojanOption>& r) {
    r.Embed("BaseOption", &TrojanOption::base);
    r.Field("Users", &TrojanOption::Users, R"(inbound:"users,omitempty")");
    r.Field("AllowInsecure", &TrojanOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
    r.Field("SSOption", &TrojanOption::SSOption, R"(inbound:"ss-option,omitempty")");
    DescribeV2ServerKeys(r);
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  // The server record on listen.
  config::TrojanServer Server(std::string listen) const;
};

struct VlessUserOption : config::VlessUser {
  static void Describe(structure::Record<VlessUserOption>& r) {
    r.Field("Username", &VlessUserOption::Username, R"(inbound:"username,omitempty")");
    r.Field("UUID", &VlessUserOption::UUID, R"(inbound:"uuid")");
    r.Field("Flow", &VlessUserOption::Flow, R"(inbound:"flow,omitempty")");
  }
};

// Records decoded straight into their server form.
struct XHTTPOption : config::XHTTPConfig {
  static void Describe(structure::Record<XHTTPOption>& r);
};
struct MKCPOption : config::MKCPConfig {
  static void Describe(structure::Record<MKCPOption>& r);
};
struct ZorevOption : config::ZorevSettings {
  MKCPOption KCP;
  static void Describe(structure::Record<ZorevOption>& r);
  config::ZorevConfig Build() const;
};
struct TLSMirrorTimeOption : config::TLSMirrorTimeSpec {
  static void Describe(structure::Record<TLSMirrorTimeOption>& r);
};
struct TLSMirrorPaddingOption {
  bool Enabled = false;
  static void Describe(structure::Record<TLSMirrorPaddingOption>& r);
};
struct TLSMirrorEnrolmentOption : config::TLSMirrorConnectionEnrolment {
  static void Describe(structure::Record<TLSMirrorEnrolmentOption>& r);
};
struct TLSMirrorOption {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::optional<std::vector<uint16_t>> ExplicitNonceCipherSuites;
  TLSMirrorTimeOption DeferInstanceDerivedWriteTime;
  TLSMirrorPaddingOption TransportLayerPadding;
  std::optional<TLSMirrorEnrolmentOption> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  static void Describe(structure::Record<TLSMirrorOption>& r);
  config::TLSMirrorConfig Build() const;
};

struct VlessOption final : OptionRecord, V2ServerKeys {
  BaseOption base;
  std::optional<std::vector<VlessUserOption>> Users;
  std::string Decryption;
  XHTTPOption XHTTPConfig;
  bool AllowInsecure = false;
  static void Describe(structure::Record<VlessOption>& r);
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::VlessServer Server(std::string listen) const;
};

struct VmessUserOption : config::VmessUser {
  static void Describe(structure::Record<VmessUserOption>& r) {
    r.Field("Username", &VmessUserOption::Username, R"(inbound:"username,omitempty")");
    r.Field("UUID", &VmessUserOption::UUID, R"(inbound:"uuid")");
    r.Field("AlterID", &VmessUserOption::AlterID, R"(inbound:"alterId,omitempty")");
  }
};

struct VmessOption final : OptionRecord, V2ServerKeys {
  BaseOption base;
  std::optional<std::vector<VmessUserOption>> Users;
  TLSMirrorOption TLSMirrorConfig;
  ZorevOption ZorevConfig;
  MKCPOption MKCPConfig;
  static void Describe(structure::Record<VmessOption>& r);
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::VmessServer Server(std::string listen) const;
};

struct KcpTunOption : config::KcpTun {
  static void Describe(structure::Record<KcpTunOption>& r) {
    r.Field("Enable", &KcpTunOption::Enable, R"(inbound:"enable")");
#define VELTRANE_KCPTUN_DESCRIBE(field, key) \
  r.Field(#field, &KcpTunOption::field, R"(inbound:")" key R"(,omitempty")");
    VELTRANE_KCPTUN_KEYS(VELTRANE_KCPTUN_DESCRIBE)
#undef VELTRANE_KCPTUN_DESCRIBE
  }
  config::KcpTun Build() const { return *this; }
};

struct SimpleObfsOption : config::SimpleObfs {
  static void Describe(structure::Record<SimpleObfsOption>& r) {
    r.Field("Enable", &SimpleObfsOption::Enable, R"(inbound:"enable")");
    r.Field("Mode", &SimpleObfsOption::Mode, R"(inbound:"mode,omitempty")");
  }
};

struct ShadowSocksOption final : OptionRecord, CamouflageKeys {
  BaseOption base;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  MuxOptionRecord MuxOption;
  KcpTunOption KcpTun;
  SimpleObfsOption SimpleObfs;
  static void Describe(structure::Record<ShadowSocksOption>& r) {
    r.Embed("BaseOption", &ShadowSocksOption::base);
    r.Field("Password", &ShadowSocksOption::Password, R"(inbound:"password")");
    r.Field("Cipher", &ShadowSocksOption::Cipher, R"(inbound:"cipher")");
    r.Field("UDP", &ShadowSocksOption::UDP, R"(inbound:"udp,omitempty")");
    r.Field("MuxOption", &ShadowSocksOption::MuxOption, R"(inbound:"mux-option,omitempty")");
    DescribeCamouflageKeys(r);
    r.Field("KcpTun", &ShadowSocksOption::KcpTun, R"(inbound:"kcp-tun,omitempty")");
    r.Field("SimpleObfs", &ShadowSocksOption::SimpleObfs, R"(inbound:"simple-obfs,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::ShadowsocksServer Server(std::string listen) const;
};

struct AnyTLSOption final : OptionRecord, CamouflageKeys, config::ServerTLSKeys {
  BaseOption base;
  std::map<std::string, std::string> Users;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  static void Describe(structure::Record<AnyTLSOption>& r) {
    r.Embed("BaseOption", &AnyTLSOption::base);
    r.Field("Users", &AnyTLSOption::Users, R"(inbound:"users,omitempty")");
    DescribeServerTLSKeys(r);
    DescribeCamouflageKeys(r);
    r.Field("AllowInsecure", &AnyTLSOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
    r.Field("PaddingScheme", &AnyTLSOption::PaddingScheme, R"(inbound:"padding-scheme,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::AnyTLSServer Server(std::string listen) const;
};

struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Record<SnellObfsOption>& r) {
    r.Field("Mode", &SnellObfsOption::Mode, R"(inbound:"mode")");
    r.Field("Host", &SnellObfsOption::Host, R"(inbound:"host")");
  }
};

struct SnellOption final : OptionRecord, CamouflageKeys {
  BaseOption base;
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::optional<SnellObfsOption> ObfsOpts;
  static void Describe(structure::Record<SnellOption>& r) {
    r.Embed("BaseOption", &SnellOption::base);
    r.Field("Psk", &SnellOption::Psk, R"(inbound:"psk")");
    r.Field("Version", &SnellOption::Version, R"(inbound:"version,omitempty")");
    r.Field("UDP", &SnellOption::UDP, R"(inbound:"udp,omitempty")");
    r.Field("ObfsOpts", &SnellOption::ObfsOpts, R"(inbound:"obfs-opts,omitempty")");
    DescribeCamouflageKeys(r);
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::SnellServer Server(std::string listen) const;
};

struct TuicOption final : OptionRecord, config::TuicSettings {
  BaseOption base;
  MuxOptionRecord MuxOption;
  static void Describe(structure::Record<TuicOption>& r) {
    r.Embed("BaseOption", &TuicOption::base);
    r.Field("Token", &TuicOption::Token, R"(inbound:"token,omitempty")");
    r.Field("Users", &TuicOption::Users, R"(inbound:"users,omitempty")");
    DescribeServerTLSKeys(r);
    r.Field("CongestionController", &TuicOption::CongestionController, R"(inbound:"congestion-controller,omitempty")");
    r.Field("MaxIdleTime", &TuicOption::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")");
    r.Field("AuthenticationTimeout", &TuicOption::AuthenticationTimeout,
            R"(inbound:"authentication-timeout,omitempty")");
    r.Field("ALPN", &TuicOption::ALPN, R"(inbound:"alpn,omitempty")");
    r.Field("MaxUdpRelayPacketSize", &TuicOption::MaxUdpRelayPacketSize,
            R"(inbound:"max-udp-relay-packet-size,omitempty")");
    r.Field("CWND", &TuicOption::CWND, R"(inbound:"cwnd,omitempty")");
    r.Field("BBRProfile", &TuicOption::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
    r.Field("MuxOption", &TuicOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::TuicServer Server(std::string listen) const;
};

struct TrustTunnelOption final : OptionRecord, config::ServerTLSKeys {
  BaseOption base;
  AuthUsers Users;
  std::optional<std::vector<std::string>> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  static void Describe(structure::Record<TrustTunnelOption>& r) {
    r.Embed("BaseOption", &TrustTunnelOption::base);
    r.Field("Users", &TrustTunnelOption::Users, R"(inbound:"users,omitempty")");
    DescribeServerTLSKeys(r);
    r.Field("Network", &TrustTunnelOption::Network, R"(inbound:"network,omitempty")");
    r.Field("CongestionController", &TrustTunnelOption::CongestionController,
            R"(inbound:"congestion-controller,omitempty")");
    r.Field("CWND", &TrustTunnelOption::CWND, R"(inbound:"cwnd,omitempty")");
    r.Field("BBRProfile", &TrustTunnelOption::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::TrustTunnelServer Server(std::string listen) const;
};

struct Hysteria2RealmOptionRecord : config::Hysteria2RealmOption {
  static void Describe(structure::Record<Hysteria2RealmOptionRecord>& r) {
    using S = Hysteria2RealmOptionRecord;
    r.Field("Enable", &S::Enable, R"(inbound:"enable,omitempty")");
    r.Field("ServerURL", &S::ServerURL, R"(inbound:"server-url,omitempty")");
    r.Field("Token", &S::Token, R"(inbound:"token,omitempty")");
    r.Field("RealmID", &S::RealmID, R"(inbound:"realm-id,omitempty")");
    r.Field("STUNServers", &S::STUNServers, R"(inbound:"stun-servers,omitempty")");
    r.Field("SNI", &S::SNI, R"(inbound:"sni,omitempty")");
    r.Field("SkipCertVerify", &S::SkipCertVerify, R"(inbound:"skip-cert-verify,omitempty")");
    r.Field("NameCertVerify", &S::NameCertVerify, R"(inbound:"name-cert-verify,omitempty")");
    r.Field("Fingerprint", &S::Fingerprint, R"(inbound:"fingerprint,omitempty")");
    r.Field("Certificate", &S::Certificate, R"(inbound:"certificate,omitempty")");
    r.Field("PrivateKey", &S::PrivateKey, R"(inbound:"private-key,omitempty")");
    r.Field("ALPN", &S::ALPN, R"(inbound:"alpn,omitempty")");
    r.Field("Proxy", &S::Proxy, R"(inbound:"proxy,omitempty")");
  }
  config::Hysteria2RealmOption Build() const { return *this; }
};

struct Hysteria2Option final : OptionRecord, config::Hysteria2Settings {
  BaseOption base;
  MuxOptionRecord MuxOption;
  Hysteria2RealmOptionRecord RealmOpts;
  static void Describe(structure::Record<Hysteria2Option>& r) {
    using S = Hysteria2Option;
    r.Embed("BaseOption", &S::base);
    r.Field("Users", &S::Users, R"(inbound:"users,omitempty")");
    r.Field("Obfs", &S::Obfs, R"(inbound:"obfs,omitempty")");
    r.Field("ObfsPassword", &S::ObfsPassword, R"(inbound:"obfs-password,omitempty")");
    r.Field("ObfsMinPacketSize", &S::ObfsMinPacketSize, R"(inbound:"obfs-min-packet-size,omitempty")");
    r.Field("ObfsMaxPacketSize", &S::ObfsMaxPacketSize, R"(inbound:"obfs-max-packet-size,omitempty")");
    DescribeServerTLSKeys(r, true);
    r.Field("MaxIdleTime", &S::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")");
    r.Field("ALPN", &S::ALPN, R"(inbound:"alpn,omitempty")");
    r.Field("Up", &S::Up, R"(inbound:"up,omitempty")");
    r.Field("Down", &S::Down, R"(inbound:"down,omitempty")");
    r.Field("IgnoreClientBandwidth", &S::IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")");
    r.Field("Masquerade", &S::Masquerade, R"(inbound:"masquerade,omitempty")");
    r.Field("CWND", &S::CWND, R"(inbound:"cwnd,omitempty")");
    r.Field("BBRProfile", &S::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
    r.Field("UdpMTU", &S::UdpMTU, R"(inbound:"udp-mtu,omitempty")");
    r.Field("MuxOption", &S::MuxOption, R"(inbound:"mux-option,omitempty")");
    r.Field("RealmOpts", &S::RealmOpts, R"(inbound:"realm-opts,omitempty")");
    r.Field("InitialStreamReceiveWindow", &S::InitialStreamReceiveWindow,
            R"(inbound:"initial-stream-receive-window,omitempty")");
    r.Field("MaxStreamReceiveWindow", &S::MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")");
    r.Field("InitialConnectionReceiveWindow", &S::InitialConnectionReceiveWindow,
            R"(inbound:"initial-connection-receive-window,omitempty")");
    r.Field("MaxConnectionReceiveWindow", &S::MaxConnectionReceiveWindow,
            R"(inbound:"max-connection-receive-window,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::Hysteria2Server Server(std::string listen) const;
};

struct ShadowQuicUserOption : config::ShadowQuicUser {
  static void Describe(structure::Record<ShadowQuicUserOption>& r) {
    r.Field("Username", &ShadowQuicUserOption::Username, R"(inbound:"username")");
    r.Field("Password", &ShadowQuicUserOption::Password, R"(inbound:"password")");
  }
};
struct ShadowQuicUpstreamOption : config::ShadowQuicJLSUpstream {
  static void Describe(structure::Record<ShadowQuicUpstreamOption>& r) {
    r.Field("Addr", &ShadowQuicUpstreamOption::Addr, R"(inbound:"addr")");
    r.Field("SNI", &ShadowQuicUpstreamOption::SNI, R"(inbound:"sni,omitempty")");
    r.Field("Proxy", &ShadowQuicUpstreamOption::Proxy, R"(inbound:"proxy,omitempty")");
    r.Field("RateLimit", &ShadowQuicUpstreamOption::RateLimit, R"(inbound:"rate-limit,omitempty")");
  }
};

struct ShadowQuicOption final : OptionRecord, config::ShadowQuicSettings {
  BaseOption base;
  std::optional<std::vector<ShadowQuicUserOption>> Users;
  ShadowQuicUpstreamOption JLSUpstream;
  MuxOptionRecord MuxOption;
  static void Describe(structure::Record<ShadowQuicOption>& r) {
    using S = ShadowQuicOption;
    r.Embed("BaseOption", &S::base);
    r.Field("Users", &S::Users, R"(inbound:"users,omitempty")");
    r.Field("JLSUpstream", &S::JLSUpstream, R"(inbound:"jls-upstream")");
    r.Field("ALPN", &S::ALPN, R"(inbound:"alpn,omitempty")");
    r.Field("QUICVersions", &S::QUICVersions, R"(inbound:"quic-versions,omitempty")");
    r.Field("ZeroRTT", &S::ZeroRTT, R"(inbound:"zero-rtt,omitempty")");
    r.Field("CongestionController", &S::CongestionController, R"(inbound:"congestion-controller,omitempty")");
    r.Field("Up", &S::Up, R"(inbound:"up,omitempty")");
    r.Field("Down", &S::Down, R"(inbound:"down,omitempty")");
    r.Field("IgnoreClientBandwidth", &S::IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")");
    r.Field("MaxIdleTime", &S::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")");
    r.Field("MaxDatagramFrameSize", &S::MaxDatagramFrameSize, R"(inbound:"max-datagram-frame-size,omitempty")");
    r.Field("ReceiveWindowConn", &S::ReceiveWindowConn, R"(inbound:"recv-window-conn,omitempty")");
    r.Field("ReceiveWindow", &S::ReceiveWindow, R"(inbound:"recv-window,omitempty")");
    r.Field("DisableMTUDiscovery", &S::DisableMTUDiscovery, R"(inbound:"disable-mtu-discovery,omitempty")");
    r.Field("CWND", &S::CWND, R"(inbound:"cwnd,omitempty")");
    r.Field("BBRProfile", &S::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
    r.Field("MuxOption", &S::MuxOption, R"(inbound:"mux-option,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::ShadowQuicServer Server(std::string listen) const;
};

struct Hysteria2RealmServerOption final : OptionRecord, config::Hysteria2RealmSettings {
  BaseOption base;
  static void Describe(structure::Record<Hysteria2RealmServerOption>& r) {
    using S = Hysteria2RealmServerOption;
    r.Embed("BaseOption", &S::base);
    r.Field("Token", &S::Token, R"(inbound:"token")");
    r.Field("MaxRealms", &S::MaxRealms, R"(inbound:"max-realms,omitempty")");
    r.Field("MaxRealmsPerIP", &S::MaxRealmsPerIP, R"(inbound:"max-realms-per-ip,omitempty")");
    r.Field("TrustedProxyHeader", &S::TrustedProxyHeader, R"(inbound:"trusted-proxy-header,omitempty")");
    r.Field("RealmNamePattern", &S::RealmNamePattern, R"(inbound:"realm-name-pattern,omitempty")");
    DescribeServerTLSKeys(r);
    r.Field("ALPN", &S::ALPN, R"(inbound:"alpn,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override;
  config::Hysteria2RealmServer Server(std::string listen) const;
};

}  // namespace veltrane::listener::inbound
