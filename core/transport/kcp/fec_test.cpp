#include "core/transport/kcp/fec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace veltrane::transport::kcp {
namespace {

// Parity over unit shards reads out the matrix rows; these are the rows of
// the parity kcptun sends for 10/3 (checked against its datagrams).
TEST(KcpFec, ParityRowsOfTenThree) {
  ReedSolomon rs(10, 3);
  std::vector<std::vector<uint8_t>> s(13, std::vector<uint8_t>(10, 0));
  for (int i = 0; i < 10; i++) s[size_t(i)][size_t(i)] = 1;
  std::vector<uint8_t*> p;
  for (auto& v : s) p.push_back(v.data());
  rs.Encode(p, 10);
  EXPECT_EQ(s[10], (std::vector<uint8_t>{129, 150, 175, 184, 210, 196, 254, 232, 3, 2}));
  EXPECT_EQ(s[11], (std::vector<uint8_t>{150, 129, 184, 175, 196, 210, 232, 254, 2, 3}));
  EXPECT_EQ(s[12], (std::vector<uint8_t>{191, 214, 98, 10, 6, 111, 223, 183, 5, 4}));
}

// Groups through encoder and decoder with up to `parity` losses each: every
// payload comes out once, in any order.
TEST(KcpFec, RecoversLostDataPackets) {
  struct Case {
    int data, parity;
    size_t offset;
  };
  for (auto tc : {Case{10, 3, 20}, Case{10, 3, 0}, Case{3, 2, 20}, Case{1, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << tc.data << "/" << tc.parity);
    FecEncoder enc(tc.data, tc.parity, tc.offset);
    FecDecoder dec(tc.data, tc.parity);
    std::mt19937 rng(7);
    // strings: g++ 12 warns wrongly on ordered vectors of bytes
    std::multiset<std::string> sent, got;
    const int groups = 20;
    for (int g = 0; g < groups; g++) {
      std::vector<std::vector<uint8_t>> packets, parity;
      for (int i = 0; i < tc.data; i++) {
        std::vector<uint8_t> body(1 + rng() % 300);
        for (auto& b : body) b = uint8_t(rng());
        sent.insert(std::string(body.begin(), body.end()));
        std::vector<uint8_t> p(tc.offset + kFecHeaderSizePlus2);
        p.insert(p.end(), body.begin(), body.end());
        enc.Encode(p, parity);
        packets.push_back(std::move(p));
      }
      ASSERT_EQ(parity.size(), size_t(tc.parity));
      for (auto& q : parity) packets.push_back(std::move(q));
      // Lose `parity` packets of the group, data ones first when we can.
      std::vector<size_t> idx(packets.size());
      for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
      std::shuffle(idx.begin(), idx.end(), rng);
      std::vector<bool> lost(packets.size(), false);
      for (int k = 0; k < tc.parity; k++) lost[idx[size_t(k)]] = true;
      for (size_t i = 0; i < packets.size(); i++) {
        if (lost[i]) continue;
        auto err = dec.Decode(std::span<const uint8_t>(packets[i]).subspan(tc.offset),
                              [&](std::span<const uint8_t> b) { got.insert(std::string(b.begin(), b.end())); });
        ASSERT_FALSE(err) << err.Message();
      }
    }
    EXPECT_EQ(got, sent);
  }
}

TEST(KcpFec, RefusesBadHeaders) {
  FecDecoder dec(10, 3);
  auto none = [](std::span<const uint8_t>) {};
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 2, 3},                          // cut header
      {0, 0, 0, 0, 0xf3, 0, 2, 0},        // unknown kind
      {0, 0, 0, 0, 0xf1, 0, 9, 0, 1, 2},  // size past the packet
      {0, 0, 0, 0, 0xf1, 0, 1, 0},        // size below its own field
  };
  for (const auto& b : bad) EXPECT_TRUE(dec.Decode(b, none));
  EXPECT_TRUE(ShardPayload(std::vector<uint8_t>{5, 0, 1}).empty());
}

}  // namespace
}  // namespace veltrane::transport::kcp
