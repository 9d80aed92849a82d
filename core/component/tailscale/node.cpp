#include "core/component/tailscale/node.h"

#include <mutex>

namespace veltrane::tailscale {

const Error ErrNodeUnavailable = Error::New("tailscale node is not available in this build");

std::string_view BackendStateName(BackendState s) {
  switch (s) {
    case BackendState::kNoState: return "NoState";
    case BackendState::kNeedsLogin: return "NeedsLogin";
    case BackendState::kNeedsMachineAuth: return "NeedsMachineAuth";
    case BackendState::kStopped: return "Stopped";
    case BackendState::kStarting: return "Starting";
    case BackendState::kRunning: return "Running";
  }
  return "Unknown";
}

namespace {

// Configured but never up: every start, and so every use, fails.
class RefusingNode final : public Node {
 public:
  Error Start() override { return ErrNodeUnavailable; }
  Result<LocalClientPtr> Local() override { return ErrNodeUnavailable; }
  asio::awaitable<Result<StackPtr>> UserspaceStack(Context::Ptr) override { co_return ErrNodeUnavailable; }
  std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() override { return {}; }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return ErrNodeUnavailable;
  }
  Error Close() override { return {}; }
};

struct Hooks {
  std::mutex mu;
  std::vector<std::function<void(Hostinfo&)>> list;
};
Hooks& HostinfoHooks() {
  static auto* h = new Hooks;
  return *h;
}

}  // namespace

NodeFactory ShippedNode() {
  return [](Settings) -> Result<NodePtr> { return NodePtr(std::make_shared<RefusingNode>()); };
}

void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook) {
  std::lock_guard lk(HostinfoHooks().mu);
  HostinfoHooks().list.push_back(std::move(hook));
}

void RunHostinfoHooks(Hostinfo& hi) {
  std::vector<std::function<void(Hostinfo&)>> hooks;
  {
    std::lock_guard lk(HostinfoHooks().mu);
    hooks = HostinfoHooks().list;
  }
  for (const auto& h : hooks) h(hi);
}

std::string LibraryVersion() { return "none"; }

}  // namespace veltrane::tailscale
