// DNS queries from outside through the EasyTier transport: any message the
// codec reads gets an answer or an error, and an answer keeps the query's
// id and carries at most one record, owned by the first question's name.
#include "core/adapter/outbound/easytier/easytier.h"

#include "core/adapter/outbound/registry.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/async.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace et = veltrane::easytier;
using namespace veltrane;

namespace {

class Inst final : public et::Instance {
 public:
  std::string ID() const override { return "00000000-0000-4000-8000-000000000001"; }
  asio::awaitable<Error> Start(Context::Ptr) override { co_return Error{}; }
  et::InstanceState State() const override { return et::InstanceState::kRunning; }
  std::shared_ptr<et::EventSource> Events() override { return nullptr; }
  asio::awaitable<Error> Wait(Context::Ptr ctx) override {
    co_await ctx->Wait();
    co_return Error{};
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr, std::string, std::string) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<et::NodeInfo>> Info(Context::Ptr) override { co_return et::NodeInfo{"self", "10.1.0.1/24"}; }
  asio::awaitable<Result<std::vector<et::Route>>> Routes(Context::Ptr) override {
    co_return std::vector<et::Route>{{std::string("a"), 0x0a010002u}, {std::string("b.et.net"), 0x0a010003u}};
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }
};

class Host final : public et::Host {
 public:
  asio::awaitable<Result<et::InstancePtr>> CreateInstance(Context::Ptr, std::string, std::string,
                                                          std::string) override {
    co_return et::InstancePtr(std::make_shared<Inst>());
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }
};

std::shared_ptr<adapter::outbound::easytier::EasyTier> Outbound() {
  static auto o = [] {
    log::SetLevel(log::LogLevel::kSilent);
    constant::SetHomeDir("/tmp/tsnet-easytier-fuzz");
    adapter::outbound::easytier::EasyTierOption opt;
    opt.Name = "fuzz";
    opt.NetworkName = "n";
    opt.Peers = {"tcp://127.0.0.1:1"};
    auto r = adapter::outbound::easytier::NewEasyTier(opt);
    if (!r) std::abort();
    (*r)->SetHostFactoryForTest([](Context::Ptr, et::HostServices) -> asio::awaitable<Result<et::HostPtr>> {
      co_return et::HostPtr(std::make_shared<Host>());
    });
    return *r;
  }();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = dnsmsg::Unpack(std::span(data, size));
  if (!q) return 0;
  static asio::io_context io;
  auto r = testing::RunCo(io, Outbound()->ExchangeDNS(Context::Background(), *q));
  if (!r) return 0;
  if (r->Id != q->Id || r->Answer.size() > 1 || q->Question.empty()) std::abort();
  if (!r->Answer.empty() && r->Answer[0].Name != q->Question[0].Name) std::abort();
  return 0;
}
