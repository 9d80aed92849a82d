// The Tailscale transport with outside input on both sides: a query from a
// client and the packed answer the node's name service gives back. Any
// pair yields a reply carrying the query's id, or an error.
#include "core/adapter/outbound/tailscale/tailscale.h"

#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/async.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ts = veltrane::tailscale;
using namespace veltrane;

namespace {

std::vector<uint8_t> g_answer;

class Local final : public ts::LocalClient {
 public:
  asio::awaitable<Result<ts::WatcherPtr>> WatchIPNBus(Context::Ptr, bool) override { co_return Error::New("no"); }
  asio::awaitable<Result<ts::Status>> GetStatus(Context::Ptr) override { co_return ts::Status{}; }
  asio::awaitable<Error> EditPrefs(Context::Ptr, ts::MaskedPrefs) override { co_return Error{}; }
  asio::awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context::Ptr, std::string, std::string) override {
    co_return g_answer;
  }
  Result<netip::IPAddr> ExitNodeIPFromArg(const ts::Status&, const std::string&) override {
    return Error::New("no");
  }
};

class Node final : public ts::Node {
 public:
  Error Start() override { return {}; }
  Result<ts::LocalClientPtr> Local() override { return ts::LocalClientPtr(std::make_shared<::Local>()); }
  asio::awaitable<Result<ts::StackPtr>> UserspaceStack(Context::Ptr) override { co_return Error::New("no"); }
  std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() override { return {}; }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("no");
  }
  Error Close() override { return {}; }
};

std::shared_ptr<adapter::outbound::tailscale::Tailscale> Outbound() {
  static auto o = [] {
    log::SetLevel(log::LogLevel::kSilent);
    constant::SetHomeDir("/tmp/tsnet-tailscale-fuzz");
    adapter::outbound::tailscale::TailscaleOption opt;
    opt.Name = "fuzz";
    auto r = adapter::outbound::tailscale::NewTailscale(opt);
    if (!r) std::abort();
    (void)(*r)->SetNodeFactoryForTest([](ts::Settings) -> Result<ts::NodePtr> { return ts::NodePtr(std::make_shared<Node>()); });
    return *r;
  }();
  return o;
}

}  // namespace

// The first two bytes give the query's length; the query follows, then the
// node's answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t qlen = size_t(data[0]) << 8 | data[1];
  if (qlen > size - 2) return 0;
  auto q = dnsmsg::Unpack(std::span(data + 2, qlen));
  if (!q) return 0;
  g_answer.assign(data + 2 + qlen, data + size);
  static asio::io_context io;
  auto r = testing::RunCo(io, Outbound()->ExchangeDNS(Context::Background(), *q));
  if (r && r->Id != q->Id) std::abort();
  return 0;
}
