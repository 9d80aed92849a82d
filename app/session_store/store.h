// The session store: the one place the session record is kept between runs.
// The record lives in the Secret Service; a binding nonce, kept both as a
// second credential and as the marker file "session.bind" in the
// application-data directory, ties it to that directory, so a keyring that
// outlives (or is copied away from) its application data gives no session.
// Nothing is held in memory: every load reads the credential store.
//
//   S session credential, B bind credential, M marker file
//   empty           S absent                    -> no session
//   unbound         S present, B absent         -> the record
//   bound           S present, B == M           -> the record
//   broken binding  S present, B present, M not equal -> no session; S, M, B deleted
#pragma once

#include "app/errors/app_error.h"
#include "app/session_store/session.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamrix::session_store {

// Raw storage of the record.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual AppResult<std::optional<Session>> Load() = 0;
  virtual AppResult<void> Save(const Session& s) = 0;
  virtual AppResult<void> Clear() = 0;
};

// Raw storage of the binding nonce.
class SessionBindStore {
 public:
  virtual ~SessionBindStore() = default;
  virtual AppResult<std::optional<std::string>> Get() = 0;
  virtual AppResult<void> Set(const std::string& nonce) = 0;
  virtual AppResult<void> Delete() = 0;
};

// Every operation holds the store lock for its whole run and blocks the
// calling thread (credential-store calls included).
class SessionStore {
 public:
  SessionStore(std::string marker_path, std::shared_ptr<SessionBackend> backend,
               std::unique_ptr<SessionBindStore> bind);
  virtual ~SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  virtual AppResult<std::optional<Session>> Load();
  virtual AppResult<void> Save(const Session& s);
  virtual AppResult<void> Clear();

  const std::string& marker_path() const { return marker_path_; }

 private:
  void ForgetBinding();

  std::string marker_path_;
  std::shared_ptr<SessionBackend> backend_;
  std::unique_ptr<SessionBindStore> bind_;
  std::mutex mu_;
};

// The marker's trimmed content; none when the file is missing, not UTF-8 or
// blank. Other read failures are Io "read session marker".
AppResult<std::optional<std::string>> ReadSessionMarker(const std::string& path);
// 16 random bytes as 32 lowercase hexadecimal digits.
AppResult<std::string> NewBindingNonce();

// VELTRANE_APP_NAME when set and valid UTF-8 (even empty), else "Veltrane".
std::string SessionServiceName();
std::string LegacySessionPath(const std::string& dir);
// Moves a plain-text "session.json" of earlier versions into the store
// once, and removes it.
AppResult<void> MigrateLegacySession(SessionStore& store, const std::string& legacy_path);

}  // namespace tamrix::session_store
