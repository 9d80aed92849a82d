#include "core/listener/base/auth.h"

#include <atomic>

namespace veltrane::listener {
namespace {

class atomicAuthStore final : public AuthStore {
 public:
  explicit atomicAuthStore(auth::AuthenticatorPtr a) : a_(std::move(a)) {}
  auth::AuthenticatorPtr Authenticator() const override { return std::atomic_load(&a_); }
  void SetAuthenticator(auth::AuthenticatorPtr a) override { std::atomic_store(&a_, std::move(a)); }

 private:
  auth::AuthenticatorPtr a_;
};

class nilAuthStore final : public AuthStore {
 public:
  auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(auth::AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(auth::AuthenticatorPtr a) { return std::make_shared<atomicAuthStore>(std::move(a)); }

const AuthStorePtr& GlobalAuthStore() {
  static const AuthStorePtr s = NewAuthStore();
  return s;
}

const AuthStorePtr& EmptyAuthStore() {
  static const AuthStorePtr s = std::make_shared<nilAuthStore>();
  return s;
}

}  // namespace veltrane::listener
