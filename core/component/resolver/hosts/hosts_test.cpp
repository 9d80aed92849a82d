#include "core/component/resolver/hosts/hosts.h"

#include "core/component/resolver/hosts/system.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace veltrane::resolver::hosts {
namespace {

namespace vt = veltrane::testing;
using ::testing::UnorderedElementsAreArray;

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }

HostValue Addrs(std::vector<std::string> ips) { return *NewHostValue(ips); }
HostValue Alias(std::string target) { return *NewHostValueByDomain(target); }

TEST(HostValue, NewHostValueReadsAddressesAndAliases) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty: success
    bool isDomain = false;
    std::vector<std::string> ips{};
    std::string domain{};
  };
  const Case cases[] = {
      {{}, "value is empty"},
      {{"example"}, "invalid domain"},  // a single label cannot be a target
      {{"..."}, "invalid domain"},
      {{".example.com."}, "", true, {}, "example.com"},
      {{"a.b.example"}, "", true, {}, "a.b.example"},
      {{"1.2.3.4"}, "", false, {"1.2.3.4"}},
      {{"::ffff:1.2.3.4"}, "", false, {"1.2.3.4"}},  // mapped forms become IPv4
      {{"2001:db8::1"}, "", false, {"2001:db8::1"}},
      {{"10.0.0.1", "::ffff:10.0.0.2", "2001:db8::2"}, "", false, {"10.0.0.1", "10.0.0.2", "2001:db8::2"}},
      {{"10.0.0.1", "example.com"}, "ParseAddr(\"example.com\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(v) << c.err;
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->IsDomain, c.isDomain);
    EXPECT_EQ(v->Domain, c.domain);
    std::vector<std::string> got;
    for (const auto& ip : v->IPs) {
      EXPECT_FALSE(ip.Is4In6());
      got.push_back(ip.String());
    }
    EXPECT_EQ(got, c.ips);
  }
  EXPECT_TRUE(NewHostValue({}).error().Is(ErrValueEmpty));
  EXPECT_TRUE(NewHostValue({"example"}).error().Is(ErrInvalidDomain));
}

TEST(HostValue, RandIPPicksEveryAddressAndRefusesAliases) {
  auto alias = Alias("example.com").RandIP();
  ASSERT_FALSE(alias);
  EXPECT_TRUE(alias.error().Is(ErrValueType));
  EXPECT_EQ(alias.error().Message(), "value type is error");

  HostValue v = Addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  std::set<std::string> seen;
  for (int i = 0; i < 300 && seen.size() < 3; ++i) seen.insert(v.RandIP()->String());
  EXPECT_EQ(seen.size(), 3u);
}

// Restores the process-wide flags and the system hosts file settings.
class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPath_ = SystemHostsPath();
    savedUse_ = GlobalUseSystemHosts.Load();
    savedDisable_ = GlobalDisableSystemHosts.Load();
    SetSystemHostsPath(dir_.File("hosts"));
    SetSystemHostsClockForTest([this] { return now_; });
  }
  void TearDown() override {
    SetSystemHostsClockForTest({});
    SetSystemHostsPath(savedPath_);
    GlobalUseSystemHosts.Store(savedUse_);
    GlobalDisableSystemHosts.Store(savedDisable_);
  }
  void WriteSystemHosts(const std::string& text) { dir_.Write("hosts", text); }
  void Advance(std::chrono::seconds d) { now_ += d; }

  vt::TempDir dir_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

 private:
  std::string savedPath_;
  bool savedUse_ = false, savedDisable_ = false;
};

std::vector<std::string> IPTexts(const std::optional<HostValue>& v) {
  std::vector<std::string> out;
  if (v) {
    for (const auto& ip : v->IPs) out.push_back(ip.String());
  }
  return out;
}

TEST_F(HostsTest, SearchFollowsAliasesToTheAddressEntry) {
  Hosts h;
  ASSERT_FALSE(h.Trie().Insert("a.example", Alias("b.example")));
  ASSERT_FALSE(h.Trie().Insert("b.example", Addrs({"10.0.0.1"})));
  ASSERT_FALSE(h.Trie().Insert("c.example", Alias("a.example")));  // two hops
  ASSERT_FALSE(h.Trie().Insert("+.wild.example", Alias("b.example")));
  ASSERT_FALSE(h.Trie().Insert("dangling.example", Alias("nowhere.example")));

  EXPECT_EQ(IPTexts(h.Search("a.example", false)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(IPTexts(h.Search("c.example", false)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(IPTexts(h.Search("x.y.wild.example", false)), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(IPTexts(h.Search("A.EXAMPLE", false)), std::vector<std::string>{"10.0.0.1"});

  // An alias lookup returns the first alias and finds nothing for an address entry.
  auto alias = h.Search("c.example", true);
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->IsDomain);
  EXPECT_EQ(alias->Domain, "a.example");
  EXPECT_FALSE(h.Search("b.example", true));
  EXPECT_FALSE(h.Search("unknown.example", true));

  // A chain that ends at a name without an entry finds nothing, and the
  // system file is not asked because an entry did match.
  WriteSystemHosts("10.9.9.9 dangling.example nowhere.example\n");
  GlobalUseSystemHosts.Store(true);
  GlobalDisableSystemHosts.Store(false);
  EXPECT_FALSE(h.Search("dangling.example", false));
  EXPECT_EQ(IPTexts(h.Search("nowhere.example", false)), std::vector<std::string>{"10.9.9.9"});
}

TEST_F(HostsTest, AliasCyclesEndAsNotFound) {
  struct Case {
    std::string title;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string name;
  };
  const Case cases[] = {
      {"a name aliased to itself", {{"self.example", "self.example"}}, "self.example"},
      {"two names aliased to each other", {{"a.example", "b.example"}, {"b.example", "a.example"}}, "a.example"},
      {"a longer ring",
       {{"a.example", "b.example"}, {"b.example", "c.example"}, {"c.example", "a.example"}},
       "b.example"},
      {"a wildcard whose target it matches again", {{"*.loop.example", "x.loop.example"}}, "y.loop.example"},
      {"a tail that enters a ring",
       {{"t.example", "a.example"}, {"a.example", "b.example"}, {"b.example", "a.example"}},
       "t.example"},
  };
  GlobalUseSystemHosts.Store(true);
  WriteSystemHosts("10.9.9.9 self.example a.example b.example t.example y.loop.example\n");
  for (const auto& c : cases) {
    Hosts h;
    for (const auto& [from, to] : c.aliases) ASSERT_FALSE(h.Trie().Insert(from, Alias(to)));
    EXPECT_FALSE(h.Search(c.name, false)) << c.title;
    // An alias lookup stops at the first alias and so never meets the cycle.
    auto alias = h.Search(c.name, true);
    ASSERT_TRUE(alias) << c.title;
    EXPECT_TRUE(alias->IsDomain);
  }
}

TEST_F(HostsTest, SystemHostsFileAnswersNamesTheTableLacks) {
  WriteSystemHosts(
      "# comment line\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.1 Foo.Example foo   # trailing comment\n"
      "10.0.0.2 foo.example\r\n"
      "2001:DB8:0:0::0001 v6.example\n"
      "not-an-ip bad.example\n"
      "10.0.0.3\n"
      "fe80::1%lo scoped.example\n"
      "10.0.0.4 last.example");  // no final line feed

  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::string canonical;
  };
  const Case cases[] = {
      {"FOO.EXAMPLE", {"10.0.0.1", "10.0.0.2"}, "foo.example."},
      {"foo.example.", {"10.0.0.1", "10.0.0.2"}, "foo.example."},
      {"foo", {"10.0.0.1"}, "foo.example."},  // no dot: stored as it is
      {"v6.example", {"2001:db8::1"}, "v6.example."},
      {"scoped.example", {"fe80::1%lo"}, "scoped.example."},
      {"last.example", {"10.0.0.4"}, "last.example."},
      {"bad.example", {}, ""},
      {"missing.example", {}, ""},
  };
  for (const auto& c : cases) {
    StaticHost sh = LookupStaticHost(c.name);
    EXPECT_EQ(sh.addrs, c.addrs) << c.name;
    EXPECT_EQ(sh.canonicalName, c.canonical) << c.name;
  }

  Hosts empty;
  GlobalDisableSystemHosts.Store(false);
  GlobalUseSystemHosts.Store(true);
  EXPECT_EQ(IPTexts(empty.Search("foo.example", false)), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_FALSE(empty.Search("foo.example", true)) << "alias lookups never read the file";
  GlobalUseSystemHosts.Store(false);
  EXPECT_FALSE(empty.Search("foo.example", false));
  GlobalUseSystemHosts.Store(true);
  GlobalDisableSystemHosts.Store(true);
  EXPECT_FALSE(empty.Search("foo.example", false));
}

TEST(HostsEnv, DisableSystemHostsReadsGoBooleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseDisableSystemHosts(t)) << t;
  for (const char* f : {"0", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseDisableSystemHosts(f)) << f;
  EXPECT_FALSE(ParseDisableSystemHosts(nullptr));
}

TEST_F(HostsTest, SystemHostsFileIsReReadAfterTheWindowWhenItChanged) {
  WriteSystemHosts("10.0.0.1 edit.example\n");
  EXPECT_EQ(LookupStaticHost("edit.example").addrs, std::vector<std::string>{"10.0.0.1"});

  WriteSystemHosts("10.0.0.22 edit.example\n");  // size changes
  Advance(std::chrono::seconds(4));
  EXPECT_EQ(LookupStaticHost("edit.example").addrs, std::vector<std::string>{"10.0.0.1"}) << "inside the window";
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(LookupStaticHost("edit.example").addrs, std::vector<std::string>{"10.0.0.22"});

  // A missing file gives an empty table, and an empty table is never served
  // from the cache: the next lookup reads the file system again.
  ASSERT_EQ(::unlink(dir_.File("hosts").c_str()), 0);
  Advance(std::chrono::seconds(6));
  EXPECT_TRUE(LookupStaticHost("edit.example").addrs.empty());
  WriteSystemHosts("10.0.0.3 edit.example\n");
  EXPECT_EQ(LookupStaticHost("edit.example").addrs, std::vector<std::string>{"10.0.0.3"});
}

TEST_F(HostsTest, UnreadableSystemHostsFileKeepsTheLastGoodCache) {
  WriteSystemHosts("10.0.0.1 keep.example\n");
  EXPECT_EQ(LookupStaticHost("keep.example").addrs, std::vector<std::string>{"10.0.0.1"});
  // A symbolic link to itself: opening fails with ELOOP, which is neither a
  // missing nor a forbidden file.
  ASSERT_EQ(::unlink(dir_.File("hosts").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("hosts").c_str(), dir_.File("hosts").c_str()), 0);
  Advance(std::chrono::seconds(6));
  EXPECT_EQ(LookupStaticHost("keep.example").addrs, std::vector<std::string>{"10.0.0.1"});
  Advance(std::chrono::seconds(6));
  EXPECT_EQ(LookupStaticHost("keep.example").addrs, std::vector<std::string>{"10.0.0.1"});
  ::unlink(dir_.File("hosts").c_str());
}

TEST_F(HostsTest, LineLongerThanTheBufferEndsTheParse) {
  std::string text = "10.0.0.1 before.example\n";
  text += "10.0.0.2 " + std::string(70000, 'x') + ".example\n";
  text += "10.0.0.3 after.example\n";
  WriteSystemHosts(text);
  EXPECT_EQ(LookupStaticHost("before.example").addrs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(LookupStaticHost("after.example").addrs.empty());
}

TEST(ParseHosts, BuildsTheTableWithLocalhostFirst) {
  auto r = ParseHosts({
      {"a.example", {"b.example"}},
      {"b.example", {"10.0.0.1", "::ffff:10.0.0.2"}},
      {"+.wild.example", {"2001:db8::5"}},
  });
  ASSERT_TRUE(r) << r.error().Message();
  const Hosts& h = **r;
  EXPECT_EQ(IPTexts(h.Search("localhost", false)), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(IPTexts(h.Search("a.example", false)), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(IPTexts(h.Search("wild.example", false)), std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(IPTexts(h.Search("x.wild.example", false)), std::vector<std::string>{"2001:db8::5"});

  auto own = ParseHosts({{"localhost", {"10.1.1.1"}}});
  ASSERT_TRUE(own);
  EXPECT_EQ(IPTexts((*own)->Search("localhost", false)), std::vector<std::string>{"10.1.1.1"});
}

TEST(ParseHosts, RefusesBadValuesAndCyclesAndSkipsBadNames) {
  struct Case {
    std::vector<HostEntry> entries;
    std::string err;
  };
  const Case cases[] = {
      {{{"a.example", {"single"}}}, "single is not a valid value"},
      {{{"a.example", {"10.0.0.1", "nope"}}}, "[10.0.0.1 nope] is not a valid value"},
      {{{"a.example", {}}}, "[] is not a valid value"},
      {{{"a.example", {"b.example"}}, {"b.example", {"a.example"}}},
       "b.example, there is a cycle in domain name mapping"},
      {{{"a.example", {"b.example"}}, {"b.example", {"c.example"}}, {"c.example", {"a.example"}}},
       "c.example, there is a cycle in domain name mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseHosts(c.entries);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }

  veltrane::testing::LogLines logs;
  auto r = ParseHosts({{"a..example", {"10.0.0.1"}}, {"ok.example", {"10.0.0.2"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(logs.Text(),
              ::testing::HasSubstr("skip invalid hosts entry: invalid domain \\\"a..example\\\": label 2 is empty"));
  EXPECT_EQ(IPTexts((*r)->Search("ok.example", false)), std::vector<std::string>{"10.0.0.2"});
}

TEST(ParseHosts, ACycleAlreadyInTheTableDoesNotHangTheCheck) {
  // The wildcard matches its own target, which the check cannot see when it
  // is added; a later alias into it must still be checked to an end.
  auto r = ParseHosts({{"*.loop.example", {"x.loop.example"}}, {"in.example", {"y.loop.example"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->Search("in.example", false));
  EXPECT_FALSE((*r)->Search("z.loop.example", false));
}

TEST(ParseHosts, LanBecomesTheInterfaceAddresses) {
  auto fake = [] {
    return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{IP("192.0.2.7"), IP("2001:db8::7")});
  };
  auto r = ParseHosts({{"me.example", {"lan"}}, {"literal.example", {"lan", "10.0.0.1"}}}, fake);
  // "lan" among other values is no address.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[lan 10.0.0.1] is not a valid value");

  r = ParseHosts({{"me.example", {"lan"}}}, fake);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(IPTexts((*r)->Search("me.example", false)), (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

  veltrane::testing::LogLines logs;
  auto failing = [] { return Result<std::vector<netip::IPAddr>>(Error::New("no interfaces")); };
  r = ParseHosts({{"me.example", {"lan"}}}, failing);
  // The value stays "lan", which is no valid value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lan is not a valid value");
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("insert lan to host error: no interfaces"));
}

TEST(ParseHosts, LanAddressesMatchWhatIpReports) {
  if (!vt::HaveProgram("ip")) GTEST_SKIP() << "ip(8) is not installed";
  auto res = vt::Run({"ip", "-o", "addr", "show"});
  ASSERT_EQ(res.status, 0) << res.err;
  // "2: eth0    inet 172.17.0.2/16 brd ... scope global eth0"
  std::vector<std::string> want;
  std::istringstream lines(res.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string idx, dev, fam, cidr;
    f >> idx >> dev >> fam >> cidr;
    if (fam != "inet" && fam != "inet6") continue;
    auto ip = IP(cidr.substr(0, cidr.find('/')));
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    want.push_back(ip.String());
  }
  auto got = LanAddresses();
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  for (const auto& ip : *got) {
    EXPECT_FALSE(ip.IsLoopback() || ip.IsLinkLocalUnicast()) << ip.String();
    texts.push_back(ip.String());
  }
  EXPECT_THAT(texts, UnorderedElementsAreArray(want));
}

TEST(GlobalHosts, StartsAsAnEmptyTable) {
  HostsPtr h = GlobalHosts.Load();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Search("localhost", true));
  EXPECT_EQ(h->Trie().NodeCount(), 1u);
}

}  // namespace
}  // namespace veltrane::resolver::hosts
