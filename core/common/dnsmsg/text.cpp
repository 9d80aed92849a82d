// Mnemonics and the presentation forms used in logs.
#include "core/common/dnsmsg/internal.h"
#include "core/common/base64/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

namespace veltrane::dnsmsg {

namespace {

struct Named {
  uint16_t v;
  std::string_view name;
};

// Sorted by value.
constexpr Named kTypes[] = {
    {1, "A"},      {2, "NS"},      {3, "MD"},          {4, "MF"},     {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},     {8, "MG"},      {9, "MR"},          {10, "NULL"},  {11, "WKS"},      {12, "PTR"},
    {13, "HINFO"}, {14, "MINFO"},  {15, "MX"},         {16, "TXT"},   {17, "RP"},       {18, "AFSDB"},
    {19, "X25"},   {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},  {23, "NSAP-PTR"}, {24, "SIG"},
    {25, "KEY"},   {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},  {29, "LOC"},      {30, "NXT"},
    {31, "EID"},   {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},  {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},  {38, "A6"},     {39, "DNAME"},      {40, "SINK"},  {41, "OPT"},      {42, "APL"},
    {43, "DS"},    {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"}, {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"}, {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},  {53, "SMIMEA"},   {55, "HIP"},
    {56, "NINFO"}, {57, "RKEY"},   {58, "TALINK"},     {59, "CDS"},   {60, "CDNSKEY"},  {61, "OPENPGPKEY"},
    {62, "CSYNC"}, {63, "ZONEMD"}, {64, "SVCB"},       {65, "HTTPS"}, {99, "SPF"},      {100, "UINFO"},
    {101, "UID"},  {102, "GID"},   {103, "UNSPEC"},    {104, "NID"},  {105, "L32"},     {106, "L64"},
    {107, "LP"},   {108, "EUI48"}, {109, "EUI64"},     {249, "TKEY"}, {250, "TSIG"},    {251, "IXFR"},
    {252, "AXFR"}, {253, "MAILB"}, {254, "MAILA"},     {255, "ANY"},  {256, "URI"},     {257, "CAA"},
    {258, "AVC"},  {259, "DOA"},   {260, "AMTRELAY"},  {32768, "TA"}, {32769, "DLV"},
};

constexpr Named kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"},  {2, "SERVFAIL"},  {3, "NXDOMAIN"},   {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"}, {7, "YXRRSET"},   {8, "NXRRSET"},    {9, "NOTAUTH"},
    {10, "NOTZONE"}, {16, "BADVERS"}, {17, "BADKEY"},   {18, "BADTIME"},   {19, "BADMODE"},
    {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
};

constexpr Named kClasses[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};
constexpr Named kOpcodes[] = {{0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"}};

template <size_t N>
std::string_view Find(const Named (&table)[N], uint16_t v) {
  auto it = std::lower_bound(std::begin(table), std::end(table), v, [](const Named& n, uint16_t x) { return n.v < x; });
  return it != std::end(table) && it->v == v ? it->name : std::string_view{};
}

constexpr std::string_view kSvcKeys[] = {"mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech", "ipv6hint"};

void AppendHex(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
}


std::string SvcKeyName(uint16_t key) {
  if (key < std::size(kSvcKeys)) return std::string(kSvcKeys[key]);
  return fmt::format("key{}", key);
}

void AppendAddrs(std::string& out, const std::vector<netip::IPAddr>& addrs) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out.push_back(',');
    out += addrs[i].String();
  }
}

void AppendSvcParam(std::string& out, const SvcParam& p) {
  out += SvcKeyName(p.Key);
  switch (p.Key) {
    case SvcKeyMandatory:
      if (p.Value.size() % 2 == 0 && !p.Value.empty()) {
        out.push_back('=');
        for (size_t i = 0; i < p.Value.size(); i += 2) {
          if (i) out.push_back(',');
          out += SvcKeyName(static_cast<uint16_t>(p.Value[i] << 8 | p.Value[i + 1]));
        }
        return;
      }
      break;
    case SvcKeyAlpn:
      if (auto ids = p.Alpn()) {
        std::string joined;
        for (size_t i = 0; i < ids->size(); ++i) {
          if (i) joined.push_back(',');
          for (char c : (*ids)[i]) {
            if (c == ',' || c == '\\') joined.push_back('\\');
            joined.push_back(c);
          }
        }
        out.push_back('=');
        detail::AppendCharString(out, joined);
        return;
      }
      break;
    case SvcKeyNoDefaultAlpn:
      if (p.Value.empty()) return;
      break;
    case SvcKeyPort:
      if (auto port = p.Port()) {
        out += fmt::format("={}", *port);
        return;
      }
      break;
    case SvcKeyIpv4Hint:
    case SvcKeyIpv6Hint:
      if (auto a = p.Key == SvcKeyIpv4Hint ? p.Ipv4Hint() : p.Ipv6Hint()) {
        out.push_back('=');
        AppendAddrs(out, *a);
        return;
      }
      break;
    case SvcKeyEch:
      out.push_back('=');
      out += base64::Encode(p.Value);
      return;
    default:
      break;
  }
  // Unknown keys and malformed values: the bytes as an escaped string.
  out.push_back('=');
  detail::AppendCharString(out, std::string_view(reinterpret_cast<const char*>(p.Value.data()), p.Value.size()));
}

std::string OptionText(const EDNS0Option& o) {
  if (o.Code == EDNS0Subnet) {
    if (auto s = ClientSubnet::Parse(o.Data)) {
      return fmt::format("CLIENT-SUBNET: {}/{}/{}", s->Addr.String(), s->SourcePrefix, s->ScopePrefix);
    }
  }
  std::string out = fmt::format("OPTION {}: ", o.Code);
  AppendHex(out, o.Data);
  return out;
}

std::string RdataText(const RR& rr) {
  std::string out;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawData>) {
          out += fmt::format("\\# {}", d.Bytes.size());
          if (!d.Bytes.empty()) {
            out.push_back(' ');
            AppendHex(out, d.Bytes);
          }
        } else if constexpr (std::is_same_v<T, AddrData>) {
          out += d.Addr.String();
        } else if constexpr (std::is_same_v<T, NameData>) {
          out += d.Target;
        } else if constexpr (std::is_same_v<T, MXData>) {
          out += fmt::format("{} {}", d.Preference, d.Host);
        } else if constexpr (std::is_same_v<T, SOAData>) {
          out += fmt::format("{} {} {} {} {} {} {}", d.Ns, d.Mbox, d.Serial, d.Refresh, d.Retry, d.Expire, d.Minttl);
        } else if constexpr (std::is_same_v<T, TXTData>) {
          for (size_t i = 0; i < d.Txt.size(); ++i) {
            if (i) out.push_back(' ');
            detail::AppendCharString(out, d.Txt[i]);
          }
        } else if constexpr (std::is_same_v<T, SRVData>) {
          out += fmt::format("{} {} {} {}", d.Priority, d.Weight, d.Port, d.Target);
        } else if constexpr (std::is_same_v<T, SVCBData>) {
          out += fmt::format("{} {}", d.Priority, d.Target);
          for (const auto& p : d.Params) {
            out.push_back(' ');
            AppendSvcParam(out, p);
          }
        } else if constexpr (std::is_same_v<T, OPTData>) {
          for (size_t i = 0; i < d.Options.size(); ++i) {
            if (i) out += "; ";
            out += OptionText(d.Options[i]);
          }
        } else if constexpr (std::is_same_v<T, MINFOData>) {
          out += fmt::format("{} {}", d.Rmailbx, d.Emailbx);
        }
      },
      rr.Data);
  return out;
}

void AppendSection(std::string& out, std::string_view title, const std::vector<RR>& rrs, bool skip_opt) {
  bool any = std::any_of(rrs.begin(), rrs.end(), [&](const RR& r) { return !(skip_opt && r.Type == TypeOPT); });
  if (!any) return;
  out += fmt::format("\n;; {} SECTION:\n", title);
  for (const RR& r : rrs) {
    if (skip_opt && r.Type == TypeOPT) continue;
    out += r.String();
    out.push_back('\n');
  }
}

}  // namespace

std::string_view TypeName(uint16_t type) { return Find(kTypes, type); }

std::string TypeString(uint16_t type) {
  auto n = TypeName(type);
  return n.empty() ? fmt::format("TYPE{}", type) : std::string(n);
}

std::string ClassString(uint16_t cls) {
  auto n = Find(kClasses, cls);
  return n.empty() ? fmt::format("CLASS{}", cls) : std::string(n);
}

std::string_view RcodeName(uint16_t rcode) { return Find(kRcodes, rcode); }

std::string RcodeString(uint16_t rcode) {
  auto n = RcodeName(rcode);
  return n.empty() ? fmt::format("RCODE{}", rcode) : std::string(n);
}

std::string OpcodeString(uint8_t opcode) {
  auto n = Find(kOpcodes, opcode);
  return n.empty() ? fmt::format("OPCODE{}", opcode) : std::string(n);
}

std::string Question::String() const { return fmt::format(";{}\t{}\t{}", Name, ClassString(Class), TypeString(Type)); }

std::string RR::String() const {
  return fmt::format("{}\t{}\t{}\t{}\t{}", Name, Ttl, ClassString(Class), TypeString(Type), RdataText(*this));
}

std::string Msg::String() const {
  std::string out =
      fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:", OpcodeString(Opcode), RcodeString(Rcode), Id);
  std::pair<bool, const char*> flags[] = {{Response, " qr"},          {Authoritative, " aa"},      {Truncated, " tc"},
                                          {RecursionDesired, " rd"},  {RecursionAvailable, " ra"}, {Zero, " z"},
                                          {AuthenticatedData, " ad"}, {CheckingDisabled, " cd"}};
  for (auto [on, text] : flags) {
    if (on) out += text;
  }
  out += fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", Question.size(), Answer.size(),
                     Authority.size(), Additional.size());
  if (const RR* opt = Opt()) {
    out += fmt::format("\n;; OPT PSEUDOSECTION:\n; EDNS: version {}; flags:{}; udp: {}\n", OptVersion(*opt),
                       OptDo(*opt) ? " do" : "", OptUDPSize(*opt));
    if (const auto* d = opt->As<OPTData>()) {
      for (const auto& o : d->Options) out += fmt::format("; {}\n", OptionText(o));
    }
  }
  if (!Question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const auto& q : Question) {
      out += q.String();
      out.push_back('\n');
    }
  }
  AppendSection(out, "ANSWER", Answer, false);
  AppendSection(out, "AUTHORITY", Authority, false);
  AppendSection(out, "ADDITIONAL", Additional, true);
  return out;
}

}  // namespace veltrane::dnsmsg
