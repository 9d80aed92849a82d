// The store's credentials in the Secret Service (libsecret). Each is one
// item of the default collection with the attributes `service` and
// `account` and the label "<account>.<service>"; lookups ignore the schema
// name, so items written by `secret-tool store` with the same attributes are
// the same credentials. Without a reachable Secret Service, or with a locked
// collection that cannot be unlocked, every operation fails: there is no
// other place a token is ever written to. Every operation runs on a thread
// of its own and fails, cancelled, when it has not ended by the deadline
// (a prompt nobody answers, a keyring that never replies).
#pragma once

#include "app/session_store/store.h"

#include <chrono>
#include <optional>
#include <string>

namespace tamrix::session_store {

// One credential (service, account).
class Credential {
 public:
  // Where a failure happened: reaching the entry, or the operation itself.
  struct Failure {
    bool entry;
    std::string text;
  };

  Credential(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  // None when no item exists.
  Expected<std::optional<std::string>, Failure> Get() const;
  // Creates or replaces the item; a secret longer than the platform's
  // 1280 UTF-16 code units is refused.
  Expected<void, Failure> Set(const std::string& secret) const;
  // A missing item counts as deleted.
  Expected<void, Failure> Delete() const;

  std::string Label() const { return account_ + "." + service_; }

 private:
  std::string service_, account_;
};

// How long one operation may take; 30 s unless a test shortens it.
void SetKeyringDeadline(std::chrono::milliseconds limit);

inline constexpr size_t kMaxSecretUnits = 1280;
// The length of UTF-8 text in UTF-16 code units.
size_t Utf16Units(std::string_view text);

class KeyringSessionBackend : public SessionBackend {
 public:
  explicit KeyringSessionBackend(std::string service) : cred_(std::move(service), "session") {}
  AppResult<std::optional<Session>> Load() override;
  AppResult<void> Save(const Session& s) override;
  AppResult<void> Clear() override;

 private:
  Credential cred_;
};

class KeyringSessionBind : public SessionBindStore {
 public:
  explicit KeyringSessionBind(std::string service) : cred_(std::move(service), "session-bind") {}
  AppResult<std::optional<std::string>> Get() override;
  AppResult<void> Set(const std::string& nonce) override;
  AppResult<void> Delete() override;

 private:
  Credential cred_;
};

}  // namespace tamrix::session_store
