#include "core/component/tls/alert.h"

#include "core/component/tls/conn.h"
#include "core/component/tls/x509.h"

#include <fmt/format.h>

namespace veltrane::tls::own {
namespace {

class SentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls alert sent"; }
  std::string message(int c) const override { return "tls: " + AlertText(uint8_t(c)); }
};
const SentCategory& Sent() {
  static const SentCategory c;
  return c;
}

class ReceivedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls alert"; }
  std::string message(int c) const override { return "remote error: tls: " + AlertText(uint8_t(c)); }
};

}  // namespace

std::string AlertText(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "encrypted client hello required";
    default: return fmt::format("alert({})", d);
  }
}

Error AlertError(uint8_t alert, std::string text) {
  return Error::WithCause(std::move(text), Error(std::error_code(alert, Sent())));
}

const std::error_category& ReceivedAlertCategory() noexcept {
  static const ReceivedCategory c;
  return c;
}

std::error_code ReceivedAlert(uint8_t alert) { return {alert, ReceivedAlertCategory()}; }

std::optional<uint8_t> AlertFor(const Error& err, uint8_t otherwise) {
  auto ec = err.Code();
  if (ec.category() == ReceivedAlertCategory()) return std::nullopt;
  if (ec.category() == Sent()) return uint8_t(ec.value());
  if (err.Is(ErrUnknownAuthority)) return kAlertUnknownCA;
  if (err.Is(ErrCertificateExpired)) return kAlertCertificateExpired;
  if (err.Is(ErrHostnameMismatch) || err.Is(ErrCertificateInvalid)) return kAlertBadCertificate;
  return otherwise;
}

void PlainAlert(uint8_t alert, std::vector<uint8_t>& out) {
  const uint8_t rec[] = {21, 0x03, 0x03, 0x00, 0x02, 2, alert};
  out.insert(out.end(), std::begin(rec), std::end(rec));
}

}  // namespace veltrane::tls::own
