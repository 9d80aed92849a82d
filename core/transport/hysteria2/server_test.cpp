#include "core/transport/hysteria2/server.h"

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria2 {
namespace {

// The server's sending and its Hysteria-CC-RX answer by its settings and
// the rate the client declares.
TEST(Hysteria2ServerTest, CongestionChoice) {
  struct Case {
    uint64_t up, down;
    bool ignore;
    uint64_t clientRX;
    bool refuse;
    uint64_t brutal;  // 0: BBR
    std::string rx;
  };
  const Case cases[] = {
      {0, 0, false, 0, false, 0, "0"},                        // no rate: BBR
      {0, 0, false, 5'000'000, false, 5'000'000, "0"},        // the client's rate
      {2'000'000, 0, false, 5'000'000, false, 2'000'000, "0"},  // capped at up
      {9'000'000, 7'000, false, 5'000'000, false, 5'000'000, "7000"},
      {0, 0, true, 5'000'000, false, 0, "auto"},              // ignored, no down: always BBR
      {0, 7'000, true, 0, true, 0, "7000"},                   // BBR disabled by server
      {1'000'000, 7'000, true, 5'000'000, false, 1'000'000, "7000"},
  };
  for (const auto& c : cases) {
    ServerConfig cfg;
    cfg.sendBPS = c.up;
    cfg.receiveBPS = c.down;
    cfg.ignoreClientBandwidth = c.ignore;
    auto got = ChooseCongestion(cfg, c.clientRX);
    SCOPED_TRACE(std::to_string(c.up) + " " + std::to_string(c.down) + " " + std::to_string(c.ignore) + " " +
                 std::to_string(c.clientRX));
    EXPECT_EQ(got.refuse, c.refuse);
    EXPECT_EQ(got.brutalBPS, c.brutal);
    EXPECT_EQ(got.rxAnswer, c.rx);
  }
}

}  // namespace
}  // namespace veltrane::transport::hysteria2
