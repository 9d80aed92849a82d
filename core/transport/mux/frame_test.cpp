#include "core/transport/mux/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::transport::mux {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(SmuxFrame, HeaderIsLittleEndianAndRoundTrips) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload{'h', 'i'};
  smux::AppendFrame(out, 2, smux::CmdPSH, 0x01020304, payload);
  EXPECT_EQ(out, Bytes({2, 2, 2, 0, 4, 3, 2, 1, 'h', 'i'}));
  smux::Frame f;
  auto n = smux::ParseFrame(out, f);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(f.header.sid, 0x01020304u);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "hi");
  // Every prefix is incomplete, never an error.
  for (size_t i = 0; i < out.size(); ++i) {
    auto p = smux::ParseFrame(std::span(out).first(i), f);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, 0u) << i;
  }
}

TEST(SmuxFrame, UpdateCarriesConsumedAndWindow) {
  std::vector<uint8_t> out;
  smux::AppendUpdate(out, 3, {0x10, 0x40000});
  EXPECT_EQ(out, Bytes({2, 4, 8, 0, 3, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 4, 0}));
  smux::Frame f;
  ASSERT_TRUE(smux::ParseFrame(out, f).ok());
  auto u = smux::ParseUpdate(f.payload);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->consumed, 0x10u);
  EXPECT_EQ(u->window, 0x40000u);
}

TEST(SmuxFrame, RefusesBadHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* text;
  } cases[] = {
      {"version 0", Bytes({0, 2, 0, 0, 1, 0, 0, 0}), "smux: invalid version 0"},
      {"version 3", Bytes({3, 2, 0, 0, 1, 0, 0, 0}), "smux: invalid version 3"},
      {"unknown command", Bytes({1, 5, 0, 0, 1, 0, 0, 0}), "smux: invalid command 5"},
      {"update in version 1", Bytes({1, 4, 8, 0, 1, 0, 0, 0}), "smux: window update in a version 1 session"},
      {"short update", Bytes({2, 4, 4, 0, 1, 0, 0, 0}), "smux: window update of 4 bytes"},
      {"SYN with payload", Bytes({1, 0, 1, 0, 1, 0, 0, 0}), "smux: command 0 with a payload of 1 bytes"},
      {"oversized data", Bytes({1, 2, 0x01, 0x80, 1, 0, 0, 0}), "smux: frame of 32769 bytes is too large"},
  };
  for (const auto& c : cases) {
    smux::Frame f;
    auto r = smux::ParseFrame(c.header, f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
  // The largest frame is accepted.
  smux::Frame f;
  EXPECT_TRUE(smux::ParseFrame(Bytes({1, 2, 0x00, 0x80, 1, 0, 0, 0}), f).ok());
}

TEST(YamuxFrame, HeaderIsBigEndianAndRoundTrips) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload{'x'};
  yamux::AppendData(out, yamux::FlagSYN | yamux::FlagFIN, 5, payload);
  yamux::AppendControl(out, yamux::TypePing, yamux::FlagACK, 0, 0xdeadbeef);
  EXPECT_EQ(out, Bytes({0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 1, 'x',  //
                        0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}));
  yamux::Frame f;
  auto n = yamux::ParseFrame(out, f);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(f.header.flags, yamux::FlagSYN | yamux::FlagFIN);
  EXPECT_EQ(f.payload.size(), 1u);
  // A ping's length is its value, not a payload to wait for.
  n = yamux::ParseFrame(std::span(out).subspan(13), f);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 12u);
  EXPECT_EQ(f.header.length, 0xdeadbeefu);
  EXPECT_TRUE(f.payload.empty());
}

TEST(YamuxFrame, RefusesBadHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* text;
  } cases[] = {
      {"version 1", Bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid version 1"},
      {"unknown type", Bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid frame type 4"},
      {"unknown flag", Bytes({0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid flags 0x10"},
      {"data on stream 0", Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "yamux: frame type 0 on stream 0"},
      {"ping on a stream", Bytes({0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}), "yamux: frame type 2 on stream 3"},
      {"data beyond the window", Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 1}),
       "yamux: data frame of 262145 bytes exceeds the window"},
  };
  for (const auto& c : cases) {
    yamux::Frame f;
    auto r = yamux::ParseFrame(c.header, f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::transport::mux
