// The XHTTP network of the VLESS outbound: the xhttp-opts record with its
// reuse-settings and download-settings, and the XHTTP client built from
// them (the transports dial the proxy's server, or the download side's own
// server, port, TLS and ALPN).
#pragma once

#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/adapters.h"
#include "core/transport/xhttp/client.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::vless {

struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;  // seconds; 0 the default, negative off
  static void Describe(structure::Record<XHTTPReuseSettings>& r);
};

// Every key falls back to the main record's when absent; presence, not
// emptiness, decides.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  yaml::Value ECHOpts, ShadowTLSOpts, RestlsOpts, JLSOpts, RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  static void Describe(structure::Record<XHTTPDownloadSettings>& r);
};

struct XHTTPOptions : transport::xhttp::Settings {
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string SessionTable;
  std::string SessionLength;
  std::string ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  static void Describe(structure::Record<XHTTPOptions>& r);
};

// What the XHTTP client of one VLESS record needs from the record.
struct XHTTPRecord {
  const XHTTPOptions& opts;
  std::string server;
  int port = 0;
  bool tls = false;
  std::optional<std::vector<std::string>> alpn;
  const TLSOptions& tlsOpts;
  std::string serverName;
  std::string clientFingerprint;
  SecurityLayerRecords layers;  // the main record's layer records
  const SecurityState& state;   // and their parsed settings
  std::string layerName;        // the main side's security layer, "" for none
};

// How one side's HTTP connections are dialled.
struct XHTTPSide {
  std::string addr;                                   // host:port
  bool tls = false;
  std::optional<transport::vmess::TLSConfig> record;  // with TLS
  std::string layer;                                  // ShadowTLS, Restls, JLS or REALITY; "" for none
  std::vector<std::string> alpn;
  std::chrono::milliseconds keepAlive{0};
};

// The XHTTP configuration (pointing to the download side's when there is
// one) and the dial settings of both sides.
struct XHTTPPlan {
  std::shared_ptr<transport::xhttp::Config> cfg;
  XHTTPSide main;
  std::optional<XHTTPSide> download;
  bool hasReality = false;
};
Result<XHTTPPlan> PlanXHTTP(const XHTTPRecord& r);

// The client of a plan; its transports dial through dialer with
// dialOptions.
Result<std::shared_ptr<transport::xhttp::Client>> NewXHTTPClient(const XHTTPPlan& plan,
                                                                 std::shared_ptr<constant::Dialer> dialer,
                                                                 std::vector<dialer::Option> dialOptions);

}  // namespace veltrane::adapter::outbound::vless
