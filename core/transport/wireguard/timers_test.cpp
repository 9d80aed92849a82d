// The peer timers on a fake clock: retries and giving up, keep-alives,
// the new handshake after unanswered data, persistent keep-alives, rekey
// and expiry of a keypair, and zeroing keys.
#include "core/transport/wireguard/timers.h"

#include <gtest/gtest.h>

namespace veltrane::transport::wireguard {
namespace {

using namespace std::chrono_literals;
using A = PeerTimers::Action;
const PeerTimers::TimePoint T0{};

TEST(WireGuardTimers, RetriesThenGivesUp) {
  Timers t;
  t.rekeyTimeout = 2s;  // an override, as AmneziaWG's rekey_timeout sets it
  t.maxHandshakeAttempts = 3;
  PeerTimers p(t, 0s);
  p.HandshakeInitiated(T0, 100ms, false);
  EXPECT_EQ(p.NextDeadline(), T0 + 2100ms);
  EXPECT_TRUE(p.Poll(T0 + 2099ms).empty());
  EXPECT_EQ(p.Poll(T0 + 2100ms), std::vector{A::kSendInitiation});
  p.HandshakeInitiated(T0 + 2100ms, 0ms, true);
  EXPECT_EQ(p.Poll(T0 + 4100ms), std::vector{A::kSendInitiation});
  p.HandshakeInitiated(T0 + 4100ms, 0ms, true);
  EXPECT_EQ(p.Attempts(), 3);
  EXPECT_EQ(p.Poll(T0 + 6100ms), std::vector{A::kGiveUp});
  EXPECT_FALSE(p.NextDeadline());
}

TEST(WireGuardTimers, CompletionEndsRetriesAndArmsZeroing) {
  Timers t;
  PeerTimers p(t, 0s);
  p.HandshakeInitiated(T0, 0ms, false);
  p.HandshakeComplete(T0 + 1s, true);
  EXPECT_TRUE(p.Poll(T0 + 60s).empty());
  EXPECT_EQ(p.NextDeadline(), T0 + 1s + 540s);
  EXPECT_EQ(p.Poll(T0 + 541s), std::vector{A::kZeroKeys});
  EXPECT_TRUE(p.KeypairExpired(T0 + 541s));
}

TEST(WireGuardTimers, KeepaliveAndNewHandshake) {
  Timers t;
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> events;  // (second, what): 1 data received, 2 data sent, 3 keep-alive sent, 4 keep-alive received
    int pollAt;
    std::vector<A> want;
  } cases[] = {
      {"data received, nothing sent: keep-alive after 10 s", {{0, 1}}, 10, {A::kSendKeepalive}},
      {"not before", {{0, 1}}, 9, {}},
      {"anything sent answers it", {{0, 1}, {3, 3}}, 10, {}},
      {"data sent, nothing back: a new handshake after 15 s", {{0, 2}}, 15, {A::kSendInitiation}},
      {"a keep-alive back is an answer", {{0, 2}, {4, 4}}, 15, {}},
      {"the first unanswered send counts", {{0, 2}, {10, 2}}, 15, {A::kSendInitiation}},
  };
  for (const auto& c : cases) {
    PeerTimers p(t, 0s);
    for (auto [at, what] : c.events) {
      const auto now = T0 + std::chrono::seconds(at);
      if (what == 1 || what == 4) p.Received(now, what == 1);
      if (what == 2 || what == 3) p.Sent(now, what == 2);
    }
    EXPECT_EQ(p.Poll(T0 + std::chrono::seconds(c.pollAt)), c.want) << c.name;
  }
}

TEST(WireGuardTimers, PersistentKeepalive) {
  Timers t;
  PeerTimers p(t, 1s);
  p.Sent(T0, false);
  EXPECT_EQ(p.Poll(T0 + 1s), std::vector{A::kSendKeepalive});
  p.Sent(T0 + 1s, false);
  p.Received(T0 + 1500ms, false);
  EXPECT_TRUE(p.Poll(T0 + 2s).empty()) << "re-armed by the receive";
  EXPECT_EQ(p.Poll(T0 + 2500ms), std::vector{A::kSendKeepalive});
  // Data received and the persistent interval due together: one keep-alive.
  PeerTimers q(t, 10s);
  q.Received(T0, true);
  EXPECT_EQ(q.Poll(T0 + 10s), std::vector{A::kSendKeepalive});
}

TEST(WireGuardTimers, KeypairAge) {
  Timers t;
  PeerTimers ours(t, 0s), theirs(t, 0s);
  ours.HandshakeComplete(T0, true);
  theirs.HandshakeComplete(T0, false);
  EXPECT_FALSE(ours.RekeyOnSend(T0 + 119s));
  EXPECT_TRUE(ours.RekeyOnSend(T0 + 120s));
  EXPECT_FALSE(ours.RekeyOnReceive(T0 + 164s));
  EXPECT_TRUE(ours.RekeyOnReceive(T0 + 165s));
  EXPECT_FALSE(theirs.RekeyOnSend(T0 + 170s)) << "the initiator rekeys";
  EXPECT_FALSE(theirs.RekeyOnSend(T0, kRekeyAfterMessages - 1));
  EXPECT_TRUE(theirs.RekeyOnSend(T0, kRekeyAfterMessages)) << "by count, either side";
  EXPECT_FALSE(theirs.RekeyOnReceive(T0 + 170s));
  EXPECT_FALSE(ours.KeypairExpired(T0 + 179s));
  EXPECT_TRUE(ours.KeypairExpired(T0 + 180s));
  PeerTimers none(t, 0s);
  EXPECT_TRUE(none.KeypairExpired(T0));
}

}  // namespace
}  // namespace veltrane::transport::wireguard
