// JSON forms of the engine's records for the control API. Boost.JSON stays
// out of this header: include <boost/json.hpp> (or its object/value
// headers) where the results are used.
#pragma once

namespace boost::json {
class object;
}

namespace veltrane::constant {

struct Metadata;
struct DelayHistory;
struct ProxyState;

// The keys in field order, RawSrcAddr and RawDstAddr left out: ports as
// decimal strings, "" for unset IPs, null for GeoIP lists never filled,
// uid and dscp as numbers, enumerations by their texts.
boost::json::object ToJSON(const Metadata& m);
// {"time": RFC 3339 with up to nine fractional digits and the local offset,
//  "delay": milliseconds}
boost::json::object ToJSON(const DelayHistory& h);
// {"alive": bool, "history": [DelayHistory...]}
boost::json::object ToJSON(const ProxyState& s);

}  // namespace veltrane::constant
