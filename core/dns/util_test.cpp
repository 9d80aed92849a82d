#include "core/dns/util.h"

#include "core/dns/fake_client_test.h"
#include "core/dns/rcode.h"
#include "core/dns/shards.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using testfakes::Answering;
using testfakes::Query;
using testing::RunCo;

dnsmsg::RR Rec(std::string name, uint16_t type, uint32_t ttl, std::string ip = "192.0.2.1") {
  dnsmsg::RR rr;
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Ttl = ttl;
  if (type == dnsmsg::TypeA || type == dnsmsg::TypeAAAA) {
    rr.Data = dnsmsg::AddrData{*netip::IPAddr::Parse(ip)};
  } else if (type == dnsmsg::TypeTXT) {
    rr.Data = dnsmsg::TXTData{{"x"}};
  }
  return rr;
}

TEST(TTL, UpdateTTLAgesToTheRemainingSeconds) {
  struct Case {
    std::vector<uint32_t> in;
    uint32_t left;
    std::vector<uint32_t> want;
  } cases[] = {
      {{300, 60}, 40, {280, 40}},
      {{20, 60}, 0, {1, 40}},
      {{300, 60}, 90, {300, 60}},  // more left than the minimum: a wrapped delta changes nothing
      {{}, 10, {}},
  };
  for (const auto& c : cases) {
    std::vector<dnsmsg::RR> rrs;
    for (auto t : c.in) rrs.push_back(Rec("a.example.", dnsmsg::TypeA, t));
    updateTTL(rrs, c.left);
    std::vector<uint32_t> got;
    for (const auto& r : rrs) got.push_back(r.Ttl);
    EXPECT_EQ(got, c.want) << "left " << c.left;
  }
}

TEST(TTL, UpdateMsgTTLAgesEachSectionByItsOwnMinimum) {
  dnsmsg::Msg m;
  m.Answer = {Rec("a.", dnsmsg::TypeA, 100)};
  m.Authority = {Rec("a.", dnsmsg::TypeA, 50)};
  updateMsgTTL(m, 30);
  EXPECT_EQ(m.Answer[0].Ttl, 30u);
  EXPECT_EQ(m.Authority[0].Ttl, 30u);
  setMsgTTL(m, 1);
  EXPECT_EQ(m.Answer[0].Ttl, 1u);
}

TEST(Cache, PutFollowsTheStorageRules) {
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto now = std::chrono::system_clock::now();

  auto cache = newLruCache(16);
  dnsmsg::Msg ok = testfakes::AnswerA(q, {"192.0.2.1"}, 60);
  ok.Authority.push_back(Rec("a.example.", dnsmsg::TypeA, 30));
  ok.SetEdns0(1232, false);
  putMsgToCache(*cache, q.Question[0], ok);
  auto [got, expire, hit] = getMsgFromCache(*cache, q.Question[0]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(got.Opt(), nullptr) << "OPT records are not cached";
  EXPECT_NEAR(std::chrono::duration<double>(expire - now).count(), 30, 2) << "smallest TTL of all sections";
  // A copy: changing it leaves the cache alone.
  got.Answer.clear();
  EXPECT_EQ(std::get<0>(getMsgFromCache(*cache, q.Question[0])).Answer.size(), 1u);

  struct Case {
    const char* what;
    dnsmsg::Msg q;
    dnsmsg::Msg reply;
    bool stored;
    double ttl;
  };
  dnsmsg::Msg servfail;
  servfail.SetRcode(q, dnsmsg::RcodeServerFailure);
  dnsmsg::Msg empty;
  empty.SetReply(q);
  auto acme = Query("_acme-challenge.example.", dnsmsg::TypeTXT);
  dnsmsg::Msg acmeReply;
  acmeReply.SetReply(acme);
  acmeReply.Answer.push_back(Rec("_acme-challenge.example.", dnsmsg::TypeTXT, 300));
  dnsmsg::Msg zero = testfakes::AnswerA(q, {"192.0.2.1", "192.0.2.2"}, 300);
  zero.Answer[1].Ttl = 0;
  Case cases[] = {
      {"SERVFAIL", q, servfail, true, 5},
      {"NOERROR without records", q, empty, false, 0},
      {"acme challenge TXT", acme, acmeReply, false, 0},
      {"a record with TTL 0", q, zero, false, 0},
  };
  for (auto& c : cases) {
    auto cc = newLruCache(16);
    putMsgToCache(*cc, c.q.Question[0], c.reply);
    auto [m, exp, found] = getMsgFromCache(*cc, c.q.Question[0]);
    EXPECT_EQ(found, c.stored) << c.what;
    if (found) {
      EXPECT_NEAR(std::chrono::duration<double>(exp - now).count(), c.ttl, 2) << c.what;
    }
  }
}

TEST(Cache, KeysKeepLetterCase) {
  auto cache = newArcCache(16);
  auto lower = Query("a.example.", dnsmsg::TypeA);
  auto upper = Query("A.example.", dnsmsg::TypeA);
  putMsgToCache(*cache, lower.Question[0], testfakes::AnswerA(lower, {"192.0.2.1"}));
  EXPECT_TRUE(std::get<2>(getMsgFromCache(*cache, lower.Question[0])));
  EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, upper.Question[0])));
}

// Large caches split into shards; the whole never holds more than its size,
// and a small cache keeps its exact least-recently-used order.
TEST(Cache, ShardsKeepTheBound) {
  struct Case {
    int size;
    size_t shards;
  } cases[] = {{1, 1}, {16, 1}, {511, 1}, {512, 2}, {1000, 2}, {4096, 16}, {100000, 16}, {0, 16}};
  for (const Case& c : cases) {
    EXPECT_EQ((shardedCache<std::string, int>::ShardCount(c.size)), c.shards) << c.size;
  }
  auto q = [](int i) { return Query(fmt::format("n{}.example.", i), dnsmsg::TypeA); };
  for (int size : {16, 4096}) {
    auto cache = newLruCache(size);
    for (int i = 0; i <= size; ++i) putMsgToCache(*cache, q(i).Question[0], testfakes::AnswerA(q(i), {"192.0.2.1"}));
    int held = 0;
    for (int i = 0; i <= size; ++i) held += std::get<2>(getMsgFromCache(*cache, q(i).Question[0])) ? 1 : 0;
    EXPECT_LE(held, size);
    EXPECT_GE(held, size * 9 / 10) << "shards share the size evenly";
    EXPECT_TRUE(std::get<2>(getMsgFromCache(*cache, q(size).Question[0]))) << "the newest entry stays";
    if (size == 16) {
      EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, q(0).Question[0]))) << "the oldest leaves first";
    }
  }
}

TEST(Readers, AddressesAndLogText) {
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto m = testfakes::AnswerA(q, {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1"});
  m.Answer.push_back(Rec("a.example.", dnsmsg::TypeTXT, 5));
  dnsmsg::RR raw;
  raw.Name = "a.example.";
  raw.Type = dnsmsg::TypeA;
  raw.Data = dnsmsg::RawData{{1, 2, 3}};  // not an address: skipped
  m.Answer.push_back(raw);
  auto ips = msgToIP(m);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[1].String(), "192.0.2.2") << "mapped addresses read as IPv4";
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.2 2001:db8::1] A");

  auto h = Query("a.example.", dnsmsg::TypeHTTPS);
  dnsmsg::Msg hr;
  hr.SetReply(h);
  dnsmsg::RR https;
  https.Name = "a.example.";
  https.Type = dnsmsg::TypeHTTPS;
  dnsmsg::SVCBData svcb;
  svcb.Priority = 1;
  svcb.Target = ".";
  svcb.Params = {dnsmsg::SvcParam::MakeAlpn({"h2", "http/1.1"}),
                 dnsmsg::SvcParam::MakeIpv4Hint({*netip::IPAddr::Parse("192.0.2.1")})};
  https.Data = svcb;
  hr.Answer.push_back(https);
  EXPECT_EQ(msgToLogString(hr), "[alpn:h2,http/1.1;ipv4hint] HTTPS");
}

TEST(Readers, EmptyAnswerCopiesTheRequest) {
  auto q = Query("a.example.", dnsmsg::TypeAAAA);
  q.RecursionDesired = true;
  q.CheckingDisabled = true;
  q.Question.push_back(q.Question[0]);
  auto r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.Id, q.Id);
  EXPECT_TRUE(r.Response && r.Authoritative && r.RecursionAvailable && r.RecursionDesired && r.CheckingDisabled);
  EXPECT_EQ(r.Question.size(), 1u);
  EXPECT_EQ(r.Rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(r.Answer.empty());
}

class Wrappers : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(Wrappers, DisabledTypesAnswerLocallyAndStripRecords) {
  auto inner = Answering("udp://192.0.2.53:53", {"192.0.2.1", "2001:db8::1"});
  auto c = wrapClientWithDisableTypes(inner, {{"disable-ipv6", "true"}});
  ASSERT_NE(c, inner);
  auto aaaa = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeAAAA)));
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->Answer.empty());
  EXPECT_EQ(aaaa->Rcode, dnsmsg::RcodeSuccess);
  EXPECT_EQ(inner->calls.load(), 0) << "no traffic for a disabled type";
  auto a = RunCo(io, c->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Answer.size(), 1u);
  EXPECT_EQ(a->Answer[0].Type, dnsmsg::TypeA);
  EXPECT_EQ(c->Address(), inner->Address());

  // Only the exact "true", only known type numbers.
  for (Params p : {Params{{"disable-ipv6", "True"}}, Params{{"disable-qtype-99999", "true"}},
                   Params{{"disable-qtype-x", "true"}}, Params{{"disable-qtype-", "true"}}}) {
    EXPECT_EQ(wrapClientWithDisableTypes(inner, p), inner) << p.begin()->first << "=" << p.begin()->second;
  }
  auto txt = wrapClientWithDisableTypes(inner, {{"disable-qtype-16", "true"}});
  auto* w = dynamic_cast<clientWithDisableTypes*>(txt.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->disableTypes(), std::set<uint16_t>{dnsmsg::TypeTXT});
}

TEST_F(Wrappers, ClientSubnetOnACopyOfTheQuery) {
  dnsmsg::Msg seen;
  auto inner = std::make_shared<testfakes::FakeClient>("udp://192.0.2.53:53", [&](const dnsmsg::Msg& q) {
    seen = q;
    return Result<dnsmsg::Msg>(testfakes::AnswerA(q, {"192.0.2.1"}));
  });
  auto c = wrapClientWithEdns0Subnet(inner, {{"ecs", "1.2.3.4"}});
  auto* w = dynamic_cast<clientWithEdns0Subnet*>(c.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ecsPrefix().String(), "1.2.3.4/32");
  EXPECT_FALSE(w->ecsOverride());
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto r = RunCo(io, c->ExchangeContext(nullptr, q));
  ASSERT_TRUE(r);
  EXPECT_EQ(q.Opt(), nullptr) << "the caller's query is unchanged";
  ASSERT_NE(seen.Opt(), nullptr);
  const auto* opt = dnsmsg::FindOption(*seen.Opt(), dnsmsg::EDNS0Subnet);
  ASSERT_NE(opt, nullptr);
  auto cs = dnsmsg::ClientSubnet::Parse(opt->Data);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->SourcePrefix, 32);

  EXPECT_EQ(wrapClientWithEdns0Subnet(inner, {{"ecs", "not-a-prefix"}}), inner);
  EXPECT_EQ(wrapClientWithEdns0Subnet(inner, {{"ecs", ""}}), inner);
  auto v6 = wrapClientWithEdns0Subnet(inner, {{"ecs", "2001:db8::/56"}, {"ecs-override", "true"}});
  ASSERT_NE(dynamic_cast<clientWithEdns0Subnet*>(v6.get()), nullptr);
  EXPECT_TRUE(dynamic_cast<clientWithEdns0Subnet*>(v6.get())->ecsOverride());
}

TEST_F(Wrappers, RewrapKeepsTheInnermostClient) {
  auto inner = Answering("udp://192.0.2.53:53", {"192.0.2.1"});
  auto once = rewrapClient(inner, {{"disable-ipv4", "true"}, {"ecs", "192.0.2.0/24"}});
  auto* outer = dynamic_cast<clientWithDisableTypes*>(once.get());
  ASSERT_NE(outer, nullptr) << "disabled types checked first";
  ASSERT_NE(dynamic_cast<clientWithEdns0Subnet*>(outer->Unwrap().get()), nullptr);
  auto again = rewrapClient(once, {});
  EXPECT_EQ(again, inner);
}

TEST(NameServers, EqualAndTransportEqual) {
  NameServer a{"udp", "192.0.2.53:53", nullptr, "", {{"ecs", "192.0.2.0/24"}}, false};
  NameServer b = a;
  b.Params["ecs"] = "198.51.100.0/24";
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.transportEqual(b));
  NameServer c = a;
  c.Params["skip-cert-verify"] = "true";
  EXPECT_FALSE(a.transportEqual(c));
  NameServer d = a;
  d.PreferH3 = true;
  EXPECT_FALSE(a.transportEqual(d));
  EXPECT_TRUE(a.Equal(a));
}

TEST(Transform, KindsByNet) {
  std::vector<NameServer> list = {
      {"", "192.0.2.53:53", nullptr, "", {}, false},
      {"tcp", "[2001:db8::53]:53", nullptr, "", {}, false},
      {"tls", "192.0.2.53:853", nullptr, "", {}, false},
      {"https", "https://user:secret@dns.example:443/dns-query", nullptr, "", {}, false},
      {"rcode", "refused", nullptr, "", {}, false},
      {"tailscale", "ts", nullptr, "", {}, false},
      {"easytier", "et", nullptr, "", {}, false},
      {"udp", "192.0.2.53:53", nullptr, "", {{"disable-ipv6", "true"}}, false},
  };
  auto cs = transform(list, nullptr);
  ASSERT_EQ(cs.size(), list.size());
  std::vector<std::string> got;
  for (const auto& c : cs) got.push_back(c->Address());
  std::vector<std::string> want = {"udp://192.0.2.53:53",
                                   "tcp://[2001:db8::53]:53",
                                   "tls://192.0.2.53:853",
                                   "https://user:xxxxx@dns.example:443/dns-query",
                                   "rcode://refused",
                                   "tailscale://ts",
                                   "easytier://et",
                                   "udp://192.0.2.53:53"};
  EXPECT_EQ(got, want);
  EXPECT_NE(dynamic_cast<clientWithDisableTypes*>(cs.back().get()), nullptr);
}

class Batch : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(Batch, FirstUsableAnswerWins) {
  auto fail = testfakes::WithRcode("udp://192.0.2.1:53", dnsmsg::RcodeServerFailure);
  auto slow = Answering("udp://192.0.2.2:53", {"192.0.2.20"}, 300ms);
  auto fast = Answering("udp://192.0.2.3:53", {"192.0.2.30"}, 20ms);
  auto r = RunCo(io, batchExchange(nullptr, {fail, slow, fast}, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cache);
  EXPECT_EQ(msgToIP(r->msg)[0].String(), "192.0.2.30");
}

TEST_F(Batch, FailureTexts) {
  struct Case {
    const char* what;
    std::vector<dnsClientPtr> clients;
    std::string want;
  } cases[] = {
      {"only SERVFAIL",
       {testfakes::WithRcode("udp://192.0.2.1:53", dnsmsg::RcodeServerFailure)},
       "all DNS requests failed, first error: server failure: SERVFAIL"},
      {"REFUSED",
       {testfakes::WithRcode("udp://192.0.2.1:53", dnsmsg::RcodeRefused)},
       "all DNS requests failed, first error: server failure: REFUSED"},
      {"no clients", {}, "all DNS requests failed"},
  };
  for (auto& c : cases) {
    auto r = RunCo(io, batchExchange(nullptr, c.clients, Query("a.example.", dnsmsg::TypeA)));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.want) << c.what;
    EXPECT_TRUE(r.error().Is(ErrAllDNSRequestsFailed)) << c.what;
  }
}

TEST_F(Batch, ResultCodeClientAnswersAtOnceAndIsNotCached) {
  auto slow = Answering("udp://192.0.2.2:53", {"192.0.2.20"}, 2s);
  auto rc = newRCodeClient("refused");
  ASSERT_TRUE(rc);
  auto start = std::chrono::steady_clock::now();
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto r = RunCo(io, batchExchange(nullptr, {slow, *rc}, q));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(r->cache);
  EXPECT_EQ(r->msg.Rcode, dnsmsg::RcodeRefused);
  EXPECT_TRUE(r->msg.Response);
  EXPECT_EQ(r->msg.Question, q.Question);
}

}  // namespace
}  // namespace veltrane::dns
