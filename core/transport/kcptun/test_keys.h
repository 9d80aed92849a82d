// For the tests of the records that read kcptun settings: every key with a
// value unlike its default and unlike every other key's, so a key read into
// the wrong field, or not read, shows.
#pragma once

#include "core/transport/kcptun/settings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace veltrane::transport::kcptun::testing {

// The members of a flow mapping, without the braces.
inline constexpr std::string_view kEveryKey =
    "key: k1, crypt: tea, mode: fast3, conn: 2, autoexpire: 3, scavengettl: 4, mtu: 1300, ratelimit: 5,"
    " sndwnd: 6, rcvwnd: 7, datashard: 8, parityshard: 9, dscp: 10, nocomp: true, acknodelay: true,"
    " nodelay: 11, interval: 12, resend: 13, nc: 14, sockbuf: 15, smuxver: 16, smuxbuf: 17, framesize: 18,"
    " streambuf: 19, keepalive: 20";

// The same as the record's text writes it, in the fields' order.
inline constexpr std::string_view kEveryKeyJSON =
    R"("key":"k1","crypt":"tea","mode":"fast3","conn":2,"autoexpire":3,"scavengettl":4,"mtu":1300,)"
    R"("ratelimit":5,"sndwnd":6,"rcvwnd":7,"datashard":8,"parityshard":9,"dscp":10,"nocomp":true,)"
    R"("acknodelay":true,"nodelay":11,"interval":12,"resend":13,"nc":14,"sockbuf":15,"smuxver":16,)"
    R"("smuxbuf":17,"framesize":18,"streambuf":19,"keepalive":20)";

inline void ExpectEveryKey(const Settings& s) {
  EXPECT_EQ(s.Key, "k1");
  EXPECT_EQ(s.Crypt, "tea");
  EXPECT_EQ(s.Mode, "fast3");
  EXPECT_EQ(s.Conn, 2);
  EXPECT_EQ(s.AutoExpire, 3);
  EXPECT_EQ(s.ScavengeTTL, 4);
  EXPECT_EQ(s.MTU, 1300);
  EXPECT_EQ(s.RateLimit, 5);
  EXPECT_EQ(s.SndWnd, 6);
  EXPECT_EQ(s.RcvWnd, 7);
  EXPECT_EQ(s.DataShard, 8);
  EXPECT_EQ(s.ParityShard, 9);
  EXPECT_EQ(s.DSCP, 10);
  EXPECT_TRUE(s.NoComp);
  EXPECT_TRUE(s.AckNodelay);
  EXPECT_EQ(s.NoDelay, 11);
  EXPECT_EQ(s.Interval, 12);
  EXPECT_EQ(s.Resend, 13);
  EXPECT_EQ(s.NoCongestion, 14);
  EXPECT_EQ(s.SockBuf, 15);
  EXPECT_EQ(s.SmuxVer, 16);
  EXPECT_EQ(s.SmuxBuf, 17);
  EXPECT_EQ(s.FrameSize, 18);
  EXPECT_EQ(s.StreamBuf, 19);
  EXPECT_EQ(s.KeepAlive, 20);
}

}  // namespace veltrane::transport::kcptun::testing
