// TLSMirror settings and the entry points of its transport. Tests may put
// stand-ins in place of the client (SetDial) and the server hooks
// (SetServer); empty ones put the transport's own back.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/ech/ech.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::transport::tlsmirror {

extern const Error ErrNotAvailable;

struct TimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
};
struct TransportLayerPadding {
  bool Enabled = false;
};
struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};
struct TrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
};
struct TrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
};
struct TrafficStep {
  std::string Name, Host, Path, Method;
  std::vector<TrafficHeader> Headers;
  std::vector<TrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
};
struct TrafficGenerator {
  std::vector<TrafficStep> Steps;
};

struct Config {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  tlsmirror::TransportLayerPadding TransportLayerPadding;
  std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  std::optional<TrafficGenerator> EmbeddedTrafficGenerator;
};

using EnrollmentDialer =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string network, std::string address)>;

struct ClientConfig {
  Config Settings;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::string ForwardAddressHint;
  ech::ConfigPtr ECH;
  tlsmirror::EnrollmentDialer EnrollmentDialer;
};

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ClientConfig&)>;
void SetDial(DialFn fn);
asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);

// The server side, for the listeners.
struct ServerSettings {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  bool TransportLayerPadding = false;
  std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
};
struct ServerHooks {
  std::function<Result<std::vector<uint8_t>>(std::string_view text)> DecodePrimaryKey;
  // The pseudo host name of the enrolment control connections.
  std::function<Result<std::string>(std::span<const uint8_t> key)> ServerIdentifierHost;
  std::function<asio::awaitable<Error>(Context::Ptr, net::ConnPtr, std::string primary_key)>
      ServeEnrollmentControlConnection;
  std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr conn, net::ConnPtr dest,
                                                      const ServerSettings&)>
      ServeConnReady;
};
void SetServer(ServerHooks hooks);
ServerHooks Server();

}  // namespace veltrane::transport::tlsmirror
