// The server's text control messages after the key exchange: cutting them
// out of the TLS stream at their NUL bytes, the push reply and its parts,
// the auth-pending notice, and the authentication and termination errors.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::openvpn {

inline constexpr size_t kControlBufferLimit = 1048576;
inline constexpr std::chrono::seconds kAuthPendingDefault{60};
inline constexpr std::chrono::seconds kAuthPendingMax{1800};

struct PushReply {
  std::string raw;
  std::vector<netip::Prefix> prefixes;
  std::vector<netip::Prefix> routes;
  std::vector<netip::IPAddr> dns;
  uint32_t peerID = 0xFFFFFF;
  bool redirect = false;
  bool blockIPv6 = false;
  std::vector<std::string> dataCiphers;
  std::string cipher;
  std::string authTokenUser;
  std::string authTokenPass;  // never logged
  int pushContinuation = 0;
  bool hasPushReply = false;
  std::chrono::nanoseconds authPendingTimeout{0};
  std::chrono::steady_clock::time_point authPendingUntil{};
  bool hasAuthPending = false;
};

// "openvpn authentication failed" and "openvpn server terminated the
// control session"; the errors carrying the server's text wrap them.
const Error& errAuthFailed();
const Error& errControlTerminated();

struct ControlMessages {
  std::vector<std::string> messages;
  std::vector<uint8_t> rest;
};
ControlMessages splitControlMessages(std::span<const uint8_t> b);
bool authFailedMsg(std::span<const uint8_t> b);
Error authFailedError(std::span<const uint8_t> b);
Error controlMessageError(std::span<const uint8_t> b);

struct TakenPushReply {
  std::optional<PushReply> reply;
  std::vector<uint8_t> rest;
  bool complete = false;
};
TakenPushReply takePushReply(std::span<const uint8_t> b);

Result<PushReply> parseAuthPendingTimeout(std::string_view message);
// A zero anchor stands for now.
void anchorAuthPendingDeadline(PushReply* r, std::chrono::steady_clock::time_point anchor);
std::optional<PushReply> mergePushReply(std::optional<PushReply> earlier, std::optional<PushReply> later);

Result<PushReply> parsePushReplyInner(std::string_view message);
std::vector<std::string> splitPushOptions(std::string_view message);
Result<netip::Prefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask);
Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask);
struct MaskSize {
  int bits = 0;
  bool contiguous = false;
};
MaskSize ipv4MaskSize(const netip::IPAddr& mask);
Result<std::string> decodeAuthTokenUser(std::string_view text);
Result<std::string> decodeBase64Auth(std::string_view text);

// Appends b to buf unless that takes it above the limit.
Error appendTLSControl(std::vector<uint8_t>& buf, std::span<const uint8_t> b);

// The server's text for an error: control characters escaped, so a line
// it reaches stays one line.
std::string escapeServerText(std::string_view s);

}  // namespace veltrane::transport::openvpn
