#include "core/transport/openvpn/names.h"

#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"

#include <algorithm>
#include <cctype>

namespace veltrane::transport::openvpn {
namespace {


std::string Upper(std::string_view s) {
  std::string out(utils::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(utils::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string normalizeProto(std::string_view s) {
  std::string v = Lower(s);
  if (v.empty() || v == "udp" || v == "udp4") return "udp";
  if (v == "tcp" || v == "tcp4" || v == "tcp-client" || v == "tcp4-client") return "tcp";
  return v;
}

std::string normalizeCipher(std::string_view s) {
  std::string v = Upper(s);
  if (v.empty()) return "AES-128-GCM";
  if (v == "AES-CBC") return "AES-128-CBC";
  return v;
}

std::string normalizeAuth(std::string_view s) {
  std::string v = Upper(s);
  if (v.empty()) return "SHA256";
  if (v == "SHA-1") return "SHA1";
  return v;
}

std::string normalizeCompLZO(std::string_view s) {
  std::string v = Lower(s);
  if (v == "adaptive") return "yes";
  return v;
}

size_t DigestSize(Digest d) {
  switch (d) {
    case Digest::kMD5: return 16;
    case Digest::kSHA1: return 20;
    case Digest::kSHA256: return 32;
    case Digest::kSHA384: return 48;
    case Digest::kSHA512: return 64;
  }
  return 0;
}

Result<DataChannelAuth> newDataChannelAuth(std::string_view name) {
  if (name == "MD5") return DataChannelAuth{Digest::kMD5, 16};
  if (name == "SHA1") return DataChannelAuth{Digest::kSHA1, 20};
  if (name == "SHA256") return DataChannelAuth{Digest::kSHA256, 32};
  if (name == "SHA384") return DataChannelAuth{Digest::kSHA384, 48};
  if (name == "SHA512") return DataChannelAuth{Digest::kSHA512, 64};
  return Error::New("unsupported openvpn auth " + textfmt::Quote(name));
}

}  // namespace veltrane::transport::openvpn
