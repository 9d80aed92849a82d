#include "core/tunnel/reply.h"

#include <gtest/gtest.h>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;

// A protocol layer's own codes, as a cipher's reader returns them.
class CipherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "cipher"; }
  std::string message(int) const override { return "cipher: message authentication failed"; }
};
const std::error_code kOpenFailed{1, *new CipherCategory};

// A layer's text that stands for a passed deadline (an overdue response head).
class OverdueCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "overdue"; }
  std::string message(int) const override { return "xhttp stream-one: no response from example.com within 10s"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::timed_out);
  }
};
const std::error_code kOverdue{1, *new OverdueCategory};

net::RelayResult Ended(int64_t back, std::error_code ec, bool clientFirst) {
  net::RelayResult r;
  r.toRight = {10, {}};
  r.toLeft = {back, ec};
  r.toRightEndedFirst = clientFirst;
  return r;
}

const std::string kHint = ": check the proxy's password, key and cipher";

TEST(ReplyFailure, NamesWhatTheServerDid) {
  struct Case {
    const char* name;
    net::RelayResult r;
    int64_t sent;
    std::string want;
  } cases[] = {
      {"clean end, nothing back", Ended(0, {}, false), 10, " closed the connection before replying" + kHint},
      {"reset, nothing back", Ended(0, std::make_error_code(std::errc::connection_reset), false), 10,
       " reset the connection before replying" + kHint},
      {"first bytes fail to open", Ended(0, kOpenFailed, false), 10,
       ": reply failed authentication (cipher: message authentication failed)" + kHint},
      {"first bytes fail after the client's end", Ended(0, kOpenFailed, true), 10,
       ": reply failed authentication (cipher: message authentication failed)" + kHint},
      {"the client ended first (NoReply's)", Ended(0, {}, true), 10, ""},
      {"closed by us", Ended(0, make_error_code(NetErrc::closed), false), 10, ""},
      {"a reply came", Ended(5, {}, false), 10, ""},
      {"a failure after the reply", Ended(5, kOpenFailed, false), 10, ""},
      {"the client sent nothing", Ended(0, {}, false), 0, ""},
      {"a deadline", Ended(0, make_error_code(NetErrc::timeout), false), 10, ""},
      {"a layer's own time-out, which it names itself", Ended(0, kOverdue, false), 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyFailure(c.r, c.sent), c.want);
    // Only a refused reply resets the client.
    EXPECT_EQ(RefusedReply(c.r), c.want.starts_with(": reply failed"));
  }
}

TEST(NoReply, OnlyAfterTheClientWaited) {
  EXPECT_EQ(NoReply(10, 0, 8000ms), " sent no reply in 8.0s" + kHint);
  EXPECT_EQ(NoReply(10, 0, 1000ms), " sent no reply in 1.0s" + kHint);
  EXPECT_EQ(NoReply(10, 0, 200ms), "") << "a client that gave up at once was not waiting";
  EXPECT_EQ(NoReply(10, 3, 8000ms), "");
  EXPECT_EQ(NoReply(0, 0, 8000ms), "");
}

TEST(WarnLimiter, OncePerKeyInEachWindow) {
  WarnLimiter l(5s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(l.Allow("a", t0));
  EXPECT_FALSE(l.Allow("a", t0 + 1s));
  EXPECT_TRUE(l.Allow("b", t0 + 1s));  // each proxy has its own window
  EXPECT_FALSE(l.Allow("a", t0 + 4900ms));
  EXPECT_TRUE(l.Allow("a", t0 + 5s));
  EXPECT_FALSE(l.Allow("a", t0 + 9s));
}

}  // namespace
}  // namespace veltrane::tunnel
