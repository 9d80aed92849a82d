#include "core/component/auth/auth.h"

#include <unordered_map>

namespace veltrane::auth {
namespace {

class AlwaysValidAuth final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

// Compares without an early exit, so the time taken does not tell how much
// of a guessed password matched.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    usernames_.reserve(users.size());
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    return it != storage_.end() && ConstantTimeEqual(it->second, pass);
  }
  std::vector<std::string> Users() const override { return usernames_; }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

}  // namespace

const Authenticator* AlwaysValid() {
  static const AlwaysValidAuth instance;
  return &instance;
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

}  // namespace veltrane::auth
