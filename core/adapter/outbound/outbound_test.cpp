#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veltrane::adapter::outbound {
namespace {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
namespace vt = veltrane::testing;

MetadataPtr Dest(std::string_view hostport) {
  auto m = std::make_shared<Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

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
  dialer::option step;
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
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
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
  EXPECT_TRUE(refused.error().Is(ErrHostTooLong));
  longName.Host.pop_back();
  EXPECT_TRUE(serializesSocksAddr(longName));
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
  auto dns = NewDnsWithOption(DnsOption{{}, "dns-out"});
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
  auto dns = NewDnsWithOption(DnsOption{{}, "dns-out"});
  auto c = vt::RunCo(io, dns->DialContext(Context::Background(), Dest("127.0.0.2:53")));
  ASSERT_TRUE(c);
  auto exchange = [](constant::ConnPtr c) -> asio::awaitable<std::vector<uint8_t>> {
    auto q = Query(7);
    std::vector<uint8_t> framed{0, static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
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

// The CONNECT exchange against scripted proxy answers.
struct HttpFixture {
  asio::io_context io;
  std::shared_ptr<Http> Make(HttpOption o) {
    o.Name = "h";
    if (o.Server.empty()) o.Server = "proxy.example";
    if (o.Port == 0) o.Port = 3128;
    auto h = NewHttp(std::move(o));
    EXPECT_TRUE(h);
    return *h;
  }
  // The request written and the result of the exchange.
  std::pair<std::string, Result<net::ConnPtr>> Exchange(const std::shared_ptr<Http>& h, std::string answer,
                                                        std::string_view dest = "target.example:443") {
    auto c = vt::ScriptedConn::Make(io.get_executor(), std::move(answer));
    auto r = vt::RunCo(io, h->StreamConnContext(Context::Background(), c, Dest(dest)));
    return {c->Written(), std::move(r)};
  }
};

TEST(Http, AddressAndRequest) {
  HttpFixture f;
  HttpOption o;
  o.Server = "::1";
  o.Port = 8080;
  auto h = f.Make(o);
  EXPECT_EQ(h->Addr(), "[::1]:8080");
  EXPECT_FALSE(h->SupportUDP());
  auto [req, r] = f.Exchange(h, "HTTP/1.1 200 Connection established\r\n\r\n", "[2001:db8::1]:443");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(req.starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nHost: [2001:db8::1]:443\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: "), std::string::npos) << req;
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos);

  asio::io_context io;
  auto udp = vt::RunCo(io, h->ListenPacketContext(Context::Background(), Dest("1.1.1.1:53")));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "no support");
}

TEST(Http, HeadersAndCredentials) {
  HttpFixture f;
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    std::string user, pass;
    std::map<std::string, std::string> headers;
    std::vector<std::string> present, absent;
  };
  std::vector<Case> cases{
      {"u", "", {}, {}, {"Proxy-Authorization"}},
      {"", "p", {}, {}, {"Proxy-Authorization"}},
      {"u", "p", {}, {"\r\nProxy-Authorization: Basic dTpw\r\n"}, {}},
      {"", "", {{"Proxy-Authorization", "Bearer t"}}, {"\r\nProxy-Authorization: Bearer t\r\n"}, {}},
      {"u", "p", {{"Proxy-Authorization", "Bearer t"}}, {"Proxy-Authorization: Basic dTpw\r\n"}, {"Bearer"}},
      {"", "", {{"Host", "other.example"}}, {"\r\nHost: other.example\r\n"}, {"Host: target.example"}},
      {"", "", {{"host", "other.example"}}, {"\r\nHost: target.example:443\r\n", "\r\nhost: other.example\r\n"}, {}},
  };
  for (const Case& c : cases) {
    HttpOption o;
    o.UserName = c.user;
    o.Password = c.pass;
    o.Headers = c.headers;
    auto [req, r] = f.Exchange(f.Make(o), ok);
    ASSERT_TRUE(r) << r.error().Message();
    for (const auto& s : c.present) EXPECT_NE(req.find(s), std::string::npos) << s << " in\n" << req;
    for (const auto& s : c.absent) EXPECT_EQ(req.find(s), std::string::npos) << s << " in\n" << req;
  }
}

TEST(Http, StatusCodes) {
  HttpFixture f;
  auto h = f.Make({});
  struct Case {
    std::string answer;
    std::string err;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 200 Whatever\r\n\r\n", ""},
           {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
           {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
           {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
           {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
           {"HTTP/1.1 301 Moved Permanently\r\n\r\n", "can not connect remote err code: 301"},
           {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
           {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway"},
       }) {
    auto [req, r] = f.Exchange(h, c.answer);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.answer << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Http, BytesBehindTheAnswerAreKept) {
  HttpFixture f;
  auto [req, r] = f.Exchange(f.Make({}), "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-early bytes\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  asio::io_context io;
  auto read = [](net::ConnPtr c, std::string& out) -> asio::awaitable<void> {
    std::array<uint8_t, 64> b{};
    for (;;) {
      auto n = co_await c->Read(b);
      if (n.ec) break;
      out.append(reinterpret_cast<char*>(b.data()), n.n);
    }
  };
  vt::RunCo(f.io, read(*r, got));
  EXPECT_EQ(got, "SSH-2.0-early bytes\r\n");
}

TEST(Socks5, LongHostRefusedBeforeWriting) {
  asio::io_context io;
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  auto s = NewSocks5(o);
  ASSERT_TRUE(s);
  auto c = vt::ScriptedConn::Make(io.get_executor(), "\x05\x00");
  auto md = std::make_shared<Metadata>();
  md->Host = std::string(300, 'a');
  md->DstPort = 80;
  auto r = vt::RunCo(io, (*s)->StreamConnContext(Context::Background(), c, md));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHostTooLong)) << r.error().Message();
  EXPECT_EQ(c->Written(), "");
}


// A UDP association with a server built on the codec: the reply bound
// address is the control connection's local address, where the test's
// relay socket listens. A datagram from any other sender is dropped.
struct UdpAssocResult {
  Error err;
  std::string payload;
  std::string from;
};

UdpAssocResult Fail(Error e) {
  UdpAssocResult r;
  r.err = std::move(e);
  return r;
}

asio::awaitable<UdpAssocResult> SpoofedAssociation() {
  UdpAssocResult out;
  auto ex = co_await asio::this_coro::executor;
  auto lis = net::TcpListener::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!lis) co_return Fail(lis.error());
  const uint16_t port = (*lis)->Addr().Port();
  auto relay = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), port});
  auto spoofer = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!relay || !spoofer) co_return Fail(Error::New("udp listen"));
  auto held = std::make_shared<net::ConnPtr>();
  auto serve = [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<net::ConnPtr> held) -> asio::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    *held = *c;
    co_await transport::socks5::ServerHandshake(**c, nullptr);
  };
  asio::co_spawn(ex, serve(*lis, held), asio::detached);

  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = true;
  auto s = NewSocks5(o);
  if (!s) co_return Fail(s.error());
  auto md = Dest("127.0.0.1:9");
  md->NetWork = constant::NetWork::kUDP;
  auto pc = co_await (*s)->ListenPacketContext(Context::Background(), md);
  if (!pc) co_return Fail(pc.error());
  const std::string hi = "hi";
  auto target = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 9});
  co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()), target);
  std::array<uint8_t, 512> b{};
  auto got = co_await (*relay)->ReadFrom(b);
  if (got.ec) co_return Fail(Error(got.ec));
  const net::Address client = got.from;
  auto frame = [&](std::string_view payload) {
    auto a = transport::socks5::AddrFromStdAddrPort({netip::IPAddr::V4(127, 0, 0, 1), 9});
    return *transport::socks5::EncodeUDPPacket(a, std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                                             payload.size()));
  };
  auto fake = frame("forged");
  auto real = frame("real");
  co_await (*spoofer)->WriteTo(fake, client);
  co_await (*relay)->WriteTo(real, client);
  (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  auto r = co_await (*pc)->ReadFrom(b);
  if (r.ec) co_return Fail(Error(r.ec));
  out.payload.assign(reinterpret_cast<char*>(b.data()), r.n);
  out.from = r.from.String();
  (*pc)->Close();
  if (*held) (*held)->Close();
  (*lis)->Close();
  co_return out;
}

TEST(Socks5, UDPRepliesOnlyFromTheRelay) {
  asio::io_context io;
  auto r = vt::RunCo(io, SpoofedAssociation());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.payload, "real");
  EXPECT_EQ(r.from, "127.0.0.1:9");
}

}  // namespace
}  // namespace veltrane::adapter::outbound
