// The names of the proxy groups of an engine configuration, remembered in
// the settings after every successful write of "subscribe.yaml".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrix::reload {

// The "name" of every entry of the top-level "proxy-groups" list, in order,
// as written; entries without a name or with an empty one are skipped. A
// text that is not one YAML document of that shape (a repeated key, a
// "proxy-groups" that is no list, an entry that is no mapping, ...) gives no
// names and the warning "yaml parse failed; treating as no proxy-groups".
std::vector<std::string> ReadProxyGroupsFromYaml(std::string_view text);

}  // namespace tamrix::reload
