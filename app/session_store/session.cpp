#include "app/session_store/session.h"

#include "app/json/reader.h"
#include "app/json/writer.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <limits>

namespace tamrix::session_store {

std::string SessionToJson(const Session& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("access_token").String(s.access_token);
  w.Key("access_expired_ts").Int(s.access_expired_ts);
  w.Key("refresh_token").String(s.refresh_token);
  w.Key("refresh_expired_ts").Int(s.refresh_expired_ts);
  w.EndObject();
  return w.Take();
}

namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 4> kFields{"access_token", "access_expired_ts", "refresh_token",
                                                  "refresh_expired_ts"};
constexpr std::string_view kSessionName = "struct Session";

// What a value is, as the messages name it: never the value itself.
enum class Kind { String, Integer, BigInteger, Float, Bool, Null, Seq, Map };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::Integer:
    case Kind::BigInteger:
      return "integer";
    case Kind::Float:
      return "floating point";
    case Kind::Bool:
      return "boolean";
    case Kind::Null:
      return "null";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return "value";
}

// Reads a Session while Boost.JSON parses, so that a failure stops at the
// offending byte and its position can be named. Values the record does not
// declare are skipped whole.
class Reader {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Reader(std::string_view member, std::string_view record) : member_(member), record_(record) {
    phase_ = member_.empty() ? Phase::SessionValue : Phase::Top;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return Value(Kind::Map, ec); }
  bool on_array_begin(bj::error_code& ec) { return Value(Kind::Seq, ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return End(ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return End(ec); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_ > 0) return true;
    key_.append(s.data(), s.size());
    bool ok = Key(ec);
    key_.clear();
    return ok;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (Capturing()) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (Capturing()) str_.append(s.data(), s.size());
    bool ok = Value(Kind::String, ec);
    str_.clear();
    return ok;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code& ec) {
    int_ = i;
    return Value(Kind::Integer, ec);
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code& ec) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(Kind::BigInteger, ec);
    int_ = static_cast<int64_t>(u);
    return Value(Kind::Integer, ec);
  }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return Value(Kind::Float, ec); }
  bool on_bool(bool, bj::error_code& ec) { return Value(Kind::Bool, ec); }
  bool on_null(bj::error_code& ec) { return Value(Kind::Null, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool hasFailed() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  bool isComplete() const { return phase_ == Phase::Done; }
  const Session& parsed_session() const { return s_; }

 private:
  // Where the next event belongs.
  enum class Phase {
    Top,           // the envelope object itself
    Envelope,      // inside the envelope, between members
    SessionValue,  // the session value comes next
    Object,        // inside the session object
    Array,         // inside the session array
    Done,
  };
  enum class Pending { None, Skip, Session, Field };

  bool Fail(bj::error_code& ec, std::string m) {
    message_ = std::move(m);
    ec = bj::error::exception;
    return false;
  }
  bool Capturing() const { return skip_ == 0 && (pending_ == Pending::Field || phase_ == Phase::Array); }

  bool Key(bj::error_code& ec) {
    if (phase_ == Phase::Envelope) {
      if (key_ != member_) {
        pending_ = Pending::Skip;
        return true;
      }
      if (seen_member_) return Fail(ec, fmt::format("duplicate field `{}`", member_));
      seen_member_ = true;
      pending_ = Pending::Session;
      return true;
    }
    // Phase::Object
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (key_ != kFields[i]) continue;
      if (seen_[i]) return Fail(ec, fmt::format("duplicate field `{}`", kFields[i]));
      seen_[i] = true;
      field_ = i;
      pending_ = Pending::Field;
      return true;
    }
    pending_ = Pending::Skip;
    return true;
  }

  // A value starts (a container begins, or a scalar is complete).
  bool Value(Kind k, bj::error_code& ec) {
    bool container = k == Kind::Map || k == Kind::Seq;
    if (skip_ > 0) {
      if (container) ++skip_;
      return true;
    }
    switch (phase_) {
      case Phase::Top:
        if (k != Kind::Map) return Fail(ec, fmt::format("invalid type: {}, expected {}", KindName(k), record_));
        phase_ = Phase::Envelope;
        return true;
      case Phase::SessionValue:
        return SessionBegins(k, ec);
      case Phase::Envelope:
        if (pending_ == Pending::Session) {
          pending_ = Pending::None;
          return SessionBegins(k, ec);
        }
        pending_ = Pending::None;
        if (container) skip_ = 1;
        return true;
      case Phase::Object:
        if (pending_ == Pending::Field) {
          pending_ = Pending::None;
          return Field(field_, k, ec);
        }
        pending_ = Pending::None;
        if (container) skip_ = 1;
        return true;
      case Phase::Array:
        if (index_ >= kFields.size()) return Fail(ec, "trailing characters");
        return Field(index_++, k, ec);
      case Phase::Done:
        return true;
    }
    return true;
  }

  bool SessionBegins(Kind k, bj::error_code& ec) {
    if (k == Kind::Map) {
      phase_ = Phase::Object;
      return true;
    }
    if (k == Kind::Seq) {
      phase_ = Phase::Array;
      return true;
    }
    return Fail(ec, fmt::format("invalid type: {}, expected {}", KindName(k), kSessionName));
  }

  bool Field(size_t i, Kind k, bj::error_code& ec) {
    bool text = i == 0 || i == 2;
    if (text) {
      if (k != Kind::String) return Fail(ec, fmt::format("invalid type: {}, expected a string", KindName(k)));
      (i == 0 ? s_.access_token : s_.refresh_token) = str_;
      return true;
    }
    if (k == Kind::BigInteger) return Fail(ec, "invalid value: integer, expected i64");
    if (k != Kind::Integer) return Fail(ec, fmt::format("invalid type: {}, expected i64", KindName(k)));
    (i == 1 ? s_.access_expired_ts : s_.refresh_expired_ts) = int_;
    return true;
  }

  bool End(bj::error_code& ec) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (phase_) {
      case Phase::Object:
        for (size_t i = 0; i < kFields.size(); ++i) {
          if (!seen_[i]) return Fail(ec, fmt::format("missing field `{}`", kFields[i]));
        }
        return SessionEnds();
      case Phase::Array:
        if (index_ < kFields.size()) {
          return Fail(ec, fmt::format("invalid length {}, expected {} with 4 elements", index_, kSessionName));
        }
        return SessionEnds();
      case Phase::Envelope:
        if (!seen_member_) return Fail(ec, fmt::format("missing field `{}`", member_));
        phase_ = Phase::Done;
        return true;
      default:
        return true;
    }
  }

  bool SessionEnds() {
    phase_ = member_.empty() ? Phase::Done : Phase::Envelope;
    return true;
  }

  std::string_view member_, record_;
  Phase phase_;
  Pending pending_ = Pending::None;
  size_t skip_ = 0;
  std::array<bool, 4> seen_{};
  bool seen_member_ = false;
  size_t field_ = 0, index_ = 0;
  std::string key_, str_;
  int64_t int_ = 0;
  Session s_;
  std::string message_;
};


Expected<Session, json::Error> Run(std::string_view text, std::string_view member, std::string_view record) {
  bj::parse_options po;
  po.max_depth = json::ReadOptions{}.max_depth + 1;
  bj::basic_parser<Reader> p(po, member, record);
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  const Reader& r = p.handler();
  if (r.hasFailed()) return Fail(json::ErrorAt(text, n, r.message()));
  bool trailing = false;
  for (size_t i = n; i < text.size() && !ec; ++i) {
    char c = text[i];
    trailing = trailing || !(c == ' ' || c == '\t' || c == '\n' || c == '\r');
  }
  if (ec || trailing || !p.done() || !r.isComplete()) {
    // A syntax failure: the strict reader words it (positions and
    // structure only).
    auto strict = json::Read(text);
    if (!strict) return Fail(strict.error());
    return Fail(json::ErrorAt(text, n, "EOF while parsing a value"));
  }
  return r.parsed_session();
}

}  // namespace

Expected<Session, json::Error> ReadSession(std::string_view text) { return Run(text, {}, kSessionName); }

Expected<Session, json::Error> ReadSessionMember(std::string_view text, std::string_view member,
                                                 std::string_view record_name) {
  return Run(text, member, record_name);
}

Expected<Session, json::Error> DecodeSession(const boost::json::value& v) { return ReadSession(json::Write(v)); }

}  // namespace tamrix::session_store
