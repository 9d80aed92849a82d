// The EasyTier host's hooks against the kernel and dnsmasq. The process
// enters a network namespace of its own before main (root only) with two
// veth pairs whose far ends stay unaddressed:
//
//   ta0 10.77.1.1/24 <-> ta1      tb0 10.77.2.1/24 <-> tb1
//
// so a probe towards 10.77.1.9 or 10.77.2.9 picks the local address of
// that pair. dnsmasq on loopback answers TXT and SRV for the proxy-server
// resolver.
#include "core/adapter/outbound/test_util.h"
#include "core/component/dialer/dialer.h"
#include "core/component/easytier/platform.h"
#include "core/component/iface/iface.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/resolver.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace veltrane::easytier {
namespace {

using veltrane::testing::RunCo;

struct NamespaceState {
  bool ok = false;
  std::string why;
};

NamespaceState EnterNamespace() {
  if (::geteuid() != 0) return {false, "needs root"};
  if (::unshare(CLONE_NEWNET) != 0) return {false, std::string("unshare: ") + std::strerror(errno)};
  return {true, {}};
}

const NamespaceState g_ns = EnterNamespace();

bool Must(std::vector<std::string> argv) {
  auto r = testing::Run(argv);
  if (r.status == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ADD_FAILURE() << cmd << "\n" << r.out << r.err;
  return false;
}

netip::AddrPort AP(const char* ip, uint16_t port) { return {*netip::IPAddr::Parse(ip), port}; }

int Fd(const net::ListenerPtr& l) {
  auto* t = dynamic_cast<net::TcpListener*>(l.get());
  return t ? t->Acceptor().native_handle() : -1;
}

int GetInt(int fd, int opt) {
  int v = -1;
  socklen_t n = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, opt, &v, &n) != 0) return -1;
  return v;
}

// The proxy-server resolver, keeping the last reply it handed out, so a
// test can compare a hook's result with the very answer it read (dnsmasq
// rotates its records between answers).
class Recording final : public resolver::Resolver {
 public:
  explicit Recording(resolver::ResolverPtr r) : r_(std::move(r)) {}
  bool Invalid() const override { return r_->Invalid(); }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr c, std::string h) override {
    return r_->LookupIP(std::move(c), std::move(h));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr c, std::string h) override {
    return r_->LookupIPv4(std::move(c), std::move(h));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr c, std::string h) override {
    return r_->LookupIPv6(std::move(c), std::move(h));
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr c, std::string h) override {
    return r_->ResolveECH(std::move(c), std::move(h));
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr c, const dnsmsg::Msg& m) override {
    auto r = co_await r_->ExchangeContext(std::move(c), m);
    if (r) last = *r;
    co_return r;
  }
  void ClearCache() override { r_->ClearCache(); }
  void ResetConnection() override { r_->ResetConnection(); }
  dnsmsg::Msg last;

 private:
  resolver::ResolverPtr r_;
};

class EasyTierHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_ns.ok || !testing::HaveProgram("ip")) return;
    ready_ = Must({"ip", "link", "set", "lo", "up"}) &&
             Must({"ip", "link", "add", "ta0", "type", "veth", "peer", "name", "ta1"}) &&
             Must({"ip", "link", "add", "tb0", "type", "veth", "peer", "name", "tb1"}) &&
             Must({"ip", "addr", "add", "10.77.1.1/24", "dev", "ta0"}) &&
             Must({"ip", "addr", "add", "10.77.2.1/24", "dev", "tb0"}) && Must({"ip", "link", "set", "ta0", "up"}) &&
             Must({"ip", "link", "set", "ta1", "up"}) && Must({"ip", "link", "set", "tb0", "up"}) &&
             Must({"ip", "link", "set", "tb1", "up"});
    if (!ready_ || !testing::HaveProgram("dnsmasq")) return;
    dnsPort_ = testing::FreePort();
    dnsmasq_ = new testing::Process(
        {"dnsmasq", "--no-daemon", "--port=" + std::to_string(dnsPort_), "--listen-address=127.0.0.1",
         "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-", "--local=/test/",
         "--txt-record=t.test,first,part", "--txt-record=t.test,second", "--host-record=a.test,10.1.1.1",
         "--cname=c.test,a.test", "--srv-host=_s._tcp.s.test,b.test,2002,20,5",
         "--srv-host=_s._tcp.s.test,a.test,2001,10,5"});
    dnsUp_ = testing::WaitForPort(dnsPort_);
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    if (!g_ns.ok) GTEST_SKIP() << "no network namespace: " << g_ns.why;
    ASSERT_TRUE(ready_) << "the namespace topology could not be built";
    iface::FlushInterfaceTable();
  }
  void TearDown() override { resolver::GlobalProxyResolver.Store(nullptr); }

  void UseDnsmasq() {
    ASSERT_TRUE(testing::HaveProgram("dnsmasq")) << "dnsmasq is missing: install dnsmasq-base";
    ASSERT_TRUE(dnsUp_) << "dnsmasq did not start: " << (dnsmasq_ ? dnsmasq_->Errors() : "");
    dns::Config c;
    c.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(dnsPort_), nullptr, "", {}, false}};
    recording_ = std::make_shared<Recording>(dns::NewResolver(c));
    resolver::GlobalProxyResolver.Store(recording_);
  }
  std::shared_ptr<Recording> recording_;

  static inline bool ready_ = false;
  static inline testing::Process* dnsmasq_ = nullptr;
  static inline uint16_t dnsPort_ = 0;
  static inline bool dnsUp_ = false;
  asio::io_context io;
};

TEST_F(EasyTierHooks, ListenTCPWithThePlainDialerCarriesItsSettings) {
  SocketFactory f(std::make_shared<dialer::Dialer>(
      dialer::NewDialer({dialer::WithInterface("ta0"), dialer::WithRoutingMark(0x77)})));
  TCPListenOptions o;
  o.bind.local = AP("10.77.1.1", 0);
  o.bind.portReuse = true;
  auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
  ASSERT_TRUE(l) << l.error().Message();
  const int fd = Fd(*l);
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd, SO_MARK), 0x77);
  char dev[IFNAMSIZ] = {};
  socklen_t n = sizeof dev;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &n), 0);
  EXPECT_STREQ(dev, "ta0");
  (*l)->Close();
}

TEST_F(EasyTierHooks, ListenTCPThroughASocks5Outbound) {
  auto socks = adapter::outbound::testutil::BuildOutbound(
      "socks5", {{"name", "s5"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1}}, {});
  ASSERT_TRUE(socks) << socks.error().Message();
  SocketFactory f(proxydialer::New(*socks, false));
  for (int purpose : {0, 2}) {
    TCPListenOptions o;
    o.purpose = purpose;
    auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "easytier: TCP listeners are unavailable through a proxy or custom dialer");
  }
  TCPListenOptions o;
  o.purpose = 3;
  auto l = RunCo(io, f.ListenTCP(Context::Background(), o));
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE((*l)->Addr().IP().IsLoopback()) << (*l)->Addr().String();
  (*l)->Close();
}

TEST_F(EasyTierHooks, LocalAddrForRemotePicksThePairsAddress) {
  ConnectorEnvironment env(std::make_shared<dialer::Dialer>(dialer::NewDialer({})));
  auto a = RunCo(io, env.LocalAddrForRemote(Context::Background(), AP("10.77.1.9", 11010), {}));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->IP(), netip::IPAddr::V4(10, 77, 1, 1));
  auto b = RunCo(io, env.LocalAddrForRemote(Context::Background(), AP("::ffff:10.77.2.9", 11010), {}));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->IP(), netip::IPAddr::V4(10, 77, 2, 1));
}

TEST_F(EasyTierHooks, TXTAndSRVThroughTheProxyServerResolver) {
  UseDnsmasq();
  DNSResolver r;
  auto txt = RunCo(io, r.LookupTXT(Context::Background(), DNSQuery{"t.test", 0}));
  ASSERT_TRUE(txt) << txt.error().Message();
  {
    // The first record of the answer, its strings joined.
    const dnsmsg::Msg& raw = recording_->last;
    ASSERT_EQ(raw.Answer.size(), 2u);
    std::string first;
    for (const auto& part : raw.Answer[0].As<dnsmsg::TXTData>()->Txt) first += part;
    EXPECT_EQ(*txt, first);
    EXPECT_TRUE(first == "firstpart" || first == "second") << first;
  }
  auto cname = RunCo(io, r.LookupTXT(Context::Background(), DNSQuery{"c.test", 0}));
  ASSERT_FALSE(cname);
  EXPECT_EQ(cname.error().Message(), "easytier: DNS TXT query for \"c.test\" returned no records");
  auto nx = RunCo(io, r.LookupTXT(Context::Background(), DNSQuery{"missing.test", 0}));
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().Message(), "easytier: DNS query for \"missing.test\" returned NXDOMAIN");

  auto srv = RunCo(io, r.LookupSRV(Context::Background(), DNSQuery{"_s._tcp.s.test", 0}));
  ASSERT_TRUE(srv) << srv.error().Message();
  ASSERT_EQ(srv->size(), 2u);
  // Answer order, whatever the priorities say.
  const dnsmsg::Msg& raw = recording_->last;
  ASSERT_EQ(raw.Answer.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* s = raw.Answer[i].As<dnsmsg::SRVData>();
    ASSERT_TRUE(s);
    EXPECT_EQ((*srv)[i], (SRVRecord{s->Target, s->Port, s->Priority, s->Weight})) << i;
  }
  EXPECT_EQ((*srv)[0].target.back(), '.');

  auto ips = RunCo(io, r.LookupIP(Context::Background(), DNSQuery{"a.test", kLookupIPv4}));
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ(*ips, (std::vector<netip::IPAddr>{netip::IPAddr::V4(10, 1, 1, 1)}));
}

}  // namespace
}  // namespace veltrane::easytier
