// Routes and policy rules that send traffic into a TUN device. Every route
// and rule carries our routing-protocol number, so what a dead engine left
// behind is found and removed; a guard child removes them when the engine
// dies without Close.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::tun {

// The routing-protocol number of every route and rule we install.
inline constexpr uint8_t kRouteProtocol = 176;

struct Range {
  uint32_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct RouteOptions {
  int index = 0;  // the TUN device
  uint32_t table = 2022;
  uint32_t rulePriority = 9000;
  bool has4 = false, has6 = false;  // the device has an address of the family
  bool strictRoute = false;
  std::vector<netip::Prefix> route4, route6;      // empty: everything
  std::vector<netip::Prefix> exclude4, exclude6;  // kept out of the TUN
  std::vector<std::string> includeInterface, excludeInterface;
  std::vector<Range> includeUID, excludeUID, excludeSrcPort, excludeDstPort;
};

class Routes {
 public:
  // Installs the routes and rules; starts the guard before the first one.
  static Result<std::unique_ptr<Routes>> Install(const RouteOptions& o);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  // Removes everything installed and stops the guard; the last failure, if any.
  Error Close();

 private:
  Routes() = default;
  std::vector<std::vector<uint8_t>> deletes_;  // in removal order
  int guardPipe_ = -1;
  pid_t guard_ = -1;
};

// Removes every route and rule of ours from the calling thread's network
// namespace (leftovers of an engine that died); the number removed.
Result<int> RemoveTagged();

}  // namespace veltrane::tun
