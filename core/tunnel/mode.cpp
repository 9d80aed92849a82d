#include "core/tunnel/mode.h"

#include <cctype>

namespace veltrane::tunnel {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal:
      return "global";
    case TunnelMode::kRule:
      return "rule";
    case TunnelMode::kDirect:
      return "direct";
  }
  return "Unknown";
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::kSuspend:
      return "suspend";
    case TunnelStatus::kInner:
      return "inner";
    case TunnelStatus::kRunning:
      return "running";
  }
  return "Unknown";
}

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
std::string MarshalText(TunnelStatus s) { return std::string(String(s)); }
std::string MarshalText(FindProcessMode m) { return std::string(String(m)); }

Error UnmarshalText(std::string_view text, TunnelMode& out) {
  const std::string t = Lower(text);
  for (TunnelMode m : {TunnelMode::kGlobal, TunnelMode::kRule, TunnelMode::kDirect}) {
    if (t == String(m)) {
      out = m;
      return {};
    }
  }
  return Error::New("invalid mode");
}

Error UnmarshalText(std::string_view text, TunnelStatus& out) {
  const std::string t = Lower(text);
  for (TunnelStatus s : {TunnelStatus::kSuspend, TunnelStatus::kInner, TunnelStatus::kRunning}) {
    if (t == String(s)) {
      out = s;
      return {};
    }
  }
  return Error::New("invalid status");
}

Error UnmarshalText(std::string_view text, FindProcessMode& out) {
  const std::string t = Lower(text);
  for (FindProcessMode m : {FindProcessMode::kStrict, FindProcessMode::kAlways, FindProcessMode::kOff}) {
    if (t == String(m)) {
      out = m;
      return {};
    }
  }
  return Error::New("invalid find process mode");
}

}  // namespace veltrane::tunnel
