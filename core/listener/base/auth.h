// Where a listener's user check comes from: a store holds one
// authenticator (none means no check) that the configuration may replace
// while connections are being verified against it.
#pragma once

#include "core/component/auth/auth.h"

#include <memory>

namespace veltrane::listener {

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The authenticator in force; null when there is no check.
  virtual auth::AuthenticatorPtr Authenticator() const = 0;
  // Replaces it in one step (null clears it).
  virtual void SetAuthenticator(auth::AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store that holds an authenticator (initially none).
AuthStorePtr NewAuthStore(auth::AuthenticatorPtr a = nullptr);

// The store of the top-level users: the global ports use it, and so does
// every listener entry without users of its own.
const AuthStorePtr& GlobalAuthStore();
// No check at all; setting an authenticator does nothing.
const AuthStorePtr& EmptyAuthStore();

}  // namespace veltrane::listener
