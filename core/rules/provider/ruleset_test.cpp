#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/rules/provider/parse.h"
#include "core/rules/provider/strategy.h"
#include "core/testing/log_capture.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>
#include <string>
#include <vector>

namespace veltrane::rules::provider {
namespace {

using constant::provider::RuleFormat;

// Records what a reader inserts.
class Recorder final : public RuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int64_t Count() const override { return static_cast<int64_t>(entries.size()); }
  void FinishInsert() override { finished = true; }
  void Insert(std::string_view e) override { entries.emplace_back(e); }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  void Reset() override { entries.clear(); }
  std::vector<std::string> entries;
  bool finished = false;
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Read(std::string_view content, RuleFormat f) {
  auto rec = std::make_shared<Recorder>();
  auto r = rulesParse(Bytes(content), rec, f);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(rec->finished);
  return rec->entries;
}

constant::Metadata Host(std::string host, std::string sniff = {}) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

std::shared_ptr<DomainStrategy> Domains(std::initializer_list<const char*> entries) {
  auto s = std::make_shared<DomainStrategy>();
  s->Reset();
  for (const char* e : entries) s->Insert(e);
  s->FinishInsert();
  return s;
}

TEST(DomainStrategy, SkipsInvalidEntriesAndMatchesTheRuleHost) {
  veltrane::testing::LogRecords log;
  auto s = Domains({"a/b.com", "trailing.com.", " blank.com", "Upper.Example.com", "+.example.org", "*.wild.net",
                    "Upper.Example.com"});
  EXPECT_EQ(s->Count(), 4);  // duplicates count
  EXPECT_TRUE(log.Has("skip invalid domain from rule provider: invalid domain \"a/b.com\": slash is not allowed"));
  EXPECT_TRUE(log.Has("skip invalid domain from rule provider: invalid domain \"trailing.com.\": trailing dot is not allowed"));
  struct Case {
    constant::Metadata m;
    bool want;
  } cases[] = {
      {Host("upper.example.com"), true}, {Host("example.org"), true},     {Host("a.example.org"), true},
      {Host("badexample.org"), false},   {Host("a.wild.net"), true},      {Host("wild.net"), false},
      {Host("a.b.wild.net"), false},     {Host("other.com", "a.example.org"), true},
      {Host("a.example.org", "other.com"), false}, {Host(""), false},
  };
  for (auto& c : cases) EXPECT_EQ(s->Match(c.m, {}), c.want) << c.m.Host << "/" << c.m.SniffHost;
}

TEST(DomainStrategy, DumpJoinsANameWithItsSubdomains) {
  auto s = Domains({"+.example.com", ".only-below.org", "a.com", "*.wild.net"});
  std::vector<std::string> out;
  s->DumpMrs([&](const std::string& e) {
    out.push_back(e);
    return true;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"*.wild.net", "+.example.com", ".only-below.org", "a.com"}));
  s->Reset();
  std::vector<uint8_t> bin;
  EXPECT_EQ(s->WriteMrs(bin).Message(), "nil domainSet");
  IPCidrStrategy none;
  EXPECT_EQ(none.WriteMrs(bin).Message(), "nil cidrSet");
}

TEST(IPCidrStrategy, MergesAndMatchesTheDestination) {
  veltrane::testing::LogRecords log;
  IPCidrStrategy s;
  s.Reset();
  for (const char* e : {"10.0.0.0/8", "10.1.0.0/16", "10.0.0.1", "2001:db8::/32"}) s.Insert(e);
  s.FinishInsert();
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.ToIpCidr()->Len(), 2u);
  EXPECT_TRUE(log.Has("invalid Ipcidr:[10.0.0.1]"));

  constant::Metadata m;
  EXPECT_FALSE(s.Match(m, {}));  // no address, no resolver
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] {
    ++resolved;
    m.DstIP = *netip::IPAddr::Parse("10.200.0.1");
  };
  EXPECT_TRUE(s.Match(m, h));
  EXPECT_EQ(resolved, 1);
  m.DstIP = *netip::IPAddr::Parse("::ffff:10.0.0.1");
  EXPECT_FALSE(s.Match(m, {}));
  m.DstIP = *netip::IPAddr::Parse("2001:db8::5");
  EXPECT_TRUE(s.Match(m, {}));
  std::vector<std::string> out;
  s.DumpMrs([&](const std::string& e) {
    out.push_back(e);
    return true;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
}

TEST(ClassicalStrategy, RefusesSomeTypesAndMatchesInOrder) {
  veltrane::testing::LogRecords log;
  ClassicalStrategy s(ParseRuleFunction());
  for (const char* l : {"MATCH,DIRECT", "RULE-SET,other", "SUB-RULE,(NETWORK,tcp),x", "DOMAIN-SUFFIX,example.com",
                        "IP-CIDR,10.0.0.0/8,no-resolve", "BOGUS,x"}) {
    s.Insert(l);
  }
  EXPECT_EQ(s.Count(), 2);
  EXPECT_TRUE(log.Has("parse classical rule [RULE-SET,other] error: unsupported rule type on classical rule-set: RULE-SET"));
  EXPECT_TRUE(log.Has("parse classical rule [BOGUS,x] error: unsupported rule type: BOGUS"));
  EXPECT_EQ(s.Rules()[0]->Adapter(), "");
  auto m = Host("www.example.com");
  EXPECT_TRUE(s.Match(m, {}));
  m = Host("other.org");
  m.DstIP = *netip::IPAddr::Parse("10.1.1.1");
  EXPECT_TRUE(s.Match(m, {}));
  m.DstIP = *netip::IPAddr::Parse("11.1.1.1");
  EXPECT_FALSE(s.Match(m, {}));
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  s.Insert("DOMAIN,a.com");
  EXPECT_EQ(s.Count(), 1);  // the parser survives a reset
}

TEST(RulesParse, YamlReadsOnlyTheListEntries) {
  const std::string yaml =
      "# a rule set\n"
      "name: test\n"
      "other:\n  - not-this.com\n"
      "payload:\n"
      "  # comment inside\n"
      "  - example.com\n"
      "  - 'quoted.example.com'\n"
      "  - \"double.example.com\" # trailing comment\n"
      "  - +.plus.example.com\n"
      "  - '*.star.example.com'\n"
      "  - *.alias.example.com\n"
      "  - null\n"
      "  - 10.0.0.0/8\n"
      "  - {a: b}\n"
      "  -   spaced.example.com   \n"
      "\n"
      "  - café.example\n"
      "  - last.example.com";
  EXPECT_EQ(Read(yaml, RuleFormat::kYamlRule),
            (std::vector<std::string>{"example.com", "quoted.example.com", "double.example.com", "+.plus.example.com",
                                      "*.star.example.com", "10.0.0.0/8", "spaced.example.com", "café.example",
                                      "last.example.com"}));
  EXPECT_EQ(Read("rules:\n- DOMAIN,a.com\n- IP-CIDR,10.0.0.0/8,no-resolve\n", RuleFormat::kYamlRule),
            (std::vector<std::string>{"DOMAIN,a.com", "IP-CIDR,10.0.0.0/8,no-resolve"}));
  // An indented key is not a simple header, so every entry takes the decoder.
  EXPECT_EQ(Read("payload: # the list\n  - a.com\n  - 'b.com'\n", RuleFormat::kYamlRule),
            (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(RulesParse, YamlShortCutAgreesWithTheDecoder) {
  // The same lines under a header that the short cut does not serve.
  const char* lines[] = {"- example.com", "- 'q.com'", "- \"d.com\"", "- a.com # c", "- 1.2.3.4/32", "- 12345",
                         "- Null", "- .inf", "- 'it''s.com'", "- a:b.com", "- x#y.com", "- 'a' #c", "- _s.com"};
  for (const char* l : lines) {
    std::string fast = std::string("payload:\n") + l + "\n";
    std::string slow = std::string("payload: #\n") + l + "\n";
    EXPECT_EQ(Read(fast, RuleFormat::kYamlRule), Read(slow, RuleFormat::kYamlRule)) << l;
  }
}

TEST(RulesParse, YamlWithoutTheListKey) {
  EXPECT_TRUE(Read("name: x\nother: y\n", RuleFormat::kYamlRule).empty());
  auto rec = std::make_shared<Recorder>();
  auto r = rulesParse(Bytes("name: x\nother: y"), rec, RuleFormat::kYamlRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file must have a `payload` field");
}

TEST(RulesParse, TextLines) {
  EXPECT_EQ(Read("  example.com  \r\n# comment\n  // also a comment\n\nexample.org # kept\n\tlast.net",
                 RuleFormat::kTextRule),
            (std::vector<std::string>{"example.com", "example.org # kept", "last.net"}));
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(rulesParse(Bytes("x"), rec, static_cast<RuleFormat>(7)).error().Message(), "invalid format");
}

std::vector<uint8_t> Convert(std::string_view content, RuleBehavior b, RuleFormat f) {
  std::vector<uint8_t> out;
  Error e = ConvertToMrs(Bytes(content), b, f, [&](std::span<const uint8_t> chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return Error();
  });
  EXPECT_FALSE(e) << e.Message();
  return out;
}

std::vector<uint8_t> Unzstd(const std::vector<uint8_t>& z) {
  std::vector<uint8_t> out(1 << 20);
  size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::vector<uint8_t> Zstd(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ConvertToMrs, WritesTheBinaryFormAndReadsItBack) {
  auto mrs = Convert("+.example.com\na.org\na.org\nbad/entry\n", RuleBehavior::kDomain, RuleFormat::kTextRule);
  std::vector<uint8_t> plain = Unzstd(mrs);
  ASSERT_GT(plain.size(), 21u);
  const std::vector<uint8_t> head{0x4D, 0x52, 0x53, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 21), head);

  auto domains = std::make_shared<DomainStrategy>();
  auto loaded = rulesParse(mrs, domains, RuleFormat::kMrsRule);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(domains->Count(), 3);
  auto m = Host("x.example.com");
  EXPECT_TRUE(domains->Match(m, {}));

  EXPECT_EQ(Text(Convert(Text(mrs), RuleBehavior::kDomain, RuleFormat::kMrsRule)), "+.example.com\na.org\n");

  auto ips = Convert("payload:\n  - 10.0.0.0/24\n  - 10.0.1.0/24\n", RuleBehavior::kIPCIDR, RuleFormat::kYamlRule);
  EXPECT_EQ(Unzstd(ips)[4], 1);
  EXPECT_EQ(Text(Convert(Text(ips), RuleBehavior::kIPCIDR, RuleFormat::kMrsRule)), "10.0.0.0/23\n");
  auto wrong = rulesParse(ips, std::make_shared<DomainStrategy>(), RuleFormat::kMrsRule);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "invalid behavior");
  EXPECT_TRUE(rulesParse(ips, std::make_shared<IPCidrStrategy>(), RuleFormat::kMrsRule));
}

TEST(ConvertToMrs, ExtraFieldAndDamagedFiles) {
  std::vector<uint8_t> plain = Unzstd(Convert("a.com\n", RuleBehavior::kDomain, RuleFormat::kTextRule));
  auto withExtra = [&](int64_t len, size_t bytes) {
    std::vector<uint8_t> p(plain.begin(), plain.begin() + 13);
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i)));
    p.insert(p.end(), bytes, 0xEE);
    p.insert(p.end(), plain.begin() + 21, plain.end());
    return Zstd(p);
  };
  auto load = [](const std::vector<uint8_t>& z) {
    return rulesParse(z, std::make_shared<DomainStrategy>(), RuleFormat::kMrsRule);
  };
  EXPECT_TRUE(load(withExtra(5, 5)));
  const std::vector<uint8_t> whole = withExtra(0, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string want;
  } cases[] = {
      {"negative extra", withExtra(-1, 0), "length is invalid"},
      {"extra past the end", withExtra(1 << 30, 0), "length is invalid"},
      {"magic", Zstd({'M', 'R', 'X', 1, 0}), "invalid MrsMagic bytes"},
      {"short", Zstd({'M', 'R'}), "unexpected EOF"},
      {"not zstd", {'h', 'e', 'l', 'l', 'o'}, "zstd: Unknown frame descriptor"},
      {"cut stream", std::vector<uint8_t>(whole.begin(), whole.end() - 4), "unexpected EOF"},
      {"empty", {}, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = load(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  auto classical = rulesParse(withExtra(0, 0), std::make_shared<ClassicalStrategy>(nullptr), RuleFormat::kMrsRule);
  EXPECT_EQ(classical.error().Message(), "invalid format");
}

TEST(ConvertToMrs, Refusals) {
  auto fail = [](std::string_view content, RuleBehavior b, RuleFormat f) {
    return ConvertToMrs(Bytes(content), b, f, [](std::span<const uint8_t>) { return Error(); }).Message();
  };
  veltrane::testing::LogRecords log;
  EXPECT_EQ(fail("bad/one\nbad.two.\n", RuleBehavior::kDomain, RuleFormat::kTextRule), "empty rule");
  EXPECT_EQ(fail("DOMAIN,a.com\n", RuleBehavior::kClassical, RuleFormat::kTextRule), "invalid format");
  // A failing writer is reported, also while writing text back.
  auto mrs = Convert("a.com\nb.com\n", RuleBehavior::kDomain, RuleFormat::kTextRule);
  int calls = 0;
  Error e = ConvertToMrs(mrs, RuleBehavior::kDomain, RuleFormat::kMrsRule, [&](std::span<const uint8_t>) {
    ++calls;
    return Error::New("disk full");
  });
  EXPECT_EQ(e.Message(), "disk full");
  EXPECT_EQ(calls, 1);
  e = ConvertToMrs(Bytes("a.com\n"), RuleBehavior::kDomain, RuleFormat::kTextRule,
                   [](std::span<const uint8_t>) { return Error::New("disk full"); });
  EXPECT_EQ(e.Message(), "disk full");
}

TEST(ConvertMain, FilesAndErrors) {
  testing::TempDir dir;
  dir.Write("list.txt", "+.example.com\n10.0.0.0/8\n");
  EXPECT_EQ(ConvertMain({"domain", "text", dir.File("list.txt"), dir.File("out.mrs")}), 0);
  EXPECT_EQ(ConvertMain({"domain", "mrs", dir.File("out.mrs"), dir.File("back.txt")}), 0);
  std::ifstream back(dir.File("back.txt"));
  std::string text((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "+.example.com\n");
  EXPECT_EQ(ConvertMain({"domain", "text", dir.File("list.txt")}), 1);
  EXPECT_EQ(ConvertMain({"domains", "text", dir.File("list.txt"), dir.File("x")}), 1);
  EXPECT_EQ(ConvertMain({"domain", "text", dir.File("missing.txt"), dir.File("x")}), 1);
  EXPECT_EQ(ConvertMain({"domain", "text", dir.File("list.txt"), dir.File("no/such/dir/x")}), 1);
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(ConvertMain({"domain", "text", dir.File("list.txt"), "/dev/full"}), 1);
  }
}

}  // namespace
}  // namespace veltrane::rules::provider
