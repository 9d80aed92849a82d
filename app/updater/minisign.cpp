#include "app/updater/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tamrix::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxText = 64 * 1024;

bool InitSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// A text that is not itself a minisign file may be its Base64 form.
Expected<std::string, std::string> Unwrap(std::string_view text) {
  text = Trim(text);
  if (text.size() > kMaxText) return Fail(std::string("too long"));
  if (text.rfind(kUntrusted, 0) == 0) return std::string(text);
  auto decoded = DecodeBase64(text);
  if (!decoded) return Fail(decoded.error());
  std::string_view d = Trim(*decoded);
  if (d.rfind(kUntrusted, 0) != 0) return Fail(std::string("not a minisign file"));
  return std::string(d);
}

}  // namespace

Expected<std::string, std::string> DecodeBase64(std::string_view text) {
  if (!InitSodium()) return Fail(std::string("libsodium did not initialise"));
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail(std::string("invalid Base64"));
  }
  out.resize(len);
  return out;
}

Expected<PublicKey, std::string> ParsePublicKey(std::string_view text) {
  std::string_view t = Trim(text);
  std::string file;
  std::string_view line = t;
  if (t.find('\n') != std::string_view::npos || t.rfind(kUntrusted, 0) == 0 || t.size() > 56) {
    auto u = Unwrap(t);
    if (!u) return Fail("public key: " + u.error());
    file = std::move(u).value();
    auto lines = Lines(file);
    if (lines.size() < 2) return Fail(std::string("public key: no key line"));
    line = Trim(lines[1]);
  }
  auto raw = DecodeBase64(line);
  if (!raw) return Fail("public key: " + raw.error());
  if (raw->size() != 42) return Fail(fmt::format("public key: {} bytes, expected 42", raw->size()));
  if (raw->compare(0, 2, "Ed") != 0) return Fail(std::string("public key: not an Ed25519 key"));
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Expected<Signature, std::string> ParseSignature(std::string_view text) {
  auto u = Unwrap(text);
  if (!u) return Fail("signature: " + u.error());
  auto lines = Lines(*u);
  if (lines.size() < 4) return Fail(std::string("signature: expected four lines"));
  auto raw = DecodeBase64(Trim(lines[1]));
  if (!raw) return Fail("signature: " + raw.error());
  if (raw->size() != 74) return Fail(fmt::format("signature: {} bytes, expected 74", raw->size()));
  Signature s;
  if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
  else return Fail(std::string("signature: unknown algorithm"));
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, 64);
  if (lines[2].rfind(kTrusted, 0) != 0) return Fail(std::string("signature: no trusted comment"));
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = DecodeBase64(Trim(lines[3]));
  if (!global) return Fail("signature: global signature: " + global.error());
  if (global->size() != 64) return Fail(std::string("signature: global signature is not 64 bytes"));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

Expected<void, std::string> Verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!InitSodium()) return Fail(std::string("libsodium did not initialise"));
  if (key.key_id != sig.key_id) return Fail(std::string("signature was made with another key"));
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  size_t msg_len = data.size();
  if (sig.prehashed) {
    crypto_generichash(hash.data(), hash.size(), msg, msg_len, nullptr, 0);
    msg = hash.data();
    msg_len = hash.size();
  }
  if (crypto_sign_verify_detached(sig.sig.data(), msg, msg_len, key.key.data()) != 0) {
    return Fail(std::string("signature does not match the file"));
  }
  std::string global(sig.sig.begin(), sig.sig.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return Fail(std::string("trusted comment signature does not match"));
  }
  return {};
}

}  // namespace tamrix::updater
