// The wire pieces of TLSMirror's connection enrolment: the pseudo host of
// a server's control connections, and the two protocol-buffers messages
// of the confirmation (request and response) with their readers.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The sessions a server mirrors for one primary key, by enrolment key (the
// record key of the session's randoms with the enrolment suffix).
class EnrollmentProcessor : public std::enable_shared_from_this<EnrollmentProcessor> {
 public:
  explicit EnrollmentProcessor(std::vector<uint8_t> primary) : primary_(std::move(primary)) {}
  // The remover deletes the entry; a second session with the same randoms
  // is "tlsmirror: enrollment connection already exists".
  Result<std::function<void()>> add(std::weak_ptr<net::Conn> conn, std::span<const uint8_t> clientRandom,
                                    std::span<const uint8_t> serverRandom);
  // Whether the request's session is registered; randoms that are not 32
  // bytes are "tlsmirror: enrollment request is missing handshake random".
  Result<bool> verify(const EnrollmentConfirmationReq& req);

 private:
  Result<std::string> Key(std::span<const uint8_t> clientRandom, std::span<const uint8_t> serverRandom) const;
  const std::vector<uint8_t> primary_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<net::Conn>> active_;
};

// The process-wide processor of a primary key, made on first use and kept.
std::shared_ptr<EnrollmentProcessor> enrollmentProcessorFor(std::span<const uint8_t> primary);

// Serves one enrolment control connection as HTTP/2 with prior knowledge
// until it ends (or ctx does): every request is a confirmation request,
// answered 200 with 08 01 (enrolled) or nothing, 400 "failed to unmarshal
// request: ...", 500 "failed to verify connection enrollment: ..." or,
// for a body that cannot be read or passes 64 KiB, 500 "failed to read
// request body: ...". A key that does not decode closes the connection.
asio::awaitable<Error> ServeEnrollmentControlConnection(Context::Ptr ctx, net::ConnPtr conn, std::string primaryKey);

}  // namespace veltrane::transport::tlsmirror
