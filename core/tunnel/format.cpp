#include "core/tunnel/format.h"

#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <cctype>

namespace veltrane::tunnel {
namespace {

std::string Addr(const netip::IPAddr& ip) { return ip.IsValid() ? ip.String() : "invalid IP"; }

std::string Codes(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "nil";
  std::string out = "[";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) out += ' ';
    textfmt::AppendQuoted(out, (*v)[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string MetadataGoString(const constant::Metadata& m) {
  using textfmt::Quote;
  return fmt::format(
      "&constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcGeoIP:{}, DstGeoIP:{}, SrcIPASN:{}, "
      "DstIPASN:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, InName:{}, InUser:{}, RematchName:{}, Host:{}, "
      "DNSMode:{}, Uid:{}, Process:{}, ProcessPath:{}, SpecialProxy:{}, SpecialRules:{}, RemoteDst:{}, DSCP:{}, "
      "RawSrcAddr:{}, RawDstAddr:{}, SniffHost:{}}}",
      m.NetWork, m.Type, Addr(m.SrcIP), Addr(m.DstIP), Codes(m.SrcGeoIP), Codes(m.DstGeoIP), Quote(m.SrcIPASN),
      Quote(m.DstIPASN), m.SrcPort, m.DstPort, Addr(m.InIP), m.InPort, Quote(m.InName), Quote(m.InUser),
      Quote(m.RematchName), Quote(m.Host), m.DNSMode, m.Uid, Quote(m.Process), Quote(m.ProcessPath),
      Quote(m.SpecialProxy), Quote(m.SpecialRules), Quote(m.RemoteDst), m.DSCP,
      m.RawSrcAddr.IsValid() ? m.RawSrcAddr.String() : "nil", m.RawDstAddr.IsValid() ? m.RawDstAddr.String() : "nil",
      Quote(m.SniffHost));
}

std::string NetworkUpper(const constant::Metadata& m) {
  std::string s(String(m.NetWork));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace veltrane::tunnel
