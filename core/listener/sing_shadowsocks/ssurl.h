// The one-line Shadowsocks server definition of ss-config:
// scheme://cipher:password@host:port[,host:port...].
#pragma once

#include "core/common/errors/error.h"

#include <string>
#include <string_view>

namespace veltrane::listener::sing_shadowsocks {

struct SSURL {
  std::string addr;  // the host part, entries kept joined by ","
  std::string cipher;
  std::string password;
};

// What follows "#" is dropped, a query ignored and the scheme not checked.
// The user information ends at the last "@" of the authority, so a
// password may hold "@"; user and password are percent-decoded. A control
// character, or a character of the user information outside the URL's
// user-information set, is an error.
Result<SSURL> ParseSSURL(std::string_view text);
// The same rules for another one-line server definition (vmess-config);
// errors begin "parse <kind> url: ".
Result<SSURL> ParseServerURL(std::string_view text, std::string_view kind);

}  // namespace veltrane::listener::sing_shadowsocks
