// Which page may run which command. The application's own commands run for
// every page of the embedded web UI and for no other page; plugin commands
// ("plugin:<plugin>|<command>") run only with a grant of the fixed allow
// list that matches the calling window and the page's origin. The list is
// resolved from the application's capability once, at build time: every
// grant is for local pages in the window labelled "main".
#pragma once

#include "app/result/expected.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tamrix::acl {

struct Caller {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  bool local = false;   // the page belongs to the embedded web UI
};

struct Decision {
  bool allowed = false;
  // The matching grants (a command can hold the same grant twice).
  size_t grants = 0;
  // "Command <name> not allowed by ACL" when refused.
  std::string error;
};

// The access decision for one call.
Decision Check(std::string_view command, const Caller& caller);

// The command keys of the allow list in key order, and the number of grants.
std::span<const std::string_view> AllowedCommands();
size_t GrantCount();

// "*" matches any run of characters, everything else itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

// The opener's URL scope: mailto, tel, http and https addresses, else
// "Not allowed to open url <url>".
Expected<void, std::string> CheckOpenUrl(std::string_view url);

}  // namespace tamrix::acl
