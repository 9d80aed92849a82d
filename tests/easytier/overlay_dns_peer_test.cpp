// kdig against the engine's DNS server whose name server is a VPN
// outbound's DNS transport: "easytier://et" over an EasyTier outbound and
// "tailscale://ts" over a Tailscale outbound, each on a small fake node of
// the test's own (this build ships neither node).
#include "core/adapter/inbound/listen.h"
#include "core/adapter/outbound/easytier/easytier.h"
#include "core/adapter/outbound/tailscale/tailscale.h"
#include "core/component/fakeip/fakeip.h"
#include "core/constant/path.h"
#include "core/dns/resolver.h"
#include "core/dns/server/server.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

namespace veltrane {
namespace {

namespace ds = dns::server;
namespace vt = veltrane::testing;
namespace et = veltrane::easytier;
namespace ts = veltrane::tailscale;
using namespace std::chrono_literals;

// EasyTier: a running instance that reports itself and one route.
class EtInstance final : public et::Instance {
 public:
  std::string ID() const override { return "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab"; }
  asio::awaitable<Error> Start(Context::Ptr) override { co_return Error{}; }
  et::InstanceState State() const override { return et::InstanceState::kRunning; }
  std::shared_ptr<et::EventSource> Events() override { return nullptr; }
  asio::awaitable<Error> Wait(Context::Ptr ctx) override {
    co_await ctx->Wait();
    co_return Error{};
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr, std::string, std::string) override {
    co_return Error::New("fake: no dials");
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("fake: no sockets");
  }
  asio::awaitable<Result<et::NodeInfo>> Info(Context::Ptr) override { co_return et::NodeInfo{"self", "10.144.144.1/24"}; }
  asio::awaitable<Result<std::vector<et::Route>>> Routes(Context::Ptr) override {
    co_return std::vector<et::Route>{{std::string("node"), (10u << 24) | (144u << 16) | (144u << 8) | 2u}};
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }
};

class EtHost final : public et::Host {
 public:
  asio::awaitable<Result<et::InstancePtr>> CreateInstance(Context::Ptr, std::string, std::string,
                                                          std::string) override {
    co_return et::InstancePtr(std::make_shared<EtInstance>());
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }
};

// Tailscale: a running node whose name service knows one peer.
class TsWatcher final : public ts::Watcher {
 public:
  explicit TsWatcher(Context::Ptr ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<Result<ts::Notify>> Next() override {
    if (!sent_) {
      sent_ = true;
      co_return ts::Notify{ts::BackendState::kRunning};
    }
    co_await ctx_->Wait();
    co_return ctx_->Err();
  }
  void Close() override {}

 private:
  Context::Ptr ctx_;
  bool sent_ = false;
};

class TsLocal final : public ts::LocalClient {
 public:
  asio::awaitable<Result<ts::WatcherPtr>> WatchIPNBus(Context::Ptr ctx, bool) override {
    co_return ts::WatcherPtr(std::make_shared<TsWatcher>(ctx));
  }
  asio::awaitable<Result<ts::Status>> GetStatus(Context::Ptr) override { co_return ts::Status{}; }
  asio::awaitable<Error> EditPrefs(Context::Ptr, ts::MaskedPrefs) override { co_return Error{}; }
  asio::awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context::Ptr, std::string name, std::string type) override {
    dnsmsg::Msg m;
    m.Id = 0x1111;  // the transport puts the query's id back
    m.Response = true;
    m.Authoritative = true;
    m.Question.push_back(dnsmsg::Question{name, dnsmsg::TypeA, dnsmsg::ClassINET});
    if (type == "A" && dnsmsg::EqualNames(name, "peer.ts.example.")) {
      m.Answer.push_back(
          dnsmsg::RR{name, dnsmsg::TypeA, dnsmsg::ClassINET, 600, dnsmsg::AddrData{netip::IPAddr::V4(100, 64, 0, 2)}});
    } else if (type == "A") {
      m.Rcode = dnsmsg::RcodeNameError;
    }
    co_return dnsmsg::Pack(m);
  }
  Result<netip::IPAddr> ExitNodeIPFromArg(const ts::Status&, const std::string&) override {
    return Error::New("fake: none");
  }
};

class TsNode final : public ts::Node {
 public:
  Error Start() override { return {}; }
  Result<ts::LocalClientPtr> Local() override { return ts::LocalClientPtr(std::make_shared<TsLocal>()); }
  asio::awaitable<Result<ts::StackPtr>> UserspaceStack(Context::Ptr) override { co_return Error::New("fake"); }
  std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() override { return {netip::IPAddr::V4(100, 64, 0, 7), {}}; }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("fake");
  }
  Error Close() override { return {}; }
};

class OverlayDns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::HaveProgram("kdig")) << "kdig is missing: install knot-dnsutils";
    home_ = std::filesystem::temp_directory_path() / ("tsnet-overlay-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    constant::SetHomeDir(home_.string());

    adapter::outbound::easytier::EasyTierOption eo;
    eo.Name = "et";
    eo.NetworkName = "mesh";
    eo.Peers = {"tcp://192.0.2.1:11010"};
    eo.TLDDNSZone = "corp";
    auto e = adapter::outbound::easytier::NewEasyTier(eo);
    ASSERT_TRUE(e) << e.error().Message();
    easytier_ = *e;
    easytier_->SetHostFactoryForTest([](Context::Ptr, et::HostServices) -> asio::awaitable<Result<et::HostPtr>> {
      co_return et::HostPtr(std::make_shared<EtHost>());
    });

    adapter::outbound::tailscale::TailscaleOption to;
    to.Name = "ts";
    auto t = adapter::outbound::tailscale::NewTailscale(to);
    ASSERT_TRUE(t) << t.error().Message();
    tailscale_ = *t;
    ASSERT_FALSE(tailscale_->SetNodeFactoryForTest(
        [](ts::Settings) -> Result<ts::NodePtr> { return ts::NodePtr(std::make_shared<TsNode>()); }));

    workers_.Start();
    ds::UseWorkers(&workers_);
    port_ = vt::FreePort();
  }
  void TearDown() override {
    ds::ReCreateServer(workers_.At(0), "", nullptr, nullptr);
    ds::UseWorkers(nullptr);
    workers_.Stop();
    workers_.Join();
    if (easytier_) {
      EXPECT_FALSE(easytier_->Close());
    }
    if (tailscale_) {
      EXPECT_FALSE(tailscale_->Close());
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void Serve(const std::string& net, const std::string& name) {
    dns::Config c;
    c.Main = {dns::NameServer{net, name, nullptr, "", {}, false}};
    c.IPv6 = true;
    auto enhancer = ds::ResolverEnhancer::NewEnhancer(true, constant::DNSMode::kNormal, nullptr, nullptr,
                                                      std::make_shared<fakeip::Skipper>(), 1, true);
    auto svc = std::make_shared<ds::Service>(ds::newHandler(dns::NewResolver(c), enhancer));
    ds::ReCreateServer(workers_.At(0), "127.0.0.1:" + std::to_string(port_), listen_, svc);
    ASSERT_TRUE(vt::WaitForPort(port_)) << "the TCP server did not start";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ds::CurrentServer() && ds::CurrentServer()->UDPAddr().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the UDP server did not start";
      std::this_thread::sleep_for(10ms);
    }
  }

  vt::RunResult Kdig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"kdig", "@127.0.0.1", "-p", std::to_string(port_), "+retry=0", "+timeout=20"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::Run(argv, 60s);
  }

  std::filesystem::path home_;
  std::shared_ptr<adapter::outbound::easytier::EasyTier> easytier_;
  std::shared_ptr<adapter::outbound::tailscale::Tailscale> tailscale_;
  runtime::Workers workers_{2};
  std::shared_ptr<adapter::inbound::ListenConfig> listen_ = std::make_shared<adapter::inbound::ListenConfig>();
  uint16_t port_ = 0;
};

TEST_F(OverlayDns, EasyTierNames) {
  Serve("easytier", "et");
  auto a = Kdig({"node.corp", "A"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("NOERROR"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find(" aa"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("node.corp.          \t60\tIN\tA\t10.144.144.2"), std::string::npos) << a.out;

  auto ptr = Kdig({"+short", "-x", "10.144.144.2"});
  EXPECT_EQ(ptr.out, "node.corp.\n") << ptr.err;
  auto nx = Kdig({"other.corp", "A"});
  EXPECT_NE(nx.out.find("NXDOMAIN"), std::string::npos) << nx.out;
  auto aaaa = Kdig({"node.corp", "AAAA"});
  EXPECT_NE(aaaa.out.find("NOERROR"), std::string::npos) << aaaa.out;
  EXPECT_NE(aaaa.out.find("ANSWER: 0"), std::string::npos) << aaaa.out;
}

TEST_F(OverlayDns, TailscaleNames) {
  Serve("tailscale", "ts");
  auto a = Kdig({"+short", "peer.ts.example", "A"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "100.64.0.2\n");
  auto nx = Kdig({"gone.ts.example", "A"});
  EXPECT_NE(nx.out.find("NXDOMAIN"), std::string::npos) << nx.out;
  // A type without a name: the transport refuses it, the server fails the query.
  auto odd = Kdig({"peer.ts.example", "TYPE65280"});
  EXPECT_NE(odd.out.find("SERVFAIL"), std::string::npos) << odd.out;
}

}  // namespace
}  // namespace veltrane
