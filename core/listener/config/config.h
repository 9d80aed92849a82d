// The server records the protocol listeners are started from, and the
// camouflage and multiplex sub-records they embed. A record's String is its
// JSON text: two records are the same server exactly when their texts are
// equal. The texts hold passwords and keys; they are compared, never logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::listener::config {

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

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<TrojanUser>> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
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
struct KcpTun {
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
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

}  // namespace veltrane::listener::config
