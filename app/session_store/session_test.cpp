#include "app/session_store/session.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::session_store {
namespace {

const Session kSession{"acc-token", 1700000000, "ref-token", 1702592000};

std::string Show(const Expected<Session, json::Error>& r) {
  if (!r) return r.error().Display();
  return SessionToJson(*r);
}

TEST(SessionJson, WrittenCompactInFieldOrder) {
  EXPECT_EQ(SessionToJson(kSession),
            R"({"access_token":"acc-token","access_expired_ts":1700000000,"refresh_token":"ref-token",)"
            R"("refresh_expired_ts":1702592000})");
  EXPECT_EQ(SessionToJson(Session{"a\"b", -5, "", INT64_MAX}),
            R"({"access_token":"a\"b","access_expired_ts":-5,"refresh_token":"","refresh_expired_ts":9223372036854775807})");
}

TEST(SessionJson, Reading) {
  const std::string ok = SessionToJson(kSession);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {ok, ok},
      {R"( {"refresh_expired_ts":1702592000,"refresh_token":"ref-token","access_expired_ts":1700000000,)"
       R"("access_token":"acc-token","extra":{"deep":[1,{"access_token":2}]},"n":null} )",
       ok},
      {R"(["acc-token",1700000000,"ref-token",1702592000])", ok},
      // Failures name where and what was expected, never what was found.
      {R"({"access_token":"acc-token","access_expired_ts":1.5,"refresh_token":"r","refresh_expired_ts":1})",
       "invalid type: floating point, expected i64 at line 1 column 52"},
      {R"({"access_token":"acc-token","access_expired_ts":1e3,"refresh_token":"r","refresh_expired_ts":1})",
       "invalid type: floating point, expected i64 at line 1 column 52"},
      {R"({"access_token":"a","access_expired_ts":9223372036854775808,"refresh_token":"r","refresh_expired_ts":1})",
       "invalid value: integer, expected i64 at line 1 column 60"},
      {R"({"access_token":"a","access_expired_ts":"secret-value","refresh_token":"r","refresh_expired_ts":1})",
       "invalid type: string, expected i64 at line 1 column 54"},
      {R"({"access_token":7,"access_expired_ts":1,"refresh_token":"r","refresh_expired_ts":1})",
       "invalid type: integer, expected a string at line 1 column 18"},
      {R"({"access_token":"a","access_expired_ts":1,"refresh_token":"r"})",
       "missing field `refresh_expired_ts` at line 1 column 62"},
      {R"({"access_token":"a","access_token":"b","access_expired_ts":1,"refresh_token":"r","refresh_expired_ts":1})",
       "duplicate field `access_token` at line 1 column 34"},
      {R"(["a",1,"r"])", "invalid length 3, expected struct Session with 4 elements at line 1 column 11"},
      {R"(["a",1,"r",2,"x"])", "trailing characters at line 1 column 16"},
      {R"("just text")", "invalid type: string, expected struct Session at line 1 column 11"},
      {ok + "x", "trailing characters at line 1 column 120"},
      {R"({"access_token":"a",)", "EOF while parsing an object at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ReadSession(c.text)), c.want) << c.text;
}

TEST(SessionJson, ReadingTheDataMemberOfAnEnvelope) {
  const std::string ok = SessionToJson(kSession);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"code":0,"message":"ok","data":)" + ok + "}", ok},
      {R"({"data":["acc-token",1700000000,"ref-token",1702592000],"code":1})", ok},
      {R"({"code":0,"message":"ok"})", "missing field `data` at line 1 column 25"},
      {R"({"data":null})", "invalid type: null, expected struct Session at line 1 column 9"},
      {R"({"data":{"access_token":"a"}})", "missing field `access_expired_ts` at line 1 column 28"},
      {R"({"data":)" + ok + R"(,"data":)" + ok + "}", "duplicate field `data` at line 1 column 134"},
      {"[1]", "invalid type: sequence, expected struct RefreshResponse at line 1 column 1"},
      {R"({"data":)" + ok + "} {}", "trailing characters at line 1 column 130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ReadSessionMember(c.text, "data", "struct RefreshResponse")), c.want) << c.text;
  }
}

TEST(SessionJson, DecodingAParsedArgument) {
  auto v = json::Read(R"({"refresh_expired_ts":2,"access_token":"a","refresh_token":"r","access_expired_ts":1})");
  ASSERT_TRUE(v.ok());
  auto s = DecodeSession(*v);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Session{"a", 1, "r", 2}));
  auto bad = json::Read(R"({"access_token":"tok-123","access_expired_ts":"tok-456"})");
  auto e = DecodeSession(*bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Display().find("tok-"), std::string::npos) << e.error().Display();
}

}  // namespace
}  // namespace tamrix::session_store
