// TLS alerts of the own engine: the alert each handshake failure sends,
// and the code a received alert is reported by.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veltrane::tls::own {

enum : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMAC = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertUnsupportedCertificate = 43,
  kAlertCertificateExpired = 45,
  kAlertIllegalParameter = 47,
  kAlertUnknownCA = 48,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInsufficientSecurity = 71,
  kAlertInternalError = 80,
  kAlertUserCanceled = 90,
  kAlertNoRenegotiation = 100,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
  kAlertUnrecognizedName = 112,
  kAlertCertificateRequired = 116,
  kAlertNoApplicationProtocol = 120,
  kAlertECHRequired = 121,
};

// "handshake failure", "bad certificate", ... or "alert(N)".
std::string AlertText(uint8_t alert);

// A failure of ours that the peer is told of with alert.
Error AlertError(uint8_t alert, std::string text);

// The code of an alert the peer sent; its text is
// "remote error: tls: <description>".
std::error_code ReceivedAlert(uint8_t alert);
const std::error_category& ReceivedAlertCategory() noexcept;

// The alert that tells the peer a handshake failed with err; none when err
// is the peer's own alert. Failures of the certificate checks get the
// certificate alerts, those of the configuration's hooks bad_certificate
// when they judge the peer, internal_error otherwise.
std::optional<uint8_t> AlertFor(const Error& err, uint8_t otherwise = kAlertInternalError);

// An unprotected fatal alert record.
void PlainAlert(uint8_t alert, std::vector<uint8_t>& out);

}  // namespace veltrane::tls::own
