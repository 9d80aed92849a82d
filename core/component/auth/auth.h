// User stores of the listeners: who may use a listener that asks for a user
// name and password.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whether the pair is accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // The user names, in the order they were given.
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// The process-wide authenticator that accepts every pair and lists no users.
const Authenticator* AlwaysValid();

struct AuthUser {
  std::string User;
  std::string Pass;
};

// A user table; none for an empty list (authentication off). A later entry
// with the same user name replaces the password; Users lists every entry.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace veltrane::auth
