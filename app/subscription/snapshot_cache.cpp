#include "app/subscription/snapshot_cache.h"

#include "app/logging/log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace tamrix::subscription {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

std::string Errno(int e) { return OsErrorText(std::error_code(e, std::system_category())); }

// The length of the Unicode White_Space character at s[i] (0 if none).
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool SpaceEndingAt(std::string_view s, size_t end, size_t* len) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) {
      *len = n;
      return true;
    }
  }
  return false;
}

std::string Trim(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t n = SpaceAt(s, a);
    if (n == 0) break;
    a += n;
  }
  size_t e = s.size(), n = 0;
  while (e > a && SpaceEndingAt(s, e, &n)) e -= n;
  return std::string(s.substr(a, e - a));
}

std::string PathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Removes one file; a missing one is no failure.
void RemoveOne(const std::string& path, std::string_view warning) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  log::Warn(kSnapshotTarget, warning, {{"error", Errno(errno)}});
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

KeyIdentity SystemIdentity() {
  KeyIdentity id;
  id.host = []() -> Expected<std::string, std::string> {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Errno(errno));
    return std::string(buf);
  };
  id.user = []() -> Expected<std::string, std::string> {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd pw{};
    passwd* out = nullptr;
    for (;;) {
      int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0) return Fail(Errno(rc));
      if (out == nullptr) return Fail(std::string("no passwd entry for the effective user"));
      return std::string(pw.pw_name);
    }
  };
  return id;
}

Expected<SnapshotKey, AppError> DeriveSnapshotCacheKey(const KeyIdentity& id) {
  auto host = id.host();
  if (!host) return Fail(AppError::SessionStore("read device name: " + host.error()));
  std::string h = Trim(*host);
  if (h.empty()) return Fail(AppError::SessionStore("device name empty; cannot derive a stable key"));
  auto user = id.user();
  if (!user) return Fail(AppError::SessionStore("read user name: " + user.error()));
  std::string ikm = h;
  ikm.push_back('\0');
  ikm += Trim(*user);
  ikm.push_back('\0');

  SnapshotKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Fail(AppError::SessionStore("key derivation unavailable"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSnapshotKeySalt.data()),
                                        kSnapshotKeySalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSnapshotKeyLabel.data()),
                                        kSnapshotKeyLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(kctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (ok != 1) return Fail(AppError::SessionStore("key derivation failed"));
  return key;
}

Expected<std::string, AppError> SealBytes(const SnapshotKey& key, const std::array<uint8_t, 12>& nonce,
                                          std::string_view plaintext) {
  auto fail = [] { return Fail(AppError::SessionStore("encrypt failed")); };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return fail();
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonce);
  int n = 0, fin = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail();
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plaintext.size()) != 1) {
    return fail();
  }
  return out;
}

std::optional<std::string> OpenBytes(const SnapshotKey& key, std::string_view file) {
  if (file.size() < kNonce + kTag) return std::nullopt;
  size_t n = file.size() - kNonce - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  std::string plain(n, '\0');
  int len = 0, fin = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                 reinterpret_cast<const unsigned char*>(file.data() + kNonce),
                                 static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  std::string tag(file.substr(kNonce + n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) return std::nullopt;
  // The final step compares the tags; before it the bytes are not trusted.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

void SealSnapshotCache(const std::string& work_dir, const SubscribeData& data, int64_t checked_at_ms,
                       runtime::RandomSource& random, const KeyIdentity& id) {
  RemoveLegacySnapshotFile(work_dir);
  std::string text = SerializeCachedSnapshot(checked_at_ms, data);
  auto key = DeriveSnapshotCacheKey(id);
  if (!key) {
    log::Warn(kSnapshotTarget, "snapshot_cache: seal failed", {{"error", key.error().Display()}});
    return;
  }
  std::array<uint8_t, 12> nonce{};
  if (!random.Fill(nonce.data(), nonce.size())) {
    OPENSSL_cleanse(key->data(), key->size());
    log::Warn(kSnapshotTarget, "snapshot_cache: seal failed",
              {{"error", AppError::SessionStore("generate nonce: random source failed").Display()}});
    return;
  }
  auto sealed = SealBytes(*key, nonce, text);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) {
    log::Warn(kSnapshotTarget, "snapshot_cache: seal failed", {{"error", sealed.error().Display()}});
    return;
  }
  std::string path = PathIn(work_dir, kSnapshotFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warn(kSnapshotTarget, "snapshot_cache: write failed", {{"error", Errno(errno)}});
    return;
  }
  // A file left by something else keeps no wider mode.
  (void)::fchmod(fd, 0600);
  const std::string& buf = *sealed;
  for (size_t off = 0; off < buf.size();) {
    ssize_t w = ::write(fd, buf.data() + off, buf.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      log::Warn(kSnapshotTarget, "snapshot_cache: write failed", {{"error", Errno(errno)}});
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

std::optional<CachedSnapshot> LoadSnapshotCache(const std::string& work_dir, const KeyIdentity& id) {
  static constexpr std::string_view kUnauthentic =
      "snapshot_cache: cache failed authentication (tampered / corrupt / other machine); ignored";
  std::string path = PathIn(work_dir, kSnapshotFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Larger than any record we write: refused without reading it.
  if (static_cast<uint64_t>(st.st_size) > kSnapshotMaxBytes) {
    ::close(fd);
    log::Warn(kSnapshotTarget, kUnauthentic);
    return std::nullopt;
  }
  std::string file;
  char buf[8192];
  bool read_ok = true;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      read_ok = false;
      break;
    }
    if (r == 0) break;
    file.append(buf, static_cast<size_t>(r));
    if (file.size() > kSnapshotMaxBytes) break;  // grew while we read
  }
  ::close(fd);
  if (!read_ok) return std::nullopt;
  auto key = DeriveSnapshotCacheKey(id);
  if (!key) {
    log::Warn(kSnapshotTarget, "snapshot_cache: key derivation failed", {{"error", key.error().Display()}});
    return std::nullopt;
  }
  std::optional<std::string> plain;
  if (file.size() <= kSnapshotMaxBytes) plain = OpenBytes(*key, file);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) {
    log::Warn(kSnapshotTarget, kUnauthentic);
    return std::nullopt;
  }
  auto rec = DeserializeCachedSnapshot(*plain);
  if (!rec) {
    log::Warn(kSnapshotTarget, "snapshot_cache: corrupt cache ignored", {{"error", rec.error().Display()}});
    return std::nullopt;
  }
  return std::move(rec).value();
}

void RemoveLegacySnapshotFile(const std::string& work_dir) {
  RemoveOne(PathIn(work_dir, kLegacySnapshotFile), "snapshot_cache: legacy plaintext remove failed");
}

void RemoveSnapshotCache(const std::string& work_dir) {
  RemoveLegacySnapshotFile(work_dir);
  RemoveOne(PathIn(work_dir, kSnapshotFile), "snapshot_cache: remove failed");
}

}  // namespace tamrix::subscription
