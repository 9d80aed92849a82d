// The codec against two independent ones, dnspython and ldns: each reads
// what the codec writes the same way the codec itself meant it, the codec
// reads what each of them writes the same way they do, and all refuse the
// same malformed messages. Both print one canonical form (see oracle.py).
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veltrane::dnsmsg {
namespace {

namespace vt = veltrane::testing;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }

std::string HexOf(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  }
  return s;
}

Bytes FromHex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- the canonical form from our own values ----

Bytes NameWire(const std::string& name) {
  Msg m;
  m.Question.push_back({name, 0, 0});
  Bytes b = *Pack(m, PackOptions{false});
  return Bytes(b.begin() + 12, b.end() - 4);
}

Bytes RdataWire(const RR& rr) {
  Msg m;
  m.Answer.push_back(rr);
  Bytes b = *Pack(m, PackOptions{false});
  return Bytes(b.begin() + 12 + NameWire(rr.Name).size() + 10, b.end());
}

Lines Canon(const Msg& m) {
  unsigned flags = static_cast<unsigned>(m.Opcode & 0xF) << 11;
  if (m.Response) flags |= 0x8000;
  if (m.Authoritative) flags |= 0x0400;
  if (m.Truncated) flags |= 0x0200;
  if (m.RecursionDesired) flags |= 0x0100;
  if (m.RecursionAvailable) flags |= 0x0080;
  if (m.AuthenticatedData) flags |= 0x0020;
  if (m.CheckingDisabled) flags |= 0x0010;
  Lines out{fmt::format("header {} {:04x} {}", m.Id, flags, m.Rcode)};
  if (const RR* opt = m.Opt()) {
    out.push_back(fmt::format("edns {:06x} {}", opt->Ttl & 0xFFFFFF, opt->Class));
    for (const auto& o : opt->As<OPTData>()->Options) out.push_back(fmt::format("opt {} {}", o.Code, HexOf(o.Data)));
  }
  for (const auto& q : m.Question) out.push_back(fmt::format("q {} {} {}", HexOf(NameWire(q.Name)), q.Type, q.Class));
  const std::pair<const char*, const std::vector<RR>*> sections[] = {
      {"an", &m.Answer}, {"ns", &m.Authority}, {"ar", &m.Additional}};
  for (auto [tag, rrs] : sections) {
    for (const RR& rr : *rrs) {
      if (rr.Type == TypeOPT) continue;
      out.push_back(fmt::format("rr {} {} {} {} {} {}", tag, HexOf(NameWire(rr.Name)), rr.Type, rr.Class, rr.Ttl,
                                HexOf(RdataWire(rr))));
    }
  }
  return out;
}

std::string Join(const Lines& l) {
  std::string s;
  for (const auto& x : l) s += x + "\n";
  return s;
}

// ---- the oracles ----

struct Oracle {
  std::string name;
  std::vector<std::string> argv;
};

std::vector<Lines> Blocks(const std::string& out) {
  std::vector<Lines> blocks(1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "end") {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  blocks.pop_back();
  return blocks;
}

class PeerCodec : public ::testing::TestWithParam<Oracle> {
 protected:
  void SetUp() override {
    const auto& o = GetParam();
    ASSERT_FALSE(o.argv[0].empty()) << o.name << " oracle not built: install libldns-dev and reconfigure";
    if (o.name == "dnspython") {
      auto r = vt::Run({"/usr/bin/python3", "-c", "import dns.message"});
      ASSERT_EQ(r.status, 0) << "dnspython missing: install python3-dnspython\n" << r.err;
    }
  }
  std::vector<Lines> Run(const std::string& mode, const std::string& input = {}) {
    auto argv = GetParam().argv;
    argv.push_back(mode);
    auto r = vt::Run(argv, std::chrono::seconds(60), input);
    EXPECT_EQ(r.status, 0) << r.err;
    return Blocks(r.out);
  }
};

RR Rec(std::string name, uint16_t type, uint32_t ttl, RData d) {
  RR rr;
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Ttl = ttl;
  rr.Data = std::move(d);
  return rr;
}

Msg ManyA(int n) {
  Msg m;
  m.Id = 321;
  m.Response = true;
  m.RecursionDesired = true;
  m.Question.push_back({"many.Example.", TypeA, ClassINET});
  for (int i = 0; i < n; ++i) {
    m.Answer.push_back(Rec("many.Example.", TypeA, 60, AddrData{netip::IPAddr::V4(10, 0, i / 256, i % 256)}));
  }
  m.Authority.push_back(Rec("Example.", TypeNS, 60, NameData{"ns.Example."}));
  m.SetEdns0(4096, true);
  return m;
}

struct Case {
  std::string what;
  Msg msg;
  bool ldns_only = false;
};

std::vector<Case> OurMessages() {
  std::vector<Case> cases;
  {
    Msg m;
    m.Id = 0xBEEF;
    m.Response = true;
    m.RecursionDesired = true;
    m.RecursionAvailable = true;
    m.Question.push_back({"WwW.Example.COM.", TypeA, ClassINET});
    m.Answer.push_back(Rec("WwW.Example.COM.", TypeCNAME, 300, NameData{"edge.cdn.example.net."}));
    m.Answer.push_back(Rec("edge.cdn.example.net.", TypeA, 60, AddrData{IP("192.0.2.1")}));
    m.Answer.push_back(Rec("edge.cdn.example.net.", TypeAAAA, 60, AddrData{IP("2001:db8::1")}));
    m.Answer.push_back(Rec("www.example.com.", TypeMX, 10, MXData{10, "mail.example.com."}));
    m.Answer.push_back(
        Rec("www.example.com.", TypeTXT, 10, TXTData{{"v=spf1 -all", "say \"hi\"\\", "", std::string(255, 'x')}}));
    m.Answer.push_back(Rec("_sip._udp.example.com.", TypeSRV, 10, SRVData{1, 2, 5060, "sip.example.com."}));
    m.Answer.push_back(Rec("7.2.0.192.in-addr.arpa.", TypePTR, 10, NameData{"host.example.com."}));
    m.Answer.push_back(Rec("a\\.b\\032c\\255.example.com.", TypeNS, 10, NameData{"ns1.example.com."}));
    m.Answer.push_back(Rec("d.example.com.", TypeDNAME, 10, NameData{"other.example.org."}));
    m.Answer.push_back(Rec("www.example.com.", 257, 10, RawData{{0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}}));
    m.Answer.push_back(Rec("www.example.com.", 65280, 10, RawData{{1, 2, 3}}));
    m.Authority.push_back(
        Rec("example.com.", TypeSOA, 3600,
            SOAData{"ns1.example.com.", "hostmaster.example.com.", 2024010101, 7200, 3600, 1209600, 300}));
    m.Additional.push_back(Rec("ns1.example.com.", TypeA, 10, AddrData{IP("192.0.2.53")}));
    m.SetEdns0(1232, true);
    cases.push_back({"reply with the common types", m});
  }
  {
    Msg m;
    m.Id = 7;
    m.Response = true;
    m.Question.push_back({"www.example.com.", TypeHTTPS, ClassINET});
    SVCBData h{1, ".", {}};
    h.Params.push_back({SvcKeyMandatory, {0, SvcKeyAlpn, 0, SvcKeyPort}});
    h.Params.push_back(SvcParam::MakeAlpn({"h2", "h3"}));
    h.Params.push_back({SvcKeyNoDefaultAlpn, {}});
    h.Params.push_back(SvcParam::MakePort(8443));
    h.Params.push_back(SvcParam::MakeIpv4Hint({IP("192.0.2.7"), IP("192.0.2.8")}));
    Bytes ech = {0x00, 0x05, 0xfe, 0x0d, 0x00, 0x01, 0x02};
    h.Params.push_back(SvcParam::MakeEch(ech));
    h.Params.push_back(SvcParam::MakeIpv6Hint({IP("2001:db8::7")}));
    m.Answer.push_back(Rec("www.example.com.", TypeHTTPS, 30, h));
    m.Answer.push_back(Rec("svc.example.com.", TypeSVCB, 30, SVCBData{0, "target.example.com.", {}}));
    cases.push_back({"HTTPS and SVCB", m});
  }
  {
    Msg q;
    q.SetQuestion("Query.Example.", TypeA);
    q.CheckingDisabled = true;
    RR& opt = q.SetEdns0(1232, true);
    opt.As<OPTData>()->Options.push_back({EDNS0Subnet, ClientSubnet{1, 24, 0, IP("198.51.100.7")}.Encode()});
    cases.push_back({"query with an IPv4 client subnet", q});
    Msg q6;
    q6.SetQuestion("v6.example.", TypeAAAA);
    RR& opt6 = q6.SetEdns0(4096, false);
    opt6.As<OPTData>()->Options.push_back({EDNS0Subnet, ClientSubnet{2, 56, 0, IP("2001:db8:1:2:3::1")}.Encode()});
    cases.push_back({"query with an IPv6 client subnet", q6});
  }
  {
    Msg req;
    req.SetQuestion("missing.example.org.", TypeAAAA);
    Msg m;
    m.SetRcode(req, RcodeNameError);
    m.Authoritative = true;
    m.Authority.push_back(
        Rec("example.org.", TypeSOA, 900, SOAData{"ns.example.org.", "admin.example.org.", 1, 2, 3, 4, 5}));
    cases.push_back({"NXDOMAIN", m});
    Msg bad;
    bad.SetRcode(req, RcodeBadVers);
    bad.SetEdns0(512, false);
    cases.push_back({"extended rcode", bad});
    Msg fail;
    fail.SetRcode(req, RcodeServerFailure);
    cases.push_back({"SERVFAIL", fail});
  }
  cases.push_back({"empty message", Msg{}});
  for (size_t size : {size_t{512}, size_t{1232}}) {
    Msg m = ManyA(300);
    m.Truncate(size);
    cases.push_back({fmt::format("truncated to {}", size), m});
  }
  {
    Msg m;
    m.Id = 99;
    m.Response = true;
    m.Question.push_back({"big.example.", TypeTXT, ClassINET});
    for (int i = 0; i < 70; ++i)
      m.Answer.push_back(Rec("big.example.", TypeTXT, 1, TXTData{{std::string(250, 'a'), std::string(250, 'b')}}));
    for (int i = 0; i < 200; ++i) {
      std::string name = "n", target = "t";
      name += std::to_string(i) + ".late.example.";
      target += std::to_string(i % 5) + ".late.example.";
      m.Answer.push_back(Rec(name, TypeCNAME, 1, NameData{target}));
    }
    cases.push_back({"past the pointer range", m});
  }
  {
    Msg m;
    m.Response = true;
    m.Question.push_back({"mi.example.com.", TypeMINFO, ClassINET});
    m.Answer.push_back(Rec("mi.example.com.", TypeMINFO, 10, MINFOData{"admin.example.com.", "errors.example.com."}));
    cases.push_back({"MINFO", m, true});
  }
  return cases;
}

TEST_P(PeerCodec, TheyReadWhatWeWrite) {
  std::vector<Case> cases;
  for (auto& c : OurMessages()) {
    if (!c.ldns_only || GetParam().name == "ldns") cases.push_back(std::move(c));
  }
  std::string input;
  for (const auto& c : cases) {
    auto b = Pack(c.msg);
    ASSERT_TRUE(b.ok()) << c.what << ": " << b.error().Message();
    if (c.what.rfind("truncated to ", 0) == 0) {
      EXPECT_TRUE(c.msg.Truncated);
      EXPECT_LE(b->size(), std::stoul(c.what.substr(13)));
    }
    input += HexOf(*b) + "\n";
  }
  auto blocks = Run("parse", input);
  ASSERT_EQ(blocks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Join(blocks[i]), Join(Canon(cases[i].msg))) << cases[i].what;
  }
}

TEST_P(PeerCodec, WeReadWhatTheyWrite) {
  auto made = Run("make");
  ASSERT_GE(made.size(), 2u);
  std::string again;
  std::vector<Lines> expect;
  for (const auto& block : made) {
    ASSERT_FALSE(block.empty());
    ASSERT_EQ(block[0].rfind("msg ", 0), 0u) << block[0];
    Bytes wire = FromHex(block[0].substr(4));
    Lines theirs(block.begin() + 1, block.end());
    auto m = Unpack(wire);
    ASSERT_TRUE(m.ok()) << m.error().Message() << "\n" << Join(theirs);
    EXPECT_EQ(Join(Canon(*m)), Join(theirs));
    // What we write back from it reads the same to them.
    auto b = Pack(*m);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    again += HexOf(*b) + "\n";
    expect.push_back(theirs);
  }
  auto back = Run("parse", again);
  ASSERT_EQ(back.size(), expect.size());
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(Join(back[i]), Join(expect[i])) << "message " << i;
}

void Append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}

TEST_P(PeerCodec, AllRefuseTheSameMalformedMessages) {
  auto header = [](int qd, int an) {
    Bytes b;
    Append(b, {0, 1, 0, 0, 0, qd, 0, an, 0, 0, 0, 0});
    return b;
  };
  // ldns reads forward pointers and rdata with bytes left over; the codec
  // and dnspython refuse both.
  struct Bad {
    std::string what;
    Bytes data;
    bool ldns_reads = false;
  };
  std::vector<Bad> cases;
  {
    Bytes b = header(1, 0);
    Append(b, {0xC0, 12, 0, 1, 0, 1});
    cases.push_back({"pointer to itself", b});
  }
  {
    Bytes b = header(1, 0);
    Append(b, {0xC0, 18, 0, 1, 0, 1, 1, 'a', 0});
    cases.push_back({"forward pointer", b, true});
  }
  {
    Bytes b = header(1, 0);
    Append(b, {7, 'e', 'x', 'a', 0});
    cases.push_back({"label past the end", b});
  }
  {
    Bytes b = header(0, 1);
    Append(b, {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0});
    cases.push_back({"rdata past the end", b});
  }
  {
    Bytes b = header(1, 0);
    std::string l63(63, 'a');
    for (int i = 0; i < 4; ++i) {
      b.push_back(63);
      b.insert(b.end(), l63.begin(), l63.end());
    }
    Append(b, {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes", b});
  }
  {
    Bytes b = header(0, 1);
    Append(b, {1, 'a', 0, 0, 15, 0, 1, 0, 0, 0, 1, 0, 6, 0, 10, 1, 'm', 0, 7});
    cases.push_back({"MX with a trailing byte", b, true});
  }
  std::string input;
  for (const auto& c : cases) {
    EXPECT_FALSE(Unpack(c.data).ok()) << c.what;
    input += HexOf(c.data) + "\n";
  }
  auto blocks = Run("parse", input);
  ASSERT_EQ(blocks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(blocks[i].empty()) << cases[i].what;
    bool refused = blocks[i][0].rfind("error", 0) == 0;
    bool lenient = cases[i].ldns_reads && GetParam().name == "ldns";
    EXPECT_EQ(refused, !lenient) << cases[i].what << " read by " << GetParam().name << ":\n" << Join(blocks[i]);
  }
}

std::vector<Oracle> Oracles() {
  return {
      {"dnspython", {"/usr/bin/python3", DNSMSG_ORACLE_PY}},
      {"ldns", {DNSMSG_LDNS_ORACLE}},
  };
}

INSTANTIATE_TEST_SUITE_P(Oracles, PeerCodec, ::testing::ValuesIn(Oracles()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrane::dnsmsg
