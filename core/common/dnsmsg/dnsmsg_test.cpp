#include "core/common/dnsmsg/dnsmsg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace veltrane::dnsmsg {
namespace {

using Bytes = std::vector<uint8_t>;

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }

Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

void Append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}
void AppendName(Bytes& b, std::initializer_list<std::string_view> labels) {
  for (auto l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}
Bytes Header(int id, int flags, int qd, int an, int ns, int ar) {
  Bytes b;
  Append(b, {id >> 8, id & 0xff, flags >> 8, flags & 0xff, 0, qd, 0, an, 0, ns, 0, ar});
  return b;
}

RR Rec(std::string name, uint16_t type, uint32_t ttl, RData d) {
  RR rr;
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Ttl = ttl;
  rr.Data = std::move(d);
  return rr;
}

// A reply with every typed shape, names repeated for compression, an
// escaped label and mixed letter case.
Msg RichReply() {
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
      Rec("www.example.com.", TypeTXT, 10, TXTData{{"v=spf1 -all", "say \"hi\"\\", std::string(255, 'x')}}));
  m.Answer.push_back(Rec("_sip._udp.example.com.", TypeSRV, 10, SRVData{1, 2, 5060, "sip.example.com."}));
  m.Answer.push_back(Rec("7.2.0.192.in-addr.arpa.", TypePTR, 10, NameData{"host.example.com."}));
  m.Answer.push_back(Rec("a\\.b\\032c\\255.example.com.", TypeNS, 10, NameData{"ns1.example.com."}));
  SVCBData https{1, ".", {}};
  https.Params.push_back(SvcParam::MakeAlpn({"h2", "h3"}));
  https.Params.push_back(SvcParam::MakePort(8443));
  https.Params.push_back(SvcParam::MakeIpv4Hint({IP("192.0.2.7"), IP("192.0.2.8")}));
  Bytes ech = {0x00, 0x05, 0xfe, 0x0d, 0x00, 0x01, 0x02};
  https.Params.push_back(SvcParam::MakeEch(ech));
  https.Params.push_back(SvcParam::MakeIpv6Hint({IP("2001:db8::7")}));
  m.Answer.push_back(Rec("www.example.com.", TypeHTTPS, 30, https));
  m.Answer.push_back(Rec("www.example.com.", 65280, 10, RawData{{1, 2, 3}}));
  m.Authority.push_back(
      Rec("example.com.", TypeSOA, 3600,
          SOAData{"ns1.example.com.", "hostmaster.example.com.", 2024010101, 7200, 3600, 1209600, 300}));
  m.Authority.push_back(Rec("example.com.", TypeMINFO, 10, MINFOData{"admin.example.com.", "errors.example.com."}));
  m.Additional.push_back(Rec("ns1.example.com.", TypeA, 10, AddrData{IP("192.0.2.53")}));
  RR& opt = m.SetEdns0(1232, true);
  ClientSubnet ecs{1, 24, 0, IP("198.51.100.0")};
  opt.As<OPTData>()->Options.push_back({EDNS0Subnet, ecs.Encode()});
  opt.As<OPTData>()->Options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
  return m;
}

TEST(Wire, GoldenQueryAndAnswer) {
  Msg q;
  q.Id = 0x1234;
  q.RecursionDesired = true;
  q.Question.push_back({"example.com.", TypeA, ClassINET});
  auto packed = Pack(q);
  ASSERT_TRUE(packed.ok()) << packed.error().Message();
  EXPECT_EQ(*packed, Hex("1234 0100 0001 0000 0000 0000 076578616d706c6503636f6d00 0001 0001"));

  Msg a = q;
  a.Response = true;
  a.RecursionAvailable = true;
  a.Answer.push_back(Rec("example.com.", TypeA, 300, AddrData{IP("192.0.2.1")}));
  packed = Pack(a);
  ASSERT_TRUE(packed.ok());
  // The owner name is a pointer to the question's name.
  EXPECT_EQ(*packed, Hex("1234 8180 0001 0001 0000 0000 076578616d706c6503636f6d00 0001 0001"
                         "c00c 0001 0001 0000012c 0004 c0000201"));
  auto back = Unpack(*packed);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, a);
}

TEST(Wire, RoundTripWithCompression) {
  Msg m = RichReply();
  auto compressed = Pack(m);
  auto plain = Pack(m, PackOptions{false});
  ASSERT_TRUE(compressed.ok()) << compressed.error().Message();
  ASSERT_TRUE(plain.ok());
  EXPECT_LT(compressed->size() + 100, plain->size());

  for (const Bytes* b : {&*compressed, &*plain}) {
    auto back = Unpack(*b);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, m);
    // Packing again gives the same bytes.
    auto again = Pack(*back, PackOptions{b == &*compressed});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *b);
  }
}

TEST(Wire, CompressionKeepsLetterCase) {
  Msg m;
  m.Question.push_back({"WWW.EXAMPLE.COM.", TypeA, ClassINET});
  m.Answer.push_back(Rec("www.example.com.", TypeA, 1, AddrData{IP("192.0.2.1")}));
  m.Answer.push_back(Rec("mail.EXAMPLE.COM.", TypeA, 1, AddrData{IP("192.0.2.2")}));
  auto b = Pack(m);
  ASSERT_TRUE(b.ok());
  auto back = Unpack(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Question[0].Name, "WWW.EXAMPLE.COM.");
  EXPECT_EQ(back->Answer[0].Name, "www.example.com.");
  EXPECT_EQ(back->Answer[1].Name, "mail.EXAMPLE.COM.");
  // "mail" reuses the question's "EXAMPLE.COM." suffix: 5 bytes and a pointer.
  size_t q = 12 + 17 + 4;
  size_t first = q + 17 + 14;
  ASSERT_GT(b->size(), first + 7);
  EXPECT_EQ((*b)[first + 5], 0xC0);
  EXPECT_EQ((*b)[first + 6], 12 + 4);
}

TEST(Wire, PointersStayWithinTheirRange) {
  // Names written past 16 KiB cannot be pointer targets; a message this
  // large must still read back exactly.
  Msg m;
  m.Question.push_back({"big.example.", TypeTXT, ClassINET});
  for (int i = 0; i < 80; ++i) {
    m.Answer.push_back(Rec("big.example.", TypeTXT, 1, TXTData{{std::string(250, 'a'), std::string(250, 'b')}}));
  }
  for (int i = 0; i < 300; ++i) {
    std::string n = fmt::format("n{}.late.example.", i);
    m.Answer.push_back(Rec(n, TypeCNAME, 1, NameData{fmt::format("t{}.late.example.", i % 7)}));
  }
  auto b = Pack(m);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_GT(b->size(), 0x4000u);
  auto back = Unpack(*b);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(Wire, PackReusesTheBuffer) {
  Msg m = RichReply();
  Bytes out;
  ASSERT_FALSE(Pack(m, out));
  const uint8_t* data = out.data();
  size_t n = out.size();
  ASSERT_FALSE(Pack(m, out));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), n);

  Bytes small(n - 1);
  auto r = PackInto(m, small);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBufferTooSmall));
  Bytes exact(n);
  r = PackInto(m, exact);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, n);
  EXPECT_EQ(exact, out);
}

TEST(Wire, PackRefusesBadRecords) {
  struct Case {
    std::string what;
    RR rr;
    Error want;
  };
  std::vector<Case> cases = {
      {"name data in A", Rec("a.example.", TypeA, 1, NameData{"b.example."}), ErrRdataMismatch},
      {"IPv6 in A", Rec("a.example.", TypeA, 1, AddrData{IP("2001:db8::1")}), ErrRdataMismatch},
      {"IPv4 in AAAA", Rec("a.example.", TypeAAAA, 1, AddrData{IP("192.0.2.1")}), ErrRdataMismatch},
      {"long TXT string", Rec("a.example.", TypeTXT, 1, TXTData{{std::string(256, 'x')}}), ErrBadRdata},
      {"relative owner", Rec("a.example", TypeA, 1, AddrData{IP("192.0.2.1")}), ErrNotFqdn},
      {"relative target", Rec("a.example.", TypeCNAME, 1, NameData{"b"}), ErrNotFqdn},
      {"empty label", Rec("a..example.", TypeA, 1, AddrData{IP("192.0.2.1")}), ErrBadName},
  };
  for (const auto& c : cases) {
    Msg m;
    m.Answer.push_back(c.rr);
    auto r = Pack(m);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find("answer record 1"), std::string::npos) << r.error().Message();
  }

  // More than 65535 bytes.
  Msg big;
  for (int i = 0; i < 300; ++i) big.Answer.push_back(Rec("a.", TypeTXT, 1, TXTData{{std::string(255, 'x')}}));
  auto r = Pack(big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrMessageTooLarge));
}

// ---- names ----

TEST(Names, PresentationEscapesRoundTrip) {
  struct Case {
    std::string in;
    Bytes wire;
    std::string out;
  };
  std::vector<Case> cases = {
      {".", {0}, "."},
      {"a.", {1, 'a', 0}, "a."},
      {"a\\.b.c.", {3, 'a', '.', 'b', 1, 'c', 0}, "a\\.b.c."},
      {"\\065bc.", {3, 'A', 'b', 'c', 0}, "Abc."},
      {"sp ace.", {6, 's', 'p', ' ', 'a', 'c', 'e', 0}, "sp\\032ace."},
      {"\\000\\255\\\\.", {3, 0, 255, '\\', 0}, "\\000\\255\\\\."},
      {"q\\\"(x);@$.", {8, 'q', '"', '(', 'x', ')', ';', '@', '$', 0}, "q\\\"\\(x\\)\\;\\@\\$."},
  };
  for (const auto& c : cases) {
    Msg m;
    m.Question.push_back({c.in, TypeA, ClassINET});
    auto b = Pack(m, PackOptions{false});
    ASSERT_TRUE(b.ok()) << c.in << ": " << b.error().Message();
    Bytes name(b->begin() + 12, b->end() - 4);
    EXPECT_EQ(name, c.wire) << c.in;
    auto back = Unpack(*b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Question[0].Name, c.out) << c.in;
  }
}

TEST(Names, InvalidNames) {
  std::string l63(63, 'a');
  std::string long_name = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a') + ".";  // 255 on the wire
  EXPECT_TRUE(IsValidName(long_name));
  struct Case {
    std::string name;
    Error want;
  };
  std::vector<Case> cases = {
      {"", ErrBadName},
      {"a..b.", ErrBadName},
      {".a.", ErrBadName},
      {std::string(64, 'a') + ".", ErrBadName},
      {"b." + long_name, ErrNameTooLong},
      {"a\\", ErrBadName},
      {"\\256.", ErrBadName},
      {"\\1x.", ErrBadName},
      {"a.b", ErrNotFqdn},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsValidName(c.name)) << c.name;
    Msg m;
    m.Question.push_back({c.name, TypeA, ClassINET});
    auto r = Pack(m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
  }
}

TEST(Names, FqdnAndComparison) {
  EXPECT_TRUE(IsFqdn("a.b."));
  EXPECT_TRUE(IsFqdn("."));
  EXPECT_FALSE(IsFqdn("a.b"));
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_FALSE(IsFqdn(""));
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  EXPECT_EQ(Fqdn("a\\."), "a\\..");

  EXPECT_TRUE(EqualNames("WWW.Example.com.", "www.example.COM."));
  EXPECT_TRUE(EqualNames("www.example.com", "www.example.com."));
  EXPECT_TRUE(EqualNames("A\\.b.c.", "a\\046B.c."));
  EXPECT_TRUE(EqualNames("\\065.", "a."));
  EXPECT_FALSE(EqualNames("a\\.b.c.", "a.b.c."));
  EXPECT_FALSE(EqualNames("www.example.com.", "www.example.org."));
  EXPECT_FALSE(EqualNames("a.", "b.a."));
}

// ---- malformed input ----

struct Malformed {
  std::string what;
  Bytes data;
  Error want;
};

std::vector<Malformed> MalformedCases() {
  std::vector<Malformed> cases;
  auto add = [&](std::string what, Bytes b, Error want) { cases.push_back({std::move(what), std::move(b), want}); };

  add("short header", {0x12, 0x34, 0x01}, ErrShortMessage);
  {
    Bytes b = Header(1, 0, 100, 0, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 1, 0, 1});
    add("question count beyond the data", b, ErrCounts);
  }
  {
    Bytes b = Header(1, 0x8000, 0, 0xff, 0xff, 0xff);
    add("record counts beyond the data", b, ErrCounts);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    Append(b, {0xC0, 12, 0, 1, 0, 1});
    add("pointer to itself", b, ErrForwardPointer);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    Append(b, {0xC0, 18, 0, 1, 0, 1, 1, 'a', 0});
    add("forward pointer", b, ErrForwardPointer);
  }
  {
    // A label running over a later pointer back to its own start: each
    // pointer alone points backwards, together they loop.
    Bytes b = Header(1, 0, 0, 2, 0, 0);
    // Record 1 at 12: owner "a." then TYPE65280 with rdata [5 'x' C0 0C ...].
    AppendName(b, {"a"});                       // 12..14
    Append(b, {0xff, 0x00, 0, 1, 0, 0, 0, 0});  // type, class, ttl
    Append(b, {0, 8});
    size_t rd = b.size();  // 25
    Append(b, {5, 'x', 'x', 0xC0, static_cast<int>(rd), 'x', 0xC0, static_cast<int>(rd)});
    // Record 2's owner points into the middle of the label, at the first pointer.
    Append(b, {0xC0, static_cast<int>(rd + 3), 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    add("pointer loop through an overlapping label", b, ErrForwardPointer);
  }
  {
    // A chain of 200 pointers, each to the one before, ending at a root.
    Bytes b = Header(1, 0, 0, 2, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0xff, 0x00, 0, 1, 0, 0, 0, 0});
    size_t rdlen = 1 + 2 * 200;
    Append(b, {static_cast<int>(rdlen >> 8), static_cast<int>(rdlen & 0xff)});
    size_t root = b.size();
    b.push_back(0);
    size_t prev = root;
    for (int i = 0; i < 200; ++i) {
      size_t here = b.size();
      Append(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xff)});
      prev = here;
    }
    Append(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xff), 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    add("too many pointers", b, ErrPointerHops);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    std::string l63(63, 'a');
    AppendName(b, {l63, l63, l63, l63});
    Append(b, {0, 1, 0, 1});
    add("name over 255 bytes", b, ErrNameTooLong);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    Append(b, {0x41, 0, 0, 1, 0, 1});
    add("extended label type", b, ErrLabelType);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    Append(b, {7, 'e', 'x', 'a', 0});
    add("label past the end", b, ErrTruncated);
  }
  {
    Bytes b = Header(1, 0, 1, 0, 0, 0);
    AppendName(b, {"example", "com"});
    Append(b, {0, 1, 0});
    add("question without class", b, ErrTruncated);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"abcdefghij"});
    Append(b, {0, 1, 0, 1, 0, 0});
    add("record header cut short", b, ErrTruncated);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0});
    add("rdata past the end", b, ErrTruncated);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 192, 0, 2, 1, 9});
    add("A of five bytes", b, ErrBadRdata);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 15, 0, 1, 0, 0, 0, 1, 0, 6, 0, 10, 1, 'm', 0, 7});
    add("MX with a trailing byte", b, ErrRdataLength);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'});
    add("TXT string past its rdata", b, ErrBadRdata);
  }
  {
    // CNAME rdata of 3 bytes whose name goes on beyond it.
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 5, 0, 1, 0, 0, 0, 1, 0, 3});
    AppendName(b, {"abcdef"});
    add("name running out of its rdata", b, ErrTruncated);
  }
  {
    Bytes b = Header(1, 0, 0, 0, 0, 1);
    Append(b, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 6, 0, 8, 0, 9, 0, 1});
    add("OPT option past its rdata", b, ErrBadRdata);
  }
  {
    Bytes b = Header(1, 0, 0, 1, 0, 0);
    AppendName(b, {"a"});
    Append(b, {0, 65, 0, 1, 0, 0, 0, 1, 0, 7, 0, 1, 0, 0, 1, 0, 9});
    add("HTTPS parameter past its rdata", b, ErrBadRdata);
  }
  return cases;
}

TEST(Unpack, MalformedInputs) {
  for (const auto& c : MalformedCases()) {
    auto r = Unpack(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("dns: ", 0), 0u) << r.error().Message();
    // No prefix of the input reads either (except as a truncated reply).
    for (size_t n = 0; n < c.data.size(); ++n) {
      Bytes cut(c.data.begin(), c.data.begin() + n);
      auto p = Unpack(cut);
      EXPECT_FALSE(p.ok()) << c.what << " cut at " << n;
    }
  }
}

TEST(Unpack, ErrorTextsSayWhere) {
  Bytes b = Header(1, 0, 0, 1, 0, 0);
  AppendName(b, {"a"});
  Append(b, {0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 192, 0, 2, 1, 9});
  EXPECT_EQ(Unpack(b).error().Message(), "dns: answer record 1: A: malformed rdata");

  Bytes c = Header(1, 0, 1, 0, 0, 0);
  Append(c, {0xC0, 12, 0, 1, 0, 1});
  EXPECT_EQ(Unpack(c).error().Message(), "dns: question 1: compression pointer does not point backwards");
}

TEST(Unpack, TruncatedReplyReadsAsFarAsItGoes) {
  Bytes b = Header(7, 0x8300, 1, 3, 0, 0);  // qr, tc, rd
  AppendName(b, {"example", "com"});
  Append(b, {0, 1, 0, 1});
  Append(b, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  auto r = Unpack(b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Truncated);
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].As<AddrData>()->Addr, IP("192.0.2.1"));

  // The same without TC is malformed, and a TC reply that breaks inside a
  // record still fails.
  Bytes no_tc = b;
  no_tc[2] = 0x81;
  EXPECT_TRUE(Unpack(no_tc).error().Is(ErrCounts));
  Bytes cut(b.begin(), b.end() - 2);
  EXPECT_TRUE(Unpack(cut).error().Is(ErrTruncated));
}

TEST(Unpack, EmptyRdataAndUnknownTypes) {
  Bytes b = Header(1, 0x2800, 0, 0, 2, 0);  // an update
  AppendName(b, {"a"});
  Append(b, {0, 1, 0, 255, 0, 0, 0, 0, 0, 0});  // delete an A RRset: no rdata
  AppendName(b, {"b"});
  Append(b, {0xff, 0x01, 0, 1, 0, 0, 0, 5, 0, 2, 0xAB, 0xCD});
  auto r = Unpack(b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Opcode, OpcodeUpdate);
  EXPECT_EQ(r->Authority[0].Data, RData(RawData{}));
  EXPECT_EQ(r->Authority[1].Data, RData(RawData{{0xAB, 0xCD}}));
  auto again = Pack(*r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, b);
}

TEST(Unpack, NamesInRawTypesAreWrittenOut) {
  // A NAPTR whose replacement points at the question (some writers compress
  // it) must stay valid when the record moves into another message.
  Bytes b = Header(1, 0x8000, 1, 1, 0, 0);
  AppendName(b, {"sip", "example"});
  Append(b, {0, 35, 0, 1});
  Append(b, {0xC0, 12, 0, 35, 0, 1, 0, 0, 0, 10, 0, 22});
  Append(b, {0, 100, 0, 10, 1, 'S', 7, 'S', 'I', 'P', '+', 'D', '2', 'U', 0, 4, '_', 's', 'i', 'p', 0xC0, 12});
  auto r = Unpack(b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const RawData* raw = r->Answer[0].As<RawData>();
  ASSERT_NE(raw, nullptr);
  Bytes want = {0,   100, 0,   10, 1,   'S', 7,   'S', 'I', 'P', '+', 'D', '2', 'U', 0,   4, '_',
                's', 'i', 'p', 3,  's', 'i', 'p', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  EXPECT_EQ(raw->Bytes, want);

  Msg other;
  other.Question.push_back({"elsewhere.test.", TypeA, ClassINET});
  other.Answer.push_back(r->Answer[0]);
  auto moved = Unpack(*Pack(other));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Answer[0], r->Answer[0]);

  Bytes bad = b;
  bad[bad.size() - 8] = 9;  // the empty regexp string now runs past the rdata
  EXPECT_TRUE(Unpack(bad).error().Is(ErrBadRdata)) << Unpack(bad).error().Message();
}

// ---- truncation ----

Msg ManyAnswers(int n) {
  Msg m;
  m.Id = 9;
  m.Response = true;
  m.Question.push_back({"many.example.", TypeA, ClassINET});
  for (int i = 0; i < n; ++i) {
    m.Answer.push_back(Rec("many.example.", TypeA, 60, AddrData{netip::IPAddr::V4(10, 0, i / 256, i % 256)}));
  }
  for (int i = 0; i < 4; ++i) {
    m.Authority.push_back(Rec("example.", TypeNS, 60, NameData{"ns" + std::to_string(i) + ".example."}));
  }
  m.Additional.push_back(Rec("ns0.example.", TypeA, 60, AddrData{IP("192.0.2.53")}));
  m.SetEdns0(4096, true);
  m.Additional.push_back(Rec("ns1.example.", TypeA, 60, AddrData{IP("192.0.2.54")}));
  return m;
}

TEST(Truncate, FitsSetsTCAndKeepsOPT) {
  for (size_t size : {size_t{512}, size_t{1232}}) {
    Msg full = ManyAnswers(200);
    Msg m = full;
    m.Truncate(size);
    EXPECT_TRUE(m.Truncated) << size;
    auto b = Pack(m);
    ASSERT_TRUE(b.ok());
    EXPECT_LE(b->size(), size);
    ASSERT_NE(m.Opt(), nullptr) << size;
    EXPECT_EQ(m.Additional.back().Type, TypeOPT);
    EXPECT_EQ(OptUDPSize(*m.Opt()), 4096);
    EXPECT_TRUE(OptDo(*m.Opt()));
    // A prefix of the answers, and as many as fit: one more would not.
    ASSERT_LT(m.Answer.size(), full.Answer.size());
    ASSERT_GT(m.Answer.size(), 0u);
    for (size_t i = 0; i < m.Answer.size(); ++i) EXPECT_EQ(m.Answer[i], full.Answer[i]);
    EXPECT_TRUE(m.Authority.empty());
    Msg more = m;
    more.Answer.push_back(full.Answer[m.Answer.size()]);
    EXPECT_GT(Pack(more)->size(), size);
  }
}

TEST(Truncate, SizesAndSections) {
  // Below 512 counts as 512.
  Msg m = ManyAnswers(200);
  m.Truncate(100);
  EXPECT_LE(Pack(m)->size(), 512u);
  EXPECT_GT(Pack(m)->size(), 400u);

  // A message that fits stays as it is.
  Msg small = ManyAnswers(3);
  Msg copy = small;
  small.Truncate(512);
  EXPECT_EQ(small, copy);
  EXPECT_FALSE(small.Truncated);

  // Records go from the end: answers all fit, some authority goes.
  Msg mid = ManyAnswers(25);
  size_t answers_only = Pack([&] {
                          Msg x = mid;
                          x.Authority.clear();
                          x.Additional.clear();
                          x.SetEdns0(4096, true);
                          return x;
                        }())
                            ->size();
  mid.Truncate(answers_only + 10);
  EXPECT_EQ(mid.Answer.size(), 25u);
  EXPECT_TRUE(mid.Authority.empty() || mid.Authority.size() < 4);
  EXPECT_TRUE(mid.Truncated);
  EXPECT_EQ(mid.Additional.size(), 1u);
  EXPECT_EQ(mid.Additional[0].Type, TypeOPT);

  // A message too large for 16 bits is cut down; one with a bad record is
  // left for Pack to report.
  Msg huge = ManyAnswers(5000);
  huge.Truncate(1232);
  EXPECT_LE(Pack(huge)->size(), 1232u);
  Msg broken = ManyAnswers(200);
  broken.Answer[3].Data = NameData{"not.an.address."};
  Msg before = broken;
  broken.Truncate(512);
  EXPECT_EQ(broken, before);
  EXPECT_TRUE(Pack(broken).error().Is(ErrRdataMismatch));

  // A TC flag already set stays.
  Msg tc = ManyAnswers(1);
  tc.Truncated = true;
  tc.Truncate(512);
  EXPECT_TRUE(tc.Truncated);
}

// ---- EDNS0 ----

TEST(Edns0, OptRecordAndExtendedRcode) {
  Msg m;
  m.Question.push_back({"a.example.", TypeA, ClassINET});
  m.Additional.push_back(Rec("x.example.", TypeA, 1, AddrData{IP("192.0.2.1")}));
  EXPECT_EQ(m.Opt(), nullptr);
  m.SetEdns0(1232, false);
  m.SetEdns0(4096, true);
  ASSERT_EQ(m.Additional.size(), 2u);
  ASSERT_NE(m.Opt(), nullptr);
  EXPECT_EQ(m.Opt(), &m.Additional[1]);
  EXPECT_EQ(OptUDPSize(*m.Opt()), 4096);
  EXPECT_TRUE(OptDo(*m.Opt()));
  EXPECT_EQ(OptVersion(*m.Opt()), 0);
  OptSetDo(*m.Opt(), false);
  EXPECT_FALSE(OptDo(*m.Opt()));

  m.Response = true;
  m.Rcode = RcodeBadVers;
  auto b = Pack(m);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ((*b)[3] & 0xF, 0);  // low bits in the header
  auto back = Unpack(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Rcode, RcodeBadVers);
  EXPECT_EQ(back->Opt()->Ttl >> 24, 1u);
  EXPECT_EQ(RcodeString(back->Rcode), "BADVERS");

  m.Additional.pop_back();
  auto r = Pack(m);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrExtendedRcode));
}

TEST(Edns0, ClientSubnetEncoding) {
  struct Case {
    uint16_t family;
    uint8_t source, scope;
    std::string_view addr;  // "" for an unset address
    Bytes wire;
  };
  const Case cases[] = {
      {1, 24, 0, "198.51.100.7", {0, 1, 24, 0, 198, 51, 100}},
      {1, 20, 0, "198.51.100.7", {0, 1, 20, 0, 198, 51, 96}},
      {1, 32, 0, "198.51.100.7", {0, 1, 32, 0, 198, 51, 100, 7}},
      {1, 0, 0, "198.51.100.7", {0, 1, 0, 0}},
      {2, 56, 0, "2001:db8:1:2:3::1", {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0}},
      {2, 128, 5, "::ffff:1.2.3.4", {0, 2, 128, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {1, 24, 0, "", {0, 1, 24, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const ClientSubnet in{c.family, c.source, c.scope, c.addr.empty() ? netip::IPAddr() : IP(c.addr)};
    EXPECT_EQ(in.Encode(), c.wire) << in.Addr.String() << "/" << int(in.SourcePrefix);
    auto back = ClientSubnet::Parse(c.wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Family, in.Family);
    EXPECT_EQ(back->SourcePrefix, in.SourcePrefix);
    EXPECT_EQ(back->ScopePrefix, in.ScopePrefix);
  }
  EXPECT_EQ(ClientSubnet::Parse(Bytes{0, 1, 24, 0, 198, 51, 100})->Addr, IP("198.51.100.0"));
  for (Bytes bad : {Bytes{0, 1, 24}, Bytes{0, 3, 8, 0, 1}, Bytes{0, 1, 33, 0, 1, 2, 3, 4},
                    Bytes{0, 1, 8, 0, 1, 2, 3, 4, 5}, Bytes{0, 2, 129, 0}}) {
    auto r = ClientSubnet::Parse(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrBadSubnet));
  }

  Msg q;
  q.SetQuestion("a.example.", TypeA);
  RR& opt = q.SetEdns0(1232, false);
  opt.As<OPTData>()->Options.push_back({EDNS0Subnet, ClientSubnet{1, 24, 0, IP("198.51.100.7")}.Encode()});
  auto back = Unpack(*Pack(q));
  ASSERT_TRUE(back.ok());
  const EDNS0Option* o = FindOption(*back->Opt(), EDNS0Subnet);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(ClientSubnet::Parse(o->Data)->Addr, IP("198.51.100.0"));
  EXPECT_EQ(FindOption(*back->Opt(), 10), nullptr);
}

// ---- SVCB ----

TEST(Svcb, ParametersDecode) {
  Msg m = RichReply();
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back.ok());
  const SVCBData* h = nullptr;
  for (const auto& rr : back->Answer) {
    if (rr.Type == TypeHTTPS) h = rr.As<SVCBData>();
  }
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->Params.size(), 5u);
  EXPECT_EQ(*h->Params[0].Alpn(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(*h->Params[1].Port(), 8443);
  EXPECT_EQ(*h->Params[2].Ipv4Hint(), (std::vector<netip::IPAddr>{IP("192.0.2.7"), IP("192.0.2.8")}));
  auto ech = h->Params[3].Ech();
  ASSERT_TRUE(ech);
  EXPECT_EQ(Bytes(ech->begin(), ech->end()), (Bytes{0x00, 0x05, 0xfe, 0x0d, 0x00, 0x01, 0x02}));
  EXPECT_EQ(*h->Params[4].Ipv6Hint(), (std::vector<netip::IPAddr>{IP("2001:db8::7")}));
  // Accessors of other keys and malformed values give nothing.
  EXPECT_FALSE(h->Params[0].Port());
  EXPECT_FALSE(h->Params[1].Ech());
  EXPECT_FALSE((SvcParam{SvcKeyAlpn, {3, 'h', '2'}}.Alpn()));
  EXPECT_FALSE((SvcParam{SvcKeyAlpn, {0}}.Alpn()));
  EXPECT_FALSE((SvcParam{SvcKeyIpv4Hint, {1, 2, 3}}.Ipv4Hint()));
  EXPECT_FALSE((SvcParam{SvcKeyPort, {1}}.Port()));
}

// ---- replies and TTLs ----

TEST(Reply, SetReplyAndRcode) {
  Msg req;
  req.SetQuestion("a.example.", TypeAAAA);
  req.CheckingDisabled = true;
  req.Question.push_back({"b.example.", TypeA, ClassINET});

  Msg ans;
  ans.RecursionAvailable = true;
  ans.Authoritative = true;
  ans.Rcode = RcodeNameError;
  ans.Question.push_back({"other.", TypeMX, ClassINET});
  ans.Answer.push_back(Rec("a.example.", TypeAAAA, 5, AddrData{IP("2001:db8::5")}));
  ans.SetReply(req);
  EXPECT_EQ(ans.Id, req.Id);
  EXPECT_TRUE(ans.Response);
  EXPECT_TRUE(ans.RecursionDesired);
  EXPECT_TRUE(ans.CheckingDisabled);
  EXPECT_TRUE(ans.RecursionAvailable);
  EXPECT_TRUE(ans.Authoritative);
  EXPECT_EQ(ans.Rcode, RcodeSuccess);
  ASSERT_EQ(ans.Question.size(), 1u);
  EXPECT_EQ(ans.Question[0], req.Question[0]);
  EXPECT_EQ(ans.Answer.size(), 1u);

  Msg fail;
  fail.SetRcode(req, RcodeServerFailure);
  EXPECT_EQ(fail.Rcode, RcodeServerFailure);
  EXPECT_EQ(fail.Id, req.Id);

  // Only standard queries pass RD and CD on.
  Msg notify = req;
  notify.Opcode = OpcodeNotify;
  Msg r2;
  r2.SetReply(notify);
  EXPECT_EQ(r2.Opcode, OpcodeNotify);
  EXPECT_FALSE(r2.RecursionDesired);
  EXPECT_FALSE(r2.CheckingDisabled);

  // A reply to itself keeps its first question.
  Msg self = req;
  self.SetReply(self);
  ASSERT_EQ(self.Question.size(), 1u);
  EXPECT_EQ(self.Question[0].Name, "a.example.");

  // A copy is independent.
  Msg c = ans.Copy();
  c.Answer[0].Ttl = 99;
  EXPECT_EQ(ans.Answer[0].Ttl, 5u);
}

TEST(Reply, QueryIdsAreRandom) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    Msg q;
    q.SetQuestion("a.example.", TypeA);
    EXPECT_TRUE(q.RecursionDesired);
    EXPECT_EQ(q.Question[0].Class, ClassINET);
    ids.insert(q.Id);
  }
  EXPECT_GT(ids.size(), 8u);
}

TEST(Ttl, MinSetAndSubtract) {
  Msg m = ManyAnswers(2);
  m.Answer[1].Ttl = 7;
  m.Opt()->Ttl = 0x8000;  // flags, not a TTL
  EXPECT_EQ(MinTTL(m), 7u);
  EXPECT_EQ(MinTTL(m.Additional), 60u);
  EXPECT_EQ(MinTTL(std::span<const RR>{}), 0u);
  SetTTL(m, 30);
  EXPECT_EQ(m.Answer[0].Ttl, 30u);
  EXPECT_EQ(m.Additional.back().Ttl, 30u);
  EXPECT_EQ(m.Opt()->Ttl, 0x8000u);

  struct Case {
    std::vector<uint32_t> in;
    uint32_t delta;
    std::vector<uint32_t> out;
  };
  std::vector<Case> cases = {
      {{300, 60}, 20, {280, 40}},
      {{20, 60}, 20, {1, 40}},
      {{300, 60}, uint32_t(60 - 100), {300, 60}},  // wrapped: unchanged
      {{5}, 0, {5}},
  };
  for (const auto& c : cases) {
    std::vector<RR> rrs;
    for (uint32_t t : c.in) rrs.push_back(Rec("a.", TypeA, t, AddrData{IP("192.0.2.1")}));
    SubtractTTL(rrs, c.delta);
    std::vector<uint32_t> got;
    for (const auto& r : rrs) got.push_back(r.Ttl);
    EXPECT_EQ(got, c.out);
  }
}

TEST(Filter, RemoveIfAcrossSections) {
  Msg m = ManyAnswers(3);
  size_t n = m.RemoveIf([](const RR& r) { return r.Type == TypeA; });
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(m.Answer.empty());
  EXPECT_EQ(m.Authority.size(), 4u);
  ASSERT_EQ(m.Additional.size(), 1u);
  EXPECT_EQ(m.Additional[0].Type, TypeOPT);
}

// ---- text ----

TEST(Text, Mnemonics) {
  EXPECT_EQ(TypeString(TypeA), "A");
  EXPECT_EQ(TypeString(TypeAAAA), "AAAA");
  EXPECT_EQ(TypeString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeString(TypePTR), "PTR");
  EXPECT_EQ(TypeString(257), "CAA");
  EXPECT_EQ(TypeString(65280), "TYPE65280");
  EXPECT_EQ(TypeName(54), "");
  EXPECT_EQ(TypeName(0), "");
  EXPECT_EQ(RcodeString(RcodeSuccess), "NOERROR");
  EXPECT_EQ(RcodeString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeString(RcodeNameError), "NXDOMAIN");
  EXPECT_EQ(RcodeString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeName(11), "");
  EXPECT_EQ(RcodeString(11), "RCODE11");
  EXPECT_EQ(ClassString(ClassINET), "IN");
  EXPECT_EQ(ClassString(1232), "CLASS1232");
  EXPECT_EQ(OpcodeString(OpcodeQuery), "QUERY");
}

TEST(Text, RecordsAndMessage) {
  struct Case {
    RR rr;
    std::string text;
  };
  SVCBData https{1,
                 ".",
                 {SvcParam::MakeAlpn({"h2", "h3"}), SvcParam::MakeIpv4Hint({IP("192.0.2.7")}),
                  SvcParam::MakeEch(Bytes{1, 2, 3}), SvcParam{9, {'a', 0}}}};
  std::vector<Case> cases = {
      {Rec("a.example.", TypeA, 300, AddrData{IP("192.0.2.1")}), "a.example.\t300\tIN\tA\t192.0.2.1"},
      {Rec("a.example.", TypeAAAA, 1, AddrData{IP("2001:db8::1")}), "a.example.\t1\tIN\tAAAA\t2001:db8::1"},
      {Rec("a.example.", TypeMX, 1, MXData{10, "mx.example."}), "a.example.\t1\tIN\tMX\t10 mx.example."},
      {Rec("a.example.", TypeTXT, 1, TXTData{{"a \"b\"", "\x01"}}),
       "a.example.\t1\tIN\tTXT\t\"a \\\"b\\\"\" \"\\001\""},
      {Rec("a.example.", TypeSRV, 1, SRVData{1, 2, 3, "t.example."}), "a.example.\t1\tIN\tSRV\t1 2 3 t.example."},
      {Rec("a.example.", TypeHTTPS, 1, https),
       "a.example.\t1\tIN\tHTTPS\t1 . alpn=\"h2,h3\" ipv4hint=192.0.2.7 ech=AQID key9=\"a\\000\""},
      {Rec("a.example.", 65280, 1, RawData{{1, 2, 0xff}}), "a.example.\t1\tIN\tTYPE65280\t\\# 3 0102FF"},
      {Rec("a.example.", TypeSOA, 1, SOAData{"ns.", "mb.", 1, 2, 3, 4, 5}),
       "a.example.\t1\tIN\tSOA\tns. mb. 1 2 3 4 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rr.String(), c.text);

  Question q{"Www.Example.", TypeA, ClassINET};
  EXPECT_EQ(q.String(), ";Www.Example.\tIN\tA");
  EXPECT_NE(q.String(), (Question{"www.example.", TypeA, ClassINET}.String()));

  Msg m;
  m.Id = 4660;
  m.Response = true;
  m.RecursionDesired = true;
  m.RecursionAvailable = true;
  m.Question.push_back({"example.com.", TypeA, ClassINET});
  m.Answer.push_back(Rec("example.com.", TypeA, 300, AddrData{IP("192.0.2.1")}));
  RR& opt = m.SetEdns0(1232, true);
  opt.As<OPTData>()->Options.push_back({EDNS0Subnet, ClientSubnet{1, 24, 0, IP("198.51.100.0")}.Encode()});
  EXPECT_EQ(m.String(),
            ";; opcode: QUERY, status: NOERROR, id: 4660\n"
            ";; flags: qr rd ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n"
            "\n;; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 1232\n; CLIENT-SUBNET: 198.51.100.0/24/0\n"
            "\n;; QUESTION SECTION:\n;example.com.\tIN\tA\n"
            "\n;; ANSWER SECTION:\nexample.com.\t300\tIN\tA\t192.0.2.1\n");
}

}  // namespace
}  // namespace veltrane::dnsmsg
