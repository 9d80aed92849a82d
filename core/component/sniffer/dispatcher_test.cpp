#include "core/component/sniffer/config.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/component/sniffer/proto/quic_test_vectors.h"
#include "core/component/sniffer/quic_sender.h"

#include "core/common/net/bufconn.h"
#include "core/common/yaml/value.h"
#include "core/log/log.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::sniffer {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> TLSRecord(const std::string& sni) {
  std::vector<uint8_t> ext = {0, 0, 0, uint8_t(sni.size() + 5), 0, uint8_t(sni.size() + 3), 0, 0, uint8_t(sni.size())};
  ext.insert(ext.end(), sni.begin(), sni.end());
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 7);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, uint8_t(ext.size())});
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> out = {22, 3, 1, 0, uint8_t(body.size() + 4), 1, 0, 0, uint8_t(body.size())};
  out.reserve(out.size() + body.size());  // g++ 12 misjudges the growth of a braced vector
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

class SuffixMatcher : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.size() >= s_.size() && d.ends_with(s_); }

 private:
  std::string s_;
};

class ExactIp : public constant::IpMatcher {
 public:
  explicit ExactIp(netip::IPAddr a) : a_(a) {}
  bool MatchIp(const netip::IPAddr& ip) const override { return ip == a_; }

 private:
  netip::IPAddr a_;
};

struct Outcome {
  bool sniffed = false;
  std::string rest;  // what the relay still reads afterwards
};

// Sends the parts (each after the sniffer has seen the previous one) and sniffs.
asio::awaitable<Outcome> SniffOnce(std::shared_ptr<Dispatcher> d, constant::MetadataPtr m,
                                   std::vector<std::vector<uint8_t>> parts) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context& io = static_cast<asio::io_context&>(ex.context());
  auto pair = testing::MakeTcpPair(io);
  auto conn = net::NewBufferedConn(pair.server);
  size_t total = 0;
  for (auto& p : parts) total += p.size();
  auto writer = [](std::shared_ptr<net::TcpConn> c, std::vector<std::vector<uint8_t>> ps) -> asio::awaitable<void> {
    for (size_t i = 0; i < ps.size(); i++) {
      if (i > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await c->Write(ps[i]);
    }
  };
  asio::co_spawn(ex, writer(pair.client, parts), asio::detached);
  Outcome out;
  auto sniff = d->TCPSniff(conn, m);
  out.sniffed = co_await std::move(sniff);
  std::vector<uint8_t> buf(total);
  if (total > 0) {
    auto ec = co_await net::ReadFull(*conn, buf);
    if (ec) buf.clear();
  }
  out.rest.assign(buf.begin(), buf.end());
  pair.client->Close();
  conn->Close();
  co_return out;
}

constant::MetadataPtr Meta(uint16_t port, std::string host = {}) {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = netip::IPAddr::V4(127, 0, 0, 1);
  m->SrcPort = 40000;
  m->DstIP = netip::IPAddr::V4(10, 1, 2, 3);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

std::shared_ptr<Dispatcher> Make(bool overrideDest, Config c = {}) {
  c.Enable = true;
  c.Sniffers[Type::kTLS] = {overrideDest, {}};
  c.Sniffers[Type::kHTTP] = {overrideDest, {}};
  auto [d, err] = NewDispatcher(c);
  EXPECT_FALSE(err) << err.Message();
  return d;
}

class DispatcherTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(DispatcherTest, SplitClientHelloOverridesDestinationAndConsumesNothing) {
  auto hello = TLSRecord("split.example");
  std::vector<uint8_t> a(hello.begin(), hello.begin() + 20), b(hello.begin() + 20, hello.end());
  auto m = Meta(443);
  auto out = testing::RunCo(io, SniffOnce(Make(true), m, {a, b}));
  EXPECT_TRUE(out.sniffed);
  EXPECT_EQ(m->Host, "split.example");
  EXPECT_EQ(m->SniffHost, "split.example");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(out.rest, std::string(hello.begin(), hello.end()));
}

TEST_F(DispatcherTest, WithoutOverrideOnlySniffHostChanges) {
  auto m = Meta(80);
  m->DNSMode = constant::DNSMode::kRedirHost;
  auto req = Text("GET / HTTP/1.1\r\nHost: plain.example\r\n\r\n");
  auto out = testing::RunCo(io, SniffOnce(Make(false), m, {req}));
  EXPECT_TRUE(out.sniffed);
  EXPECT_EQ(m->SniffHost, "plain.example");
  EXPECT_EQ(m->Host, "");
  EXPECT_TRUE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kNormal);
}

TEST_F(DispatcherTest, WhenSniffingApplies) {
  Config c;
  c.ForceDomain = {std::make_shared<SuffixMatcher>(".forced.example")};
  c.SkipDomain = {std::make_shared<SuffixMatcher>("skipped.example")};
  c.SkipDstAddress = {std::make_shared<ExactIp>(netip::IPAddr::V4(10, 9, 9, 9))};
  auto d = Make(true, c);
  struct Case {
    const char* name;
    constant::MetadataPtr m;
    std::string sni;
    bool sniffed;
  };
  auto skippedDst = Meta(443);
  skippedDst->DstIP = netip::IPAddr::V4(10, 9, 9, 9);
  std::vector<Case> cases = {
      {"named destination", Meta(443, "named.example"), "other.example", false},
      {"forced name", Meta(443, "a.forced.example"), "other.example", true},
      {"skip-domain", Meta(443), "www.skipped.example", false},
      {"skip-dst-address", skippedDst, "x.example", false},
      {"port not configured", Meta(8443), "x.example", false},
      {"invalid name", Meta(443), "bad name", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = testing::RunCo(io, SniffOnce(d, c.m, {TLSRecord(c.sni)}));
    EXPECT_EQ(out.sniffed, c.sniffed);
  }
  // skip-domain counts as no failure; the invalid name does.
  EXPECT_EQ(d->FailureCount("10.1.2.3:443"), 1);
}

// Waits for a line in the log stream.
bool SawLog(log::Subscription& sub, const std::string& line) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    while (auto e = sub->TryPop()) {
      if (e->Payload == line) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(DispatcherTest, SkipsAfterRepeatedFailuresButNotWhenForced) {
  Config c;
  c.ForceDomain = {std::make_shared<SuffixMatcher>("forced.example")};
  auto d = Make(true, c);
  auto junk = Text("hello there, not a protocol\r\n");
  for (int i = 0; i < 6; i++) {
    auto out = testing::RunCo(io, SniffOnce(d, Meta(443), {junk}));
    EXPECT_FALSE(out.sniffed);
  }
  EXPECT_EQ(d->FailureCount("10.1.2.3:443"), 6);
  auto old = log::Level();
  log::SetLevel(log::LogLevel::kDebug);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  auto skipped = testing::RunCo(io, SniffOnce(d, Meta(443), {TLSRecord("late.example")}));
  EXPECT_FALSE(skipped.sniffed);
  EXPECT_TRUE(SawLog(*sub, "[Sniffer] Skip sniffing[10.1.2.3:443] due to multiple failures"));
  log::UnSubscribe(*sub);
  log::SetLevel(old);
  // A forced connection is still sniffed, and its success clears the count.
  auto forced = testing::RunCo(io, SniffOnce(d, Meta(443, "forced.example"), {TLSRecord("real.example")}));
  EXPECT_TRUE(forced.sniffed);
  EXPECT_EQ(d->FailureCount("10.1.2.3:443"), 0);
}

TEST_F(DispatcherTest, SilentClientFailsAfterTheDeadline) {
  auto d = Make(true);
  auto m = Meta(443);
  auto out = testing::RunCo(io, SniffOnce(d, m, {}));
  EXPECT_FALSE(out.sniffed);
  EXPECT_EQ(d->FailureCount("10.1.2.3:443"), 1);
  EXPECT_TRUE(m->DstIP.IsValid());
}

TEST(DispatcherBuild, DefaultPortsAndUnknownType) {
  Config c;
  c.Sniffers[Type::kTLS] = {};
  c.Sniffers[Type::kQUIC] = {};
  auto [d, err] = NewDispatcher(c);
  ASSERT_FALSE(err);
  ASSERT_EQ(d->Sniffers().size(), 2u);
  EXPECT_TRUE(d->Sniffers()[0].sniffer->SupportPort(443));
  EXPECT_FALSE(d->Sniffers()[0].sniffer->SupportPort(80));
  EXPECT_EQ(d->Sniffers()[1].sniffer->SupportNetwork(), constant::NetWork::kUDP);
  c.Sniffers[Type(7)] = {};
  auto [empty, bad] = NewDispatcher(c);
  EXPECT_TRUE(bad.Is(ErrUnsupported));
  EXPECT_TRUE(empty->Sniffers().empty());
  EXPECT_EQ(String(Type(7)), "Unknown");
}

TEST(SniffedName, Validity) {
  std::vector<std::pair<std::string, bool>> cases = {
      {"a.example", true},        {"_srv.x-y.example", true},   {"example.com.", true}, {".", false},
      {"", false},                {"1.2.3.4", false},           {"a..b", false},        {"-a.b", false},
      {"a-.b", false},            {"a.b-", false},              {"sp ace.x", false},    {std::string(64, 'a'), false},
      {std::string(63, 'a'), true}, {std::string(254, 'a'), false},
  };
  for (auto& [name, ok] : cases) EXPECT_EQ(ValidSniffedName(name), ok) << name;
}

Result<Config> Parse(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) return v.error();
  auto raw = DecodeRawSniffer(*v);
  if (!raw) return raw.error();
  MatcherParsers p;
  p.IPCIDR = [](const std::vector<std::string>& items, std::string_view) -> Result<IpMatchers> {
    IpMatchers out;
    for (auto& s : items) {
      auto a = netip::IPAddr::Parse(s);
      if (!a) return Error::Format("invalid IP address: {}", s);
      out.push_back(std::make_shared<ExactIp>(*a));
    }
    return out;
  };
  return ParseSniffer(*raw, p);
}

TEST(SnifferConfigParse, DefaultsAndSniffEntries) {
  auto empty = Parse("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->Enable);
  EXPECT_TRUE(empty->ForceDnsMapping);
  EXPECT_TRUE(empty->ParsePureIp);
  EXPECT_TRUE(empty->Sniffers.empty());

  auto c = Parse(
      "enable: true\n"
      "sniffing: [nothing]\n"
      "sniff:\n"
      "  tls: {ports: [443, 8443-8444]}\n"
      "  Http: {ports: [80], override-destination: false}\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->Sniffers.size(), 2u);
  EXPECT_TRUE(c->Sniffers[Type::kTLS].OverrideDest);
  ASSERT_EQ(c->Sniffers[Type::kTLS].Ports.size(), 2u);
  EXPECT_EQ(c->Sniffers[Type::kTLS].Ports[1], (utils::Range<uint16_t>{8443, 8444}));
  EXPECT_FALSE(c->Sniffers[Type::kHTTP].OverrideDest);

  auto old = Parse("enable: true\noverride-destination: false\nsniffing: [quic]\nport-whitelist: [1000-2000]\n");
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_FALSE(old->Sniffers[Type::kQUIC].OverrideDest);
  EXPECT_EQ(old->Sniffers[Type::kQUIC].Ports.size(), 1u);
}

TEST(SnifferConfigParse, Errors) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  std::vector<Case> cases = {
      {"sniff: {tlss: {}}", "not find the sniffer[tlss]"},
      {"sniffing: [SSH]", "not find the sniffer[SSH]"},
      {"skip-src-address: [nope]", "error in skip-src-address, error:invalid IP address: nope"},
      {"skip-dst-address: [nope]", "error in skip-dst-address, error:invalid IP address: nope"},
  };
  for (auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.text);
  }
  EXPECT_FALSE(Parse("port-whitelist: [80-x]\nsniffing: [http]").ok());
}

class FakeDatagram : public constant::UDPPacket {
 public:
  explicit FakeDatagram(std::vector<uint8_t> d) : d_(std::move(d)) {}
  std::span<const uint8_t> Data() const override { return d_; }
  void Drop() override {}
  net::Address LocalAddr() const override { return {}; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address&) override {
    co_return b.size();
  }

 private:
  std::vector<uint8_t> d_;
};

class CountingSender : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed++; }
  Error DoSniff(constant::Metadata&) override { return {}; }
  asio::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::IPAddr RestoreReadFrom(const netip::IPAddr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override { sent++; }
  int sent = 0, closed = 0;
};

constant::PacketAdapterPtr Datagram(std::vector<uint8_t> d, uint16_t port = 443) {
  auto m = Meta(port);
  m->NetWork = constant::NetWork::kUDP;
  return constant::NewPacketAdapter(std::make_shared<FakeDatagram>(std::move(d)), m);
}

TEST(DispatcherUDP, QuicFlowGetsItsServerName) {
  Config c;
  c.Sniffers[Type::kQUIC] = {true, {}};
  auto [d, err] = NewDispatcher(c);
  ASSERT_FALSE(err);
  auto inner = std::make_shared<CountingSender>();
  auto first = Datagram(quictest::Rfc9001Packet());
  auto sender = d->UDPSniff(first, inner);
  ASSERT_NE(sender.get(), inner.get());
  sender->Send(first);
  EXPECT_EQ(inner->sent, 1);
  auto m = first->Metadata()->Clone();
  EXPECT_FALSE(sender->DoSniff(*m));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_FALSE(m->DstIP.IsValid());
  // Another port is not sniffed at all.
  EXPECT_EQ(d->UDPSniff(Datagram({1, 2, 3}, 8443), inner).get(), inner.get());
}

TEST(DispatcherUDP, UnreadableFlowIsForwardedAndLeftUnchanged) {
  auto inner = std::make_shared<CountingSender>();
  int applied = 0;
  QuicPacketSender s(inner, [&](constant::Metadata&, const std::string&) { applied++; }, std::chrono::milliseconds(50));
  auto m = Meta(443);
  s.Send(Datagram({0x40, 1, 2, 3}));  // short header first: not sniffable
  EXPECT_TRUE(s.Ended());
  s.Send(Datagram(quictest::Rfc9001Packet()));
  EXPECT_EQ(inner->sent, 2);
  EXPECT_FALSE(s.DoSniff(*m));
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(m->Host, "");
  // No name in time: the metadata stays as it was.
  QuicPacketSender silent(inner, [&](constant::Metadata&, const std::string&) { applied++; },
                          std::chrono::milliseconds(50));
  EXPECT_FALSE(silent.DoSniff(*m));
  EXPECT_TRUE(silent.Ended());
  EXPECT_EQ(applied, 0);
  silent.Close();
  EXPECT_EQ(inner->closed, 1);
}

}  // namespace
}  // namespace veltrane::sniffer
