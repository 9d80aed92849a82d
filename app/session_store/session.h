// The session record the provider's service issues at sign-in, and its one
// JSON form: the secret in the credential store, the legacy file, the
// argument of session_set, the answer of session_get and the data of a
// refresh answer.
//
// The readers' messages name a position and the type that was expected,
// never a value read: they go to the log, and the values are tokens.
#pragma once

#include "app/json/reader.h"
#include "app/result/expected.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrix::session_store {

struct Session {
  std::string access_token;
  int64_t access_expired_ts = 0;
  std::string refresh_token;
  int64_t refresh_expired_ts = 0;

  bool operator==(const Session&) const = default;
};

// The compact object, keys in field order.
std::string SessionToJson(const Session& s);

// An object with the four keys in any order (others ignored, none twice), or
// an array of the four values in field order; only white space may follow.
Expected<Session, json::Error> ReadSession(std::string_view text);
// An object whose member `member` is a Session (other members ignored).
// The record's name goes into the messages ("struct RefreshResponse").
Expected<Session, json::Error> ReadSessionMember(std::string_view text, std::string_view member,
                                                 std::string_view record_name);
// The same reading of a value already parsed (a command argument).
Expected<Session, json::Error> DecodeSession(const boost::json::value& v);

}  // namespace tamrix::session_store
