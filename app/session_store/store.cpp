#include "app/session_store/store.h"

#include "app/atomicfile/atomicfile.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamrix::session_store {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::session_store";

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  for (;;) {
    size_t n = b < e ? json::WhiteSpaceAt(s, b) : 0;
    if (n == 0) break;
    b += n;
  }
  // Trailing white space: walk back to the start of each character.
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (json::WhiteSpaceAt(s, start) != e - start) break;
    e = start;
  }
  return s.substr(b, e - b);
}

AppResult<void> WriteMarker(const std::string& path, const std::string& nonce) {
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    if (auto made = paths::CreateDirAll(parent); !made) {
      return Fail(AppError::Io("create_dir_all marker parent", parent, made.error().io_source()));
    }
  }
  // Replaced whole: a crash never leaves a part of a nonce, which would
  // read as a broken binding and drop the session.
  if (auto w = atomicfile::WriteReplacing(path, nonce, 0600); !w) {
    return Fail(AppError::Io("write session marker", path, w.error().code));
  }
  return {};
}

}  // namespace

AppResult<std::optional<std::string>> ReadSessionMarker(const std::string& path) {
  auto text = atomicfile::ReadWhole(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return Fail(AppError::Io("read session marker", path, text.error()));
  }
  if (!json::IsValidUtf8(*text)) return std::optional<std::string>();
  std::string_view t = TrimSpace(*text);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(t));
}

AppResult<std::string> NewBindingNonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    return Fail(AppError::SessionStore(std::string("binding nonce rng: ") + err));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

SessionStore::SessionStore(std::string marker_path, std::shared_ptr<SessionBackend> backend,
                           std::unique_ptr<SessionBindStore> bind)
    : marker_path_(std::move(marker_path)), backend_(std::move(backend)), bind_(std::move(bind)) {}

void SessionStore::ForgetBinding() {
  ::unlink(marker_path_.c_str());
  (void)bind_->Delete();
}

AppResult<std::optional<Session>> SessionStore::Load() {
  std::lock_guard lk(mu_);
  auto s = backend_->Load();
  if (!s || !*s) return s;
  auto nonce = bind_->Get();
  if (!nonce) return Fail(std::move(nonce).error());
  if (!*nonce) return s;
  auto marker = ReadSessionMarker(marker_path_);
  if (!marker) return Fail(std::move(marker).error());
  if (*marker && **marker == **nonce) return s;
  log::Info(kTarget, "session_store: app-data marker missing/mismatched; dropping keyring session");
  if (auto c = backend_->Clear(); !c) return Fail(c.error());
  ForgetBinding();
  return std::optional<Session>();
}

AppResult<void> SessionStore::Save(const Session& s) {
  std::lock_guard lk(mu_);
  auto nonce = bind_->Get();
  if (!nonce) return Fail(std::move(nonce).error());
  auto marker = ReadSessionMarker(marker_path_);
  if (!marker) return Fail(std::move(marker).error());
  if (*nonce) {
    if (*marker && **marker == **nonce) return backend_->Save(s);
    // The binding is broken: the old record must not survive a new one.
    if (auto c = backend_->Clear(); !c) return c;
  }
  auto fresh = NewBindingNonce();
  if (!fresh) return Fail(std::move(fresh).error());
  if (auto w = WriteMarker(marker_path_, *fresh); !w) return w;
  if (auto b = bind_->Set(*fresh); !b) return b;
  return backend_->Save(s);
}

AppResult<void> SessionStore::Clear() {
  std::lock_guard lk(mu_);
  auto r = backend_->Clear();
  ::unlink(marker_path_.c_str());
  if (r) (void)bind_->Delete();
  return r;
}

std::string SessionServiceName() {
  const char* v = std::getenv("VELTRANE_APP_NAME");
  if (v && json::IsValidUtf8(v)) return v;
  return "Veltrane";
}

std::string LegacySessionPath(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + "session.json";
  return dir + "/session.json";
}

AppResult<void> MigrateLegacySession(SessionStore& store, const std::string& legacy_path) {
  struct stat st {};
  if (::stat(legacy_path.c_str(), &st) != 0) return {};
  std::string path = DisplayPath(legacy_path);
  auto text = atomicfile::ReadWhole(legacy_path);
  if (!text || !json::IsValidUtf8(*text)) {
    std::string error = text ? "stream did not contain valid UTF-8" : OsErrorText(text.error());
    log::Warn(kTarget, "session_store: legacy file unreadable; leaving in place", {{"error", error}, {"path", path}});
    return {};
  }
  auto session = ReadSession(*text);
  if (!session) {
    log::Warn(kTarget, "session_store: legacy file corrupt; removing without migration",
              {{"error", session.error().Display()}, {"path", path}});
    ::unlink(legacy_path.c_str());
    return {};
  }
  auto stored = store.Load();
  if (!stored) return Fail(std::move(stored).error());
  if (*stored) {
    log::Info(kTarget, "session_store: store already populated; deleting legacy file without migration",
              {{"path", path}});
    ::unlink(legacy_path.c_str());
    return {};
  }
  if (auto saved = store.Save(*session); !saved) return saved;
  if (::unlink(legacy_path.c_str()) != 0) {
    log::Error(kTarget,
               "session_store: migrated to encrypted store but legacy plaintext file removal failed; the plaintext "
               "blob will keep being backed up until removed",
               {{"error", OsErrorText(Errno(errno))}, {"path", path}});
  } else {
    log::Info(kTarget, "session_store: migrated legacy session.json into store");
  }
  return {};
}

}  // namespace tamrix::session_store
