#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/test_util.h"
#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veltrane::adapter::outbound {
namespace {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
namespace vt = veltrane::testing;

using testutil::Dest;

BaseOption Opt(std::string name, AdapterType tp, std::string addr = {}, std::string provider = {}) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.Addr = std::move(addr);
  o.ProviderName = std::move(provider);
  return o;
}

// A Base that dials a given stream, to see what the wrappers do.
class StreamAdapter final : public Base {
 public:
  StreamAdapter(const BaseOption& o, net::ConnPtr c) : Base(o), c_(std::move(c)) {}
  ~StreamAdapter() override { ++*destroyed_; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, MetadataPtr) override {
    co_return NewConn(c_, *this);
  }
  Error Close() override {
    ++closes;
    return Error::New("closed once");
  }
  std::atomic<int> closes{0};
  std::shared_ptr<std::atomic<int>> destroyed_ = std::make_shared<std::atomic<int>>(0);

 private:
  net::ConnPtr c_;
};

TEST(Base, JSONAndIdentity) {
  Base a(Opt("d", AdapterType::kDirect)), b(Opt("d", AdapterType::kDirect));
  auto ja = a.MarshalJSON();
  ASSERT_TRUE(ja);
  EXPECT_EQ(*ja, R"({"id":")" + a.Id() + R"(","type":"Direct"})");
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_EQ(a.Id().size(), 36u);
  EXPECT_EQ(NewPass()->Id(), "00000000-0000-0000-0000-000000000000");
}

TEST(Base, DialOptionsInOrder) {
  EXPECT_TRUE(Base(Opt("x", AdapterType::kDirect)).DialOptions().empty());
  BaseOption o = Opt("x", AdapterType::kSocks5);
  o.Interface = "eth9";
  o.RoutingMark = 255;
  o.Prefer = constant::DNSPrefer::kIPv4;
  o.TFO = true;
  o.MPTCP = true;
  auto opts = Base(o).DialOptions();
  ASSERT_EQ(opts.size(), 5u);
  // Each option sets its own field; applied one by one they show the order.
  dialer::Settings step;
  opts[0](step);
  EXPECT_EQ(step.interfaceName, "eth9");
  opts[1](step);
  EXPECT_EQ(step.routingMark, 255);
  opts[2](step);
  EXPECT_EQ(step.network, 4);
  EXPECT_FALSE(step.tfo);
  opts[3](step);
  EXPECT_TRUE(step.tfo);
  EXPECT_FALSE(step.mpTcp);
  opts[4](step);
  EXPECT_TRUE(step.mpTcp);
}

TEST(BasicOption, IPVersionDecoding) {
  const structure::Decoder d = RecordDecoder();
  struct Case {
    std::string text;
    constant::DNSPrefer want;
  };
  for (const Case& c : std::vector<Case>{{"IPV6-PREFER", constant::DNSPrefer::kIPv6Prefer},
                                         {"ipv4", constant::DNSPrefer::kIPv4},
                                         {"both", constant::DNSPrefer::kDual}}) {
    BasicOption b;
    yaml::Mapping m{{"ip-version", c.text}, {"Routing_Mark", "7"}};
    ASSERT_FALSE(d.Decode(m, &b)) << c.text;
    EXPECT_EQ(b.IPVersion, c.want) << c.text;
    EXPECT_EQ(b.RoutingMark, 7);
  }
}

TEST(Conn, ChainsAndRemoteDestination) {
  asio::io_context io;
  auto inner = vt::ScriptedConn::Make(io.get_executor(), "");
  StreamAdapter a(Opt("A", AdapterType::kSocks5, "h.example:443", "P"), inner);
  auto c = NewConn(inner, a);
  Base g(Opt("G", AdapterType::kSelector));
  c->AppendToChains(g);
  EXPECT_EQ(c->Chains(), (constant::Chain{"A", "G"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"P", ""}));
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
  // The scripted stream reports 127.0.0.1:40000 as its remote end.
  EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");

  auto [l, r] = net::Pipe(io.get_executor());
  auto p = NewConn(l, a);  // pipe ends have no IP remote address
  EXPECT_EQ(p->RemoteDestination(), "h.example");
}

TEST(PacketConn, OwnLocalAddrAndDestination) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto a = std::make_shared<Base>(Opt("U", AdapterType::kDirect));
  auto udp = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp);
  auto p1 = NewPacketConn(*udp, a);
  auto p2 = NewPacketConn(*udp, a);
  EXPECT_NE(p1->LocalAddr().String(), p2->LocalAddr().String());
  EXPECT_EQ(p1->LocalAddr().Network(), "U");
  EXPECT_EQ(p1->LocalAddr().RawAddr(), (*udp)->LocalAddr());
  EXPECT_EQ(p1->RemoteDestination(), "");
  EXPECT_EQ(p1->Chains(), (constant::Chain{"U"}));
}

// Counts lookups; answers 10.0.0.1.
class CountingResolver final : public resolver::Resolver {
 public:
  bool Invalid() const override { return true; }  // true: usable
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr, std::string) override { return Answer(); }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr, std::string) override { return Answer(); }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr, std::string) override {
    ++calls;
    co_return resolver::IPList{};
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return Error::New("none");
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override {
    co_return Error::New("none");
  }
  void ClearCache() override {}
  void ResetConnection() override {}
  std::atomic<int> calls{0};

 private:
  asio::awaitable<Result<resolver::IPList>> Answer() {
    ++calls;
    co_return resolver::IPList{netip::IPAddr::V4(10, 0, 0, 1)};
  }
};

TEST(Base, ResolveUDP) {
  asio::io_context io;
  auto r = std::make_shared<CountingResolver>();
  resolver::GlobalResolver.Store(r);
  Base b(Opt("x", AdapterType::kSocks5));
  auto known = Dest("1.2.3.4:53");
  known->Host = "name.example";
  Error err = vt::RunCo(io, b.ResolveUDP(Context::Background(), known));
  EXPECT_FALSE(err);
  EXPECT_EQ(r->calls.load(), 0);

  auto name = Dest("name.example:53");
  err = vt::RunCo(io, b.ResolveUDP(Context::Background(), name));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(name->DstIP, netip::IPAddr::V4(10, 0, 0, 1));

  BaseOption v6 = Opt("x", AdapterType::kSocks5);
  v6.Prefer = constant::DNSPrefer::kIPv6;
  auto none = Dest("name.example:53");
  err = vt::RunCo(io, Base(v6).ResolveUDP(Context::Background(), none));
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("can't resolve ip: ")) << err.Message();
  EXPECT_FALSE(none->DstIP.IsValid());
  resolver::GlobalResolver.Store(nullptr);
}

TEST(ResolveUDPAddr, PortIsCheckedAfterTheHost) {
  asio::io_context io;
  auto ok = vt::RunCo(io, resolveUDPAddr(Context::Background(), "udp", "127.0.0.1:5353", constant::DNSPrefer::kDual));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->String(), "127.0.0.1:5353");
  auto bad = vt::RunCo(io, resolveUDPAddr(Context::Background(), "udp", "127.0.0.1:99999", constant::DNSPrefer::kDual));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(strconv.ParseUint: parsing "99999": value out of range)");
  auto split = vt::RunCo(io, resolveUDPAddr(Context::Background(), "udp", "no-port", constant::DNSPrefer::kDual));
  EXPECT_FALSE(split);
}

TEST(SocksAddr, Forms) {
  struct Case {
    std::string hostport;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> v6(16, 0);
  v6[15] = 1;
  std::vector<uint8_t> want6{4};
  want6.insert(want6.end(), v6.begin(), v6.end());
  want6.insert(want6.end(), {0x00, 0x50});
  for (const Case& c : std::vector<Case>{{"a.b:443", {3, 3, 'a', '.', 'b', 0x01, 0xBB}},
                                         {"1.2.3.4:53", {1, 1, 2, 3, 4, 0x00, 0x35}},
                                         {"[::1]:80", want6}}) {
    auto got = serializesSocksAddr(*Dest(c.hostport));
    ASSERT_TRUE(got) << c.hostport;
    EXPECT_EQ(*got, c.want) << c.hostport;
  }
  Metadata empty;
  empty.DstPort = 7;
  EXPECT_EQ(*serializesSocksAddr(empty), (std::vector<uint8_t>{3, 0, 0, 7}));

  Metadata longName;
  longName.Host = std::string(256, 'a');
  auto refused = serializesSocksAddr(longName);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(transport::socks5::ErrHostTooLong));
  longName.Host.pop_back();
  EXPECT_TRUE(serializesSocksAddr(longName));
}

// A line protocol on the stream base: "CONNECT <destination> <network>\n",
// answered "+" (go on) or anything else (refused). With a scripted server
// the dial hands out that stream instead of connecting.
class LineAdapter final : public StreamBase {
 public:
  LineAdapter(std::string addr, StreamSettings settings, std::shared_ptr<vt::ScriptedConn> server = nullptr)
      : StreamBase(NewBaseOption("L", std::move(addr), AdapterType::kHttp, true, BasicOption{}), BasicOption{},
                   std::move(settings)),
        server_(std::move(server)) {}

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       MetadataPtr metadata) override {
    return listenPacketOverStream(std::move(ctx), std::move(metadata), wrap);
  }

  PacketWrapper wrap;
  int dials = 0;

 private:
  Error checkDestination(const Metadata& m) const override {
    return m.Host == "unwritable.example" ? Error::New("no such destination") : Error{};
  }
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const Metadata& m) override {
    ++dials;
    if (server_) co_return net::ConnPtr(server_);
    co_return co_await StreamBase::dialRaw(ctx, m);
  }
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr, net::ConnPtr c, const Metadata& m) override {
    std::string line = "CONNECT " + m.RemoteAddress() + (m.NetWork == constant::NetWork::kUDP ? " udp\n" : " tcp\n");
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (w.ec) co_return Error(w.ec);
    uint8_t answer = 0;
    if (auto ec = co_await net::ReadFull(*c, std::span(&answer, 1))) co_return Error(ec);
    if (answer != '+') co_return Error::New("refused by server");
    co_return c;
  }

  std::shared_ptr<vt::ScriptedConn> server_;
};

TEST(StreamBase, HandshakeAndItsFailures) {
  struct Case {
    std::string name;
    std::string answer;
    StreamSettings settings;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases{
      {"success", "+rest", {}, ""},
      {"refusal passes unchanged", "-", {}, "refused by server"},
      {"refusal wrapped", "-", {.wrapHandshake = true, .tls = nullptr}, "h.example:1 connect error: refused by server"},
      {"refusal as text", "-", {.errors = ConnectError::kText, .wrapHandshake = true, .tls = nullptr},
       "h.example:1 connect error: refused by server"},
      {"no answer", "", {}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto server = vt::ScriptedConn::Make(io.get_executor(), c.answer);
    auto a = std::make_shared<LineAdapter>("h.example:1", c.settings, server);
    auto r = vt::RunCo(io, a->DialContext(Context::Background(), Dest("x.example:80")));
    EXPECT_EQ(server->Written(), "CONNECT x.example:80 tcp\n");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Chains(), (constant::Chain{"L"}));
      EXPECT_FALSE(server->Closed());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(server->Closed()) << "a failed handshake closes what was dialed";
  }

  // A destination the protocol cannot write is refused before any dial.
  asio::io_context io;
  auto server = vt::ScriptedConn::Make(io.get_executor(), "+");
  auto a = std::make_shared<LineAdapter>("h.example:1", StreamSettings{}, server);
  auto refused = vt::RunCo(io, a->DialContext(Context::Background(), Dest("unwritable.example:80")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no such destination");
  EXPECT_EQ(a->dials, 0);
}

TEST(StreamBase, DialFailureForms) {
  asio::io_context io;
  // A port nobody listens on any more.
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const std::string server = "127.0.0.1:" + std::to_string((*lis)->Addr().Port());
  (*lis)->Close();
  lis->reset();

  std::string cause;
  for (ConnectError form : {ConnectError::kUnchanged, ConnectError::kWrapped, ConnectError::kText}) {
    const StreamSettings settings{.errors = form, .wrapHandshake = false, .tls = nullptr};
    auto a = std::make_shared<LineAdapter>(server, settings);
    auto r = vt::RunCo(io, a->DialContext(Context::Background(), Dest("x.example:80")));
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_EQ(e.Is(std::error_code(ECONNREFUSED, std::system_category())), form != ConnectError::kText)
        << e.Message();
    if (form == ConnectError::kUnchanged) {
      cause = e.Message();
    } else {
      EXPECT_EQ(e.Message(), server + " connect error: " + cause);
    }
  }
}

TEST(StreamBase, DatagramsInTheStream) {
  asio::io_context io;
  auto server = vt::ScriptedConn::Make(io.get_executor(), "+");
  auto a = std::make_shared<LineAdapter>("h.example:1", StreamSettings{}, server);
  std::string seen;
  a->wrap = [&seen, &io](net::ConnPtr, const Metadata& m) -> Result<net::PacketConnPtr> {
    seen = m.RemoteAddress();
    auto udp = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) return udp.error();
    return net::PacketConnPtr(*udp);
  };
  auto md = Dest("1.2.3.4:53");
  md->NetWork = constant::NetWork::kUDP;
  auto pc = vt::RunCo(io, a->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(server->Written(), "CONNECT 1.2.3.4:53 udp\n");
  EXPECT_EQ(seen, "1.2.3.4:53");
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"L"}));
  EXPECT_EQ((*pc)->LocalAddr().Network(), "L");
  (*pc)->Close();

  // A stream the protocol cannot turn into datagrams is closed.
  auto server2 = vt::ScriptedConn::Make(io.get_executor(), "+");
  auto b = std::make_shared<LineAdapter>("h.example:1", StreamSettings{}, server2);
  b->wrap = [](net::ConnPtr, const Metadata&) -> Result<net::PacketConnPtr> { return Error::New("no framing"); };
  auto failed = vt::RunCo(io, b->ListenPacketContext(Context::Background(), md));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no framing");
  EXPECT_TRUE(server2->Closed());
}

TEST(StreamBase, DialerProxyInProxyInfo) {
  BasicOption basic;
  basic.DialerProxy = "hop";
  basic.ProviderName = "P";
  class Plain final : public StreamBase {
   public:
    explicit Plain(const BasicOption& b) : StreamBase(NewBaseOption("p", "h:1", AdapterType::kHttp, false, b), b, {}) {}
    asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr, net::ConnPtr c, const Metadata&) override {
      co_return c;
    }
  } p(basic);
  EXPECT_EQ(p.ProxyInfo().DialerProxy, "hop");
  EXPECT_EQ(p.ProxyInfo().ProviderName, "P");
  EXPECT_NE(p.GetDialer(), nullptr);
}

TEST(AutoClose, ClosesOnceAndAfterTheLastHolder) {
  asio::io_context io;
  auto inner = std::make_shared<StreamAdapter>(Opt("A", AdapterType::kHttp),
                                               vt::ScriptedConn::Make(io.get_executor(), ""));
  {
    auto w = NewAutoCloseProxyAdapter(inner);
    Error e1 = w->Close(), e2 = w->Close();
    EXPECT_EQ(e1.Message(), "closed once");
    EXPECT_EQ(e1, e2);
  }
  EXPECT_EQ(inner->closes.load(), 1);

  auto inner2 = std::make_shared<StreamAdapter>(Opt("B", AdapterType::kHttp),
                                                vt::ScriptedConn::Make(io.get_executor(), ""));
  auto w = NewAutoCloseProxyAdapter(inner2);
  auto c = vt::RunCo(io, w->DialContext(Context::Background(), Dest("x.example:80")));
  ASSERT_TRUE(c);
  w.reset();  // the record lets go; the connection still holds the adapter
  EXPECT_EQ(inner2->closes.load(), 0);
  c->reset();
  EXPECT_EQ(inner2->closes.load(), 1);
}

TEST(Direct, RefusesConnectionsBackIntoItself) {
  asio::io_context io;
  auto lis = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(lis);
  const std::string target = "127.0.0.1:" + std::to_string((*lis)->Addr().Port());
  auto d = NewDirect();
  EXPECT_TRUE(d->IsL3Protocol(Metadata{}));
  auto c = vt::RunCo(io, d->DialContext(Context::Background(), Dest(target)));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
  // An inbound whose source is that connection's local end.
  auto back = Dest(target);
  back->SrcIP = (*c)->LocalAddr().IP();
  back->SrcPort = (*c)->LocalAddr().Port();
  auto r = vt::RunCo(io, d->DialContext(Context::Background(), back));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(loopback::ErrReject));
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: " + target);
  (*c)->Close();
}

TEST(Reject, EndsAtOnceOrHolds) {
  asio::io_context io;
  auto c = vt::RunCo(io, NewReject()->DialContext(Context::Background(), Dest("x.example:80")));
  ASSERT_TRUE(c);
  std::array<uint8_t, 8> b{};
  auto r = vt::RunCo(io, (*c)->Read(b));
  EXPECT_EQ(r.ec, NetErrc::eof);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"REJECT"}));

  // REJECT-DROP: the buffer-passing read is still waiting well after a
  // plain read would have ended.
  auto d = vt::RunCo(io, NewRejectDrop()->DialContext(Context::Background(), Dest("x.example:80")));
  ASSERT_TRUE(d);
  auto race = [](constant::ConnPtr c) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, [](constant::ConnPtr c, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
      buf::Buffer b = buf::Buffer::NewSize(64);
      co_await c->ReadBuffer(b);
      *done = true;
    }(c, done), asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(300));
    co_await t.async_wait(use_nothrow);
    co_return done->load();
  };
  EXPECT_FALSE(vt::RunCo(io, race(*d)));
  io.stop();

  asio::io_context io2;
  auto md = std::make_shared<Metadata>();
  md->NetWork = constant::NetWork::kUDP;
  md->Host = "x.example";
  auto pc = vt::RunCo(io2, NewReject()->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc);
  EXPECT_EQ(md->DstIP, netip::IPAddr::V4(0, 0, 0, 0));
  std::vector<uint8_t> data(100, 1);
  auto w = vt::RunCo(io2, (*pc)->WriteTo(data, net::Address::UDP({netip::IPAddr::V4(1, 1, 1, 1), 53})));
  EXPECT_FALSE(w);
  EXPECT_EQ((*pc)->LocalAddr().RawAddr().String(), "0.0.0.0:0");
}

TEST(Rematch, KeysAndMetadata) {
  RematchOption o;
  o.Name = "again";
  auto none = NewRematch(o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "rematch again requires at least one of target-rematch-name or target-sub-rule");
  o.TargetSubRule = "";
  ASSERT_TRUE(NewRematch(o));
  o.TargetRematchName = "second";
  o.TargetSubRule = "sub";
  auto r = NewRematch(o);
  ASSERT_TRUE(r);
  asio::io_context io;
  auto md = Dest("x.example:80");
  auto c = vt::RunCo(io, (*r)->DialContext(Context::Background(), md));
  ASSERT_TRUE(c);
  EXPECT_EQ(md->RematchName, "second");
  EXPECT_EQ(md->SpecialRules, "sub");
}

// A query for example.com A.
std::vector<uint8_t> Query(uint16_t id) {
  std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"example", "com"}) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST(Dns, Datagrams) {
  asio::io_context io;
  DnsOption opt;
  opt.Name = "dns-out";
  auto dns = NewDnsWithOption(opt);
  auto md = std::make_shared<Metadata>();
  md->NetWork = constant::NetWork::kUDP;
  auto pc = vt::RunCo(io, dns->ListenPacketContext(Context::Background(), md));
  ASSERT_TRUE(pc);
  EXPECT_EQ(md->DstIP, netip::IPAddr::V4(127, 0, 0, 2));
  EXPECT_EQ((*pc)->LocalAddr().RawAddr().String(), "127.0.0.1:53");
  const auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 2), 53});

  // An oversized query is swallowed; the next one is answered (SERVFAIL
  // without a DNS service) and read through a small buffer.
  std::vector<uint8_t> big(3000, 0);
  EXPECT_FALSE(vt::RunCo(io, (*pc)->WriteTo(big, to)));
  auto q = Query(0x1234);
  EXPECT_FALSE(vt::RunCo(io, (*pc)->WriteTo(q, to)));
  std::array<uint8_t, 10> small{};
  auto r = vt::RunCo(io, (*pc)->ReadFrom(small));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(small[0], 0x12);
  EXPECT_EQ(small[1], 0x34);
  EXPECT_EQ(small[3] & 0x0f, 2);  // SERVFAIL
  EXPECT_EQ(r.from, to);

  EXPECT_FALSE((*pc)->Close());
  auto after = vt::RunCo(io, (*pc)->WriteTo(q, to));
  EXPECT_EQ(after, NetErrc::closed);
  EXPECT_EQ(after.message(), "use of closed network connection");
}

TEST(Dns, Stream) {
  asio::io_context io;
  DnsOption opt;
  opt.Name = "dns-out";
  auto dns = NewDnsWithOption(opt);
  auto c = vt::RunCo(io, dns->DialContext(Context::Background(), Dest("127.0.0.2:53")));
  ASSERT_TRUE(c);
  auto exchange = [](constant::ConnPtr c) -> asio::awaitable<std::vector<uint8_t>> {
    auto q = Query(7);
    std::vector<uint8_t> framed(2 + q.size());
    framed[1] = static_cast<uint8_t>(q.size());
    std::copy(q.begin(), q.end(), framed.begin() + 2);
    co_await c->Write(framed);
    std::array<uint8_t, 2> len{};
    co_await net::ReadFull(*c, len);
    std::vector<uint8_t> answer(len[0] << 8 | len[1]);
    co_await net::ReadFull(*c, answer);
    c->Close();
    co_return answer;
  };
  auto answer = vt::RunCo(io, exchange(*c));
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[1], 7);
  EXPECT_EQ(answer[3] & 0x0f, 2);
}

}  // namespace
}  // namespace veltrane::adapter::outbound
