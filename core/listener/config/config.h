// The server records the protocol listeners are started from, and the
// camouflage and multiplex sub-records they embed. A record's String is its
// JSON text: two records are the same server exactly when their texts are
// equal. The texts hold passwords and keys; they are compared, never logged.
#pragma once

#include "core/transport/kcptun/settings.h"
#include "core/transport/xhttp/settings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener::config {

// The certificate keys of a TLS server: both texts, the ECH keys and the
// client-auth policy. Every TLS server record derives from it.
struct ServerTLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string EchKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};

struct ResTLS {
  bool Enable = false;
  std::string Dest;
  std::string Password;
  std::string RestlsScript;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;
  std::string String() const;
};

struct JLSUser {
  std::string Username;
  std::string Password;
};
struct JLSConfig {
  bool Enable = false;
  std::optional<std::vector<JLSUser>> Users;
  std::string SNI;
  std::string Dest;
  std::optional<std::vector<std::string>> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
};

struct RealityFallbackLimit {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ShortID;
  std::optional<std::vector<std::string>> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
  RealityFallbackLimit LimitFallbackUpload;
  RealityFallbackLimit LimitFallbackDownload;
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct TrojanUser {
  std::string Username;
  std::string Password;
};
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

struct TrojanServer : ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<TrojanUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  bool AllowInsecure = false;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  std::string String() const;
};

// The kcptun transport of the Shadowsocks server; zero values are the
// transport's defaults.
struct KcpTun : transport::kcptun::Settings {
  bool Enable = false;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};

// The XHTTP transport of the VLESS server; written whole, under the field
// names.
struct XHTTPConfig : transport::xhttp::Settings {
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
};

struct VlessServer : ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VlessUser>> Users;
  std::string Decryption;
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  bool AllowInsecure = false;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
};
struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};
struct TLSMirrorConfig {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::optional<std::vector<uint16_t>> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  bool TransportLayerPadding = false;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
};

// mKCP; zero values are the transport's defaults.
struct MKCPConfig {
  bool Enable = false;
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
};

// mekya: its settings, then the mKCP record it runs on.
struct ZorevSettings {
  bool Enable = false;
  std::string URL;
  int H2PoolSize = 0;
  int MaxWriteDelay = 0;
  int MaxRequestSize = 0;
  int PollingIntervalInitial = 0;
  int MaxWriteSize = 0;
  int MaxWriteDurationMs = 0;
  int MaxSimultaneousWriteConnection = 0;
  int PacketWritingBuffer = 0;
};
struct ZorevConfig : ZorevSettings {
  MKCPConfig KCP;
};

struct VmessServer : ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<VmessUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  config::RealityConfig RealityConfig;
  config::TLSMirrorConfig TLSMirrorConfig;
  config::ZorevConfig ZorevConfig;
  config::MKCPConfig MKCPConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

// The records of the servers that come with their own issues. Maps are
// user name (TUIC: UUID) to password; their texts list keys sorted. A
// server's *Settings part holds the fields its listeners entry gives as
// they are; the entry's record derives from the same part.
struct AnyTLSServer : ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  std::string String() const;
};

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};

struct Hysteria2Settings : ServerTLSKeys {
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
struct Hysteria2Server : Hysteria2Settings {
  bool Enable = false;
  std::string Listen;
  config::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  std::string String() const;
};

struct Hysteria2RealmSettings : ServerTLSKeys {
  std::string Token;
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::vector<std::string> ALPN;
};
struct Hysteria2RealmServer : Hysteria2RealmSettings {
  bool Enable = false;
  std::string Listen;
  std::string String() const;
};

struct ShadowQuicUser {
  std::string Username;
  std::string Password;
};
struct ShadowQuicJLSUpstream {
  std::string Addr;
  std::string SNI;
  std::string Proxy;
  uint64_t RateLimit = 0;
};
struct ShadowQuicSettings {
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = false;
  std::string CongestionController;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  int MaxIdleTime = 0;
  int MaxDatagramFrameSize = 0;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int CWND = 0;
  std::string BBRProfile;
};
struct ShadowQuicServer : ShadowQuicSettings {
  bool Enable = false;
  std::string Listen;
  std::vector<ShadowQuicUser> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  config::MuxOption MuxOption;
  std::string String() const;
};

// No Enable field.
struct SnellServer {
  std::string Listen;
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  std::string String() const;
};

struct SudokuSettings {
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
};
struct SudokuServer : SudokuSettings {
  bool Enable = false;
  std::string Listen;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TrustTunnelServer : ServerTLSKeys {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  std::string String() const;
};

struct TuicSettings : ServerTLSKeys {
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  std::string BBRProfile;
};
struct TuicServer : TuicSettings {
  bool Enable = false;
  std::string Listen;
  int MaxDatagramFrameSize = 0;
  config::MuxOption MuxOption;
  std::string String() const;
};

}  // namespace veltrane::listener::config
