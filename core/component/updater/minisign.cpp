#include "core/component/updater/minisign.h"

#include "core/common/base64/base64.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace veltrane::updater::minisign {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool Init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto lines = Lines(text);
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return Error::New("minisign public key: one key line expected");
  auto raw = base64::Decode(lines[0]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Error::New("minisign public key: not an Ed25519 key");
  }
  PublicKey k;
  std::memcpy(k.keyID.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> ParseSignature(std::string_view text) {
  auto lines = Lines(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return Error::New("minisign signature: malformed file");
  }
  auto raw = base64::Decode(lines[1]);
  if (!raw || raw->size() != 74) return Error::New("minisign signature: malformed signature line");
  Signature s;
  if (raw->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return Error::New("minisign signature: unknown algorithm");
  }
  std::memcpy(s.keyID.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  s.trustedComment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64::Decode(lines[3]);
  if (!global || global->size() != 64) return Error::New("minisign signature: malformed global signature");
  std::memcpy(s.globalSig.data(), global->data(), 64);
  return s;
}

Error Verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> message) {
  if (!Init()) return Error::New("minisign: libsodium did not start");
  if (key.keyID != sig.keyID) return Error::New("minisign: signed by another key");
  int ok = 0;
  if (sig.prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.sig.data(), digest, sizeof digest, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.sig.data(), message.data(), message.size(), key.key.data());
  }
  if (ok != 0) return Error::New("minisign: signature verification failed");
  // The trusted comment is bound to the signature by the global signature.
  std::vector<uint8_t> global(sig.sig.begin(), sig.sig.end());
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSig.data(), global.data(), global.size(), key.key.data()) != 0) {
    return Error::New("minisign: trusted comment verification failed");
  }
  return {};
}

}  // namespace veltrane::updater::minisign
