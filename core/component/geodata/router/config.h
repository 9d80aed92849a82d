// The records of the two geodata files: a GeoSite file is one serialised
// GeoSiteList (named domain lists), a GeoIP file one serialised GeoIPList
// (country address ranges), in the protocol-buffer encoding of the schema
// vexel.component.geodata.router. Fields the engine does not know are
// skipped.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::geodata::router {

struct Domain {
  // How value is matched.
  enum Type : int32_t { Plain = 0, Regex = 1, Domain_ = 2, Full = 3 };
  struct Attribute {
    std::string key;
    // The one-of typed_value; carried, never read.
    enum class Kind : uint8_t { kNone, kBool, kInt } kind = Kind::kNone;
    bool bool_value = false;
    int64_t int_value = 0;
  };
  int32_t type = Plain;  // may hold a number outside the enum
  std::string value;
  std::vector<Attribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

struct CIDR {
  std::string ip;  // 4 or 16 bytes in network order
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;  // carried, never read
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

// Each fails with "proto: cannot parse invalid wire-format data" on bytes
// that are not such a message; out then holds what was read before.
Error Unmarshal(std::span<const uint8_t> in, GeoSiteList* out);
Error Unmarshal(std::span<const uint8_t> in, GeoSite* out);
Error Unmarshal(std::span<const uint8_t> in, GeoIPList* out);
Error Unmarshal(std::span<const uint8_t> in, GeoIP* out);

}  // namespace veltrane::geodata::router
