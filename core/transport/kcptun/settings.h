// The kcptun settings as an entry writes them, apart from the transport so
// that the records holding them need not pull it in; zero values are the
// transport's defaults.
#pragma once

#include <string>

// The keys an entry reads them under, in the fields' order: the client
// plugin's options and the server's inbound entry expand it with their own
// tag names.
#define VELTRANE_KCPTUN_KEYS(X)   \
  X(Key, "key")                   \
  X(Crypt, "crypt")               \
  X(Mode, "mode")                 \
  X(Conn, "conn")                 \
  X(AutoExpire, "autoexpire")     \
  X(ScavengeTTL, "scavengettl")   \
  X(MTU, "mtu")                   \
  X(RateLimit, "ratelimit")       \
  X(SndWnd, "sndwnd")             \
  X(RcvWnd, "rcvwnd")             \
  X(DataShard, "datashard")       \
  X(ParityShard, "parityshard")   \
  X(DSCP, "dscp")                 \
  X(NoComp, "nocomp")             \
  X(AckNodelay, "acknodelay")     \
  X(NoDelay, "nodelay")           \
  X(Interval, "interval")         \
  X(Resend, "resend")             \
  X(NoCongestion, "nc")           \
  X(SockBuf, "sockbuf")           \
  X(SmuxVer, "smuxver")           \
  X(SmuxBuf, "smuxbuf")           \
  X(FrameSize, "framesize")       \
  X(StreamBuf, "streambuf")       \
  X(KeepAlive, "keepalive")

namespace veltrane::transport::kcptun {

struct Settings {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
};

}  // namespace veltrane::transport::kcptun
