#include "core/constant/json.h"

#include "core/common/textfmt/textfmt.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

#include <boost/json.hpp>

#include <string>

namespace veltrane::constant {
namespace {

boost::json::value IPText(const netip::IPAddr& ip) {
  return ip.IsValid() ? boost::json::value(ip.String()) : boost::json::value("");
}

boost::json::value List(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  boost::json::array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

boost::json::string_view View(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

boost::json::object ToJSON(const Metadata& m) {
  boost::json::object o;
  o.reserve(25);
  o["network"] = View(String(m.NetWork));
  o["type"] = View(String(m.Type));
  o["sourceIP"] = IPText(m.SrcIP);
  o["destinationIP"] = IPText(m.DstIP);
  o["sourceGeoIP"] = List(m.SrcGeoIP);
  o["destinationGeoIP"] = List(m.DstGeoIP);
  o["sourceIPASN"] = m.SrcIPASN;
  o["destinationIPASN"] = m.DstIPASN;
  o["sourcePort"] = std::to_string(m.SrcPort);
  o["destinationPort"] = std::to_string(m.DstPort);
  o["inboundIP"] = IPText(m.InIP);
  o["inboundPort"] = std::to_string(m.InPort);
  o["inboundName"] = m.InName;
  o["inboundUser"] = m.InUser;
  o["rematchName"] = m.RematchName;
  o["host"] = m.Host;
  o["dnsMode"] = View(String(m.DNSMode));
  o["uid"] = m.Uid;
  o["process"] = m.Process;
  o["processPath"] = m.ProcessPath;
  o["specialProxy"] = m.SpecialProxy;
  o["specialRules"] = m.SpecialRules;
  o["remoteDestination"] = m.RemoteDst;
  o["dscp"] = m.DSCP;
  o["sniffHost"] = m.SniffHost;
  return o;
}

boost::json::object ToJSON(const DelayHistory& h) {
  boost::json::object o;
  o["time"] = textfmt::FormatTime(h.Time, textfmt::Fraction::kTrimmed);
  o["delay"] = h.Delay;
  return o;
}

boost::json::object ToJSON(const ProxyState& s) {
  boost::json::object o;
  o["alive"] = s.Alive;
  boost::json::array history;
  history.reserve(s.History.size());
  for (const auto& h : s.History) history.emplace_back(ToJSON(h));
  o["history"] = std::move(history);
  return o;
}

std::string Metadata::MarshalJSON() const { return boost::json::serialize(ToJSON(*this)); }
std::string DelayHistory::MarshalJSON() const { return boost::json::serialize(ToJSON(*this)); }
std::string ProxyState::MarshalJSON() const { return boost::json::serialize(ToJSON(*this)); }

}  // namespace veltrane::constant
