// The wire pieces of TLSMirror's connection enrolment: the pseudo host of
// a server's control connections, and the two protocol-buffers messages
// of the confirmation (request and response) with their readers.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::tlsmirror {

// Ours (the name is left to each implementation): 39 characters under the
// reserved ".arpa" domain.
inline constexpr std::string_view kPseudoHostSuffix = ".tlsmirror-enrollment-control.home.arpa";

// The server identifier of the primary key in lower-case base32hex without
// padding (26 characters), then the suffix.
Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primary);

struct EnrollmentConfirmationReq {
  std::vector<uint8_t> ServerIdentifier;  // field 1
  std::vector<uint8_t> ClientRandom;      // field 2
  std::vector<uint8_t> ServerRandom;      // field 3
  std::vector<uint8_t> Field4, Field5;    // never sent; kept when read
};
struct EnrollmentConfirmationResp {
  bool Enrolled = false;  // field 1, varint
};

// Fields 1 to 5 in order, each only when not empty.
std::vector<uint8_t> marshalEnrollmentConfirmationReq(const EnrollmentConfirmationReq& r);
// Errors: "tlsmirror: invalid protobuf field number", "tlsmirror: invalid
// protobuf varint", "unexpected EOF", the group and wire-type texts of
// skipProtoValue.
Result<EnrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::span<const uint8_t> data);
Result<EnrollmentConfirmationResp> unmarshalEnrollmentConfirmationResp(std::span<const uint8_t> data);
// The bytes the value of a field takes; groups nest at most 64 deep
// ("tlsmirror: protobuf groups nested too deep").
Result<size_t> skipProtoValue(std::span<const uint8_t> data, uint64_t field, int wireType);

}  // namespace veltrane::transport::tlsmirror
