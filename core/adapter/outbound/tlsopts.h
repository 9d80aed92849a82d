// The option records of the TLS-family layers a proxy record may carry
// (ECH, REALITY, ShadowTLS, Restls, JLS, TLSMirror), the plugin records the
// Shadowsocks and Snell outbounds decode from their free-form options, and
// their conversions into the settings of the layers. Each conversion runs
// once, when the adapter is built; "none" means the layer is not set.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/structure/structure.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/reality.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/tlsmirror/tlsmirror.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;
  static void Describe(structure::Record<ECHOptions>& r);
  // None when not enabled; a malformed config is then ignored.
  Result<ech::ConfigPtr> Parse() const;
};

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static void Describe(structure::Record<RealityOptions>& r);
  Result<std::optional<tls::RealityConfig>> Parse() const;
};

struct ShadowTLSOptions {
  std::string Password;
  int Version = 0;
  static void Describe(structure::Record<ShadowTLSOptions>& r);
  Result<std::shared_ptr<const transport::shadowtls::Config>> Parse() const;
};

struct RestlsOptions {
  std::string Password;
  std::string VersionHint;
  std::string RestlsScript;
  static void Describe(structure::Record<RestlsOptions>& r);
  Result<std::shared_ptr<transport::restls::ClientConfig>> Parse(const std::string& server_name,
                                                                 const std::string& client_fingerprint) const;
};

struct JLSOptions {
  std::string Username;
  std::string Password;
  static void Describe(structure::Record<JLSOptions>& r);
  // The inline check of the adapters: none when both are empty.
  Result<std::optional<transport::jls::Config>> Check() const;
};

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  static void Describe(structure::Record<TLSMirrorTimeSpec>& r);
};
struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;
  static void Describe(structure::Record<TLSMirrorTransportLayerPadding>& r);
};
struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
  static void Describe(structure::Record<TLSMirrorConnectionEnrolment>& r);
};
struct TLSMirrorTrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
  static void Describe(structure::Record<TLSMirrorTrafficHeader>& r);
};
struct TLSMirrorTrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
  static void Describe(structure::Record<TLSMirrorTrafficTransferCandidate>& r);
};
struct TLSMirrorTrafficStep {
  std::string Name, Host, Path, Method;
  std::vector<TLSMirrorTrafficHeader> Headers;
  std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TLSMirrorTimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
  static void Describe(structure::Record<TLSMirrorTrafficStep>& r);
  transport::tlsmirror::TrafficStep Build() const;
};
struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> Steps;
  static void Describe(structure::Record<TLSMirrorTrafficGenerator>& r);
  std::optional<transport::tlsmirror::TrafficGenerator> Build() const;
};
struct TLSMirrorOptions {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  TLSMirrorTrafficGenerator EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;
  static void Describe(structure::Record<TLSMirrorOptions>& r);
  std::shared_ptr<const transport::tlsmirror::Config> Build() const;
};

// Plugin records (tag "obfs").
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  static void Describe(structure::Record<ShadowTLSPluginOption>& r);
  transport::shadowtls::ShadowTLSOption Build(const std::string& client_fingerprint) const;
};

struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool ForceTLS12 = false;
  static void Describe(structure::Record<RestlsPluginOption>& r);
  Result<std::shared_ptr<transport::restls::ClientConfig>> Build(const std::string& client_fingerprint) const;
};

struct JLSPluginOption {
  std::string Host;
  std::string Username;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  static void Describe(structure::Record<JLSPluginOption>& r);
  Result<std::shared_ptr<transport::jls::ClientConfig>> Build(const std::string& client_fingerprint) const;
};

// The decoder of the plugin records: tag "obfs", weak typing.
structure::Decoder PluginOptionDecoder();

}  // namespace veltrane::adapter::outbound
