#include "core/adapter/outbound/tlsopts.h"

#include "core/common/base64/base64.h"

namespace veltrane::adapter::outbound {

void ECHOptions::Describe(structure::Record<ECHOptions>& r) {
  r.Field("Enable", &ECHOptions::Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")");
  r.Field("Config", &ECHOptions::Config, R"(proxy:"config,omitempty" obfs:"config,omitempty")");
  r.Field("QueryServerName", &ECHOptions::QueryServerName,
          R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")");
}

Result<ech::ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return ech::ConfigPtr{};
  if (!Config.empty()) {
    auto list = base64::Decode(Config);
    if (!list) return Error::Format("base64 decode ech config string failed: {}", list.error().Message());
    return ech::FixedConfig(std::vector<uint8_t>(list->begin(), list->end()));
  }
  return ech::LookupConfig(QueryServerName);
}

void RealityOptions::Describe(structure::Record<RealityOptions>& r) {
  r.Field("PublicKey", &RealityOptions::PublicKey, R"(proxy:"public-key")");
  r.Field("ShortID", &RealityOptions::ShortID, R"(proxy:"short-id,omitempty")");
  r.Field("SupportX25519MLKEM768", &RealityOptions::SupportX25519MLKEM768,
          R"(proxy:"support-x25519mlkem768,omitempty")");
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::optional<tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<tls::RealityConfig>{};
  tls::RealityConfig c;
  c.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  // The text is a key: the errors never quote it.
  auto key = base64::Decode(PublicKey, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  if (!key || key->size() != 32) return Error::New("invalid REALITY public key");
  std::copy(key->begin(), key->end(), c.PublicKey.begin());
  if (ShortID.size() / 2 > 8) return Error::New("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Error::New("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = HexDigit(ShortID[i]), lo = HexDigit(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid REALITY short ID");
    c.ShortID[i / 2] = uint8_t(hi << 4 | lo);
  }
  return std::optional<tls::RealityConfig>(c);
}

void ShadowTLSOptions::Describe(structure::Record<ShadowTLSOptions>& r) {
  r.Field("Password", &ShadowTLSOptions::Password, R"(proxy:"password,omitempty")");
  r.Field("Version", &ShadowTLSOptions::Version, R"(proxy:"version,omitempty")");
}

Result<std::shared_ptr<const transport::shadowtls::Config>> ShadowTLSOptions::Parse() const {
  if (Password.empty() && Version == 0) return std::shared_ptr<const transport::shadowtls::Config>{};
  return transport::shadowtls::NewConfig(Password, Version);
}

void RestlsOptions::Describe(structure::Record<RestlsOptions>& r) {
  r.Field("Password", &RestlsOptions::Password, R"(proxy:"password,omitempty")");
  r.Field("VersionHint", &RestlsOptions::VersionHint, R"(proxy:"version-hint,omitempty")");
  r.Field("RestlsScript", &RestlsOptions::RestlsScript, R"(proxy:"restls-script,omitempty")");
}

Result<std::shared_ptr<transport::restls::ClientConfig>> RestlsOptions::Parse(
    const std::string& server_name, const std::string& client_fingerprint) const {
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty())
    return std::shared_ptr<transport::restls::ClientConfig>{};
  return transport::restls::NewRestlsConfig(server_name, Password, VersionHint, RestlsScript, client_fingerprint);
}

void JLSOptions::Describe(structure::Record<JLSOptions>& r) {
  r.Field("Username", &JLSOptions::Username, R"(proxy:"username")");
  r.Field("Password", &JLSOptions::Password, R"(proxy:"password")");
}

Result<std::optional<transport::jls::Config>> JLSOptions::Check() const {
  if (Username.empty() && Password.empty()) return std::optional<transport::jls::Config>{};
  if (Username.empty()) return Error::New("jls: username is required");
  if (Password.empty()) return Error::New("jls: password is required");
  return std::optional<transport::jls::Config>(transport::jls::Config{Username, Password});
}

void TLSMirrorTimeSpec::Describe(structure::Record<TLSMirrorTimeSpec>& r) {
  r.Field("BaseNanoseconds", &TLSMirrorTimeSpec::BaseNanoseconds, R"(proxy:"base-nanoseconds,omitempty")");
  r.Field("UniformRandomMultiplierNanoseconds", &TLSMirrorTimeSpec::UniformRandomMultiplierNanoseconds,
          R"(proxy:"uniform-random-multiplier-nanoseconds,omitempty")");
}
void TLSMirrorTransportLayerPadding::Describe(structure::Record<TLSMirrorTransportLayerPadding>& r) {
  r.Field("Enabled", &TLSMirrorTransportLayerPadding::Enabled, R"(proxy:"enabled,omitempty")");
}
void TLSMirrorConnectionEnrolment::Describe(structure::Record<TLSMirrorConnectionEnrolment>& r) {
  r.Field("PrimaryIngressOutbound", &TLSMirrorConnectionEnrolment::PrimaryIngressOutbound,
          R"(proxy:"primary-ingress-outbound,omitempty")");
  r.Field("PrimaryEgressOutbound", &TLSMirrorConnectionEnrolment::PrimaryEgressOutbound,
          R"(proxy:"primary-egress-outbound,omitempty")");
}
void TLSMirrorTrafficHeader::Describe(structure::Record<TLSMirrorTrafficHeader>& r) {
  r.Field("Name", &TLSMirrorTrafficHeader::Name, R"(proxy:"name,omitempty")");
  r.Field("Value", &TLSMirrorTrafficHeader::Value, R"(proxy:"value,omitempty")");
  r.Field("Values", &TLSMirrorTrafficHeader::Values, R"(proxy:"values,omitempty")");
}
void TLSMirrorTrafficTransferCandidate::Describe(structure::Record<TLSMirrorTrafficTransferCandidate>& r) {
  r.Field("Weight", &TLSMirrorTrafficTransferCandidate::Weight, R"(proxy:"weight,omitempty")");
  r.Field("GotoLocation", &TLSMirrorTrafficTransferCandidate::GotoLocation, R"(proxy:"goto-location,omitempty")");
}
void TLSMirrorTrafficStep::Describe(structure::Record<TLSMirrorTrafficStep>& r) {
  r.Field("Name", &TLSMirrorTrafficStep::Name, R"(proxy:"name,omitempty")");
  r.Field("Host", &TLSMirrorTrafficStep::Host, R"(proxy:"host,omitempty")");
  r.Field("Path", &TLSMirrorTrafficStep::Path, R"(proxy:"path,omitempty")");
  r.Field("Method", &TLSMirrorTrafficStep::Method, R"(proxy:"method,omitempty")");
  r.Field("Headers", &TLSMirrorTrafficStep::Headers, R"(proxy:"headers,omitempty")");
  r.Field("NextStep", &TLSMirrorTrafficStep::NextStep, R"(proxy:"next-step,omitempty")");
  r.Field("ConnectionReady", &TLSMirrorTrafficStep::ConnectionReady, R"(proxy:"connection-ready,omitempty")");
  r.Field("ConnectionRecallExit", &TLSMirrorTrafficStep::ConnectionRecallExit,
          R"(proxy:"connection-recall-exit,omitempty")");
  r.Field("WaitTime", &TLSMirrorTrafficStep::WaitTime, R"(proxy:"wait-time,omitempty")");
  r.Field("H2DoNotWaitForDownloadFinish", &TLSMirrorTrafficStep::H2DoNotWaitForDownloadFinish,
          R"(proxy:"h2-do-not-wait-for-download-finish,omitempty")");
}
void TLSMirrorTrafficGenerator::Describe(structure::Record<TLSMirrorTrafficGenerator>& r) {
  r.Field("Steps", &TLSMirrorTrafficGenerator::Steps, R"(proxy:"steps,omitempty")");
}
void TLSMirrorOptions::Describe(structure::Record<TLSMirrorOptions>& r) {
  r.Field("PrimaryKey", &TLSMirrorOptions::PrimaryKey, R"(proxy:"primary-key,omitempty")");
  r.Field("ExplicitNonceCipherSuites", &TLSMirrorOptions::ExplicitNonceCipherSuites,
          R"(proxy:"explicit-nonce-ciphersuites,omitempty")");
  r.Field("DeferInstanceDerivedWriteTime", &TLSMirrorOptions::DeferInstanceDerivedWriteTime,
          R"(proxy:"defer-instance-derived-write-time,omitempty")");
  r.Field("TransportLayerPadding", &TLSMirrorOptions::TransportLayerPadding,
          R"(proxy:"transport-layer-padding,omitempty")");
  r.Field("ConnectionEnrolment", &TLSMirrorOptions::ConnectionEnrolment, R"(proxy:"connection-enrolment,omitempty")");
  r.Field("EmbeddedTrafficGenerator", &TLSMirrorOptions::EmbeddedTrafficGenerator,
          R"(proxy:"embedded-traffic-generator,omitempty")");
  r.Field("SequenceWatermarkingEnabled", &TLSMirrorOptions::SequenceWatermarkingEnabled,
          R"(proxy:"sequence-watermarking-enabled,omitempty")");
}

transport::tlsmirror::TrafficStep TLSMirrorTrafficStep::Build() const {
  transport::tlsmirror::TrafficStep s;
  s.Name = Name;
  s.Host = Host;
  s.Path = Path;
  s.Method = Method;
  s.ConnectionReady = ConnectionReady;
  s.ConnectionRecallExit = ConnectionRecallExit;
  s.WaitTime = {WaitTime.BaseNanoseconds, WaitTime.UniformRandomMultiplierNanoseconds};
  s.H2DoNotWaitForDownloadFinish = H2DoNotWaitForDownloadFinish;
  for (const auto& h : Headers) s.Headers.push_back({h.Name, h.Value, h.Values});
  for (const auto& n : NextStep) s.NextStep.push_back({n.Weight, n.GotoLocation});
  return s;
}

std::optional<transport::tlsmirror::TrafficGenerator> TLSMirrorTrafficGenerator::Build() const {
  if (Steps.empty()) return std::nullopt;
  transport::tlsmirror::TrafficGenerator g;
  for (const auto& s : Steps) g.Steps.push_back(s.Build());
  return g;
}

std::shared_ptr<const transport::tlsmirror::Config> TLSMirrorOptions::Build() const {
  if (PrimaryKey.empty()) return nullptr;
  auto c = std::make_shared<transport::tlsmirror::Config>();
  c->PrimaryKey = PrimaryKey;
  c->ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
  c->DeferInstanceDerivedWrite = {DeferInstanceDerivedWriteTime.BaseNanoseconds,
                                  DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds};
  c->TransportLayerPadding = {TransportLayerPadding.Enabled};
  if (ConnectionEnrolment)
    c->ConnectionEnrolment = transport::tlsmirror::ConnectionEnrolment{ConnectionEnrolment->PrimaryIngressOutbound,
                                                                       ConnectionEnrolment->PrimaryEgressOutbound};
  c->SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  c->EmbeddedTrafficGenerator = EmbeddedTrafficGenerator.Build();
  return c;
}

structure::Decoder PluginOptionDecoder() { return structure::Decoder({.TagKey = "obfs", .WeakTyping = true}); }

void ShadowTLSPluginOption::Describe(structure::Record<ShadowTLSPluginOption>& r) {
  r.Field("Password", &ShadowTLSPluginOption::Password, R"(obfs:"password,omitempty")");
  r.Field("Host", &ShadowTLSPluginOption::Host, R"(obfs:"host")");
  r.Field("Fingerprint", &ShadowTLSPluginOption::Fingerprint, R"(obfs:"fingerprint,omitempty")");
  r.Field("Certificate", &ShadowTLSPluginOption::Certificate, R"(obfs:"certificate,omitempty")");
  r.Field("PrivateKey", &ShadowTLSPluginOption::PrivateKey, R"(obfs:"private-key,omitempty")");
  r.Field("SkipCertVerify", &ShadowTLSPluginOption::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &ShadowTLSPluginOption::NameCertVerify, R"(obfs:"name-cert-verify,omitempty")");
  r.Field("Version", &ShadowTLSPluginOption::Version, R"(obfs:"version,omitempty")");
  r.Field("ALPN", &ShadowTLSPluginOption::ALPN, R"(obfs:"alpn,omitempty")");
}

transport::shadowtls::ShadowTLSOption ShadowTLSPluginOption::Build(const std::string& client_fingerprint) const {
  transport::shadowtls::ShadowTLSOption o;
  o.Password = Password;
  o.Host = Host;
  o.Fingerprint = Fingerprint;
  o.Certificate = Certificate;
  o.PrivateKey = PrivateKey;
  o.ClientFingerprint = client_fingerprint;
  o.SkipCertVerify = SkipCertVerify;
  o.NameCertVerify = NameCertVerify;
  o.Version = Version;
  o.ALPN = ALPN ? *ALPN : transport::shadowtls::DefaultALPN();
  return o;
}

void RestlsPluginOption::Describe(structure::Record<RestlsPluginOption>& r) {
  r.Field("Password", &RestlsPluginOption::Password, R"(obfs:"password")");
  r.Field("Host", &RestlsPluginOption::Host, R"(obfs:"host")");
  r.Field("VersionHint", &RestlsPluginOption::VersionHint, R"(obfs:"version-hint")");
  r.Field("RestlsScript", &RestlsPluginOption::RestlsScript, R"(obfs:"restls-script,omitempty")");
  r.Field("Fingerprint", &RestlsPluginOption::Fingerprint, R"(obfs:"fingerprint,omitempty")");
  r.Field("SkipCertVerify", &RestlsPluginOption::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &RestlsPluginOption::NameCertVerify, R"(obfs:"name-cert-verify,omitempty")");
  r.Field("ForceTLS12", &RestlsPluginOption::ForceTLS12, R"(obfs:"force-tls12,omitempty")");
}

Result<std::shared_ptr<transport::restls::ClientConfig>> RestlsPluginOption::Build(
    const std::string& client_fingerprint) const {
  auto c = transport::restls::NewRestlsConfig(Host, Password, VersionHint, RestlsScript, client_fingerprint);
  if (!c) return c.error();
  (*c)->InsecureSkipVerify = SkipCertVerify;
  if (!Fingerprint.empty()) {
    if (Error err = transport::restls::SetFingerprint(**c, Fingerprint, NameCertVerify)) return err;
  } else if (!NameCertVerify.empty()) {
    transport::restls::SetNameCertVerify(**c, NameCertVerify);
  }
  (*c)->TLS12Only = ForceTLS12;
  return c;
}

void JLSPluginOption::Describe(structure::Record<JLSPluginOption>& r) {
  r.Field("Host", &JLSPluginOption::Host, R"(obfs:"host")");
  r.Field("Username", &JLSPluginOption::Username, R"(obfs:"username")");
  r.Field("Password", &JLSPluginOption::Password, R"(obfs:"password")");
  r.Field("ALPN", &JLSPluginOption::ALPN, R"(obfs:"alpn,omitempty")");
}

Result<std::shared_ptr<transport::jls::ClientConfig>> JLSPluginOption::Build(
    const std::string& client_fingerprint) const {
  auto c = transport::jls::NewClientConfig(Host, Username, Password, ALPN);
  if (!c) return c.error();
  (*c)->ClientFingerprint = client_fingerprint;
  return c;
}

}  // namespace veltrane::adapter::outbound
