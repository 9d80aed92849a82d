// The default interface: the interface of the main table's default route,
// read over rtnetlink, and a monitor that reports when it changes.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"

#include <functional>
#include <memory>
#include <string>

namespace veltrane::tun {

// The interface of the main table's best default route (IPv4 first, then
// IPv6), skipping the interface named skip; "" when there is none.
Result<std::string> DefaultRouteInterface(const std::string& skip = {});
class Netlink;
Result<std::string> DefaultRouteInterface(Netlink& nl, const std::string& skip);

class DefaultInterfaceMonitor {
 public:
  // Reports each change of the default interface ("" when it is lost) on ex.
  using Callback = std::function<void(const std::string& name)>;
  static Result<std::shared_ptr<DefaultInterfaceMonitor>> Start(const asio::any_io_executor& ex, std::string skip,
                                                                 Callback cb);
  ~DefaultInterfaceMonitor();
  std::string Current() const;
  void Close();
  struct State;

 private:
  std::shared_ptr<State> st_;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

}  // namespace veltrane::tun
