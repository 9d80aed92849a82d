// The safe-path rule and the destination reader on texts from the
// configuration and the control API.
#include "core/constant/metadata.h"
#include "core/constant/path.h"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace veltrane::constant;

namespace {

// Whether clean (an absolute, cleaned path) is root or lies below it.
bool Below(const std::string& clean, const std::string& root) {
  if (root == "/") return true;
  return clean == root || (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
                           clean[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  static PathSettings* paths = [] {
    auto* p = new PathSettings([](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SAFE_PATHS") return std::string("/data:\"/my:dir\"");
      return std::nullopt;
    }, "/");
    p->SetHomeDir("/home/u/.config/kelvan");
    return p;
  }();

  // An admitted path always lies inside one of the roots once cleaned.
  if (paths->IsSafePath(s)) {
    const std::string clean = CleanPath(paths->Resolve(s));
    bool inside = false;
    for (const auto& root : paths->SafePaths()) inside = inside || Below(clean, CleanPath(root));
    if (!inside) std::abort();
  }
  // Cleaning is idempotent.
  const std::string once = CleanPath(s);
  if (CleanPath(once) != once) std::abort();
  (void)SplitSafePaths(s);

  Metadata m;
  m.Host = "keep";
  if (m.SetRemoteAddress(s).ok()) {
    // An address destination never keeps a host, and is stored unmapped.
    if (m.DstIP.IsValid() && (!m.Host.empty() || m.DstIP.Is4In6())) std::abort();
  } else if (m.Host != "keep") {
    std::abort();
  }
  (void)m.RemoteAddress();
  return 0;
}
