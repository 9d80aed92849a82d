// Every controller through the simulated path, in the interface's order.
#include "tests/congestion/simulator.h"

#include "core/transport/tuic/congestion/bbr_sender.h"
#include "core/transport/tuic/congestion/cubic_sender.h"
#include "core/transport/tuic/congestion_v2/bbr_sender.h"
#include "core/transport/tuic/congestion_v2/brutal_sender.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace veltrane::testing::congestion {
namespace {

namespace v1 = transport::tuic::congestion;
namespace v2 = transport::tuic::congestion_v2;

struct Controller {
  std::string name;
  std::function<std::unique_ptr<quic::CongestionControl>(ByteCount datagram)> make;
  ByteCount max_window_packets;  // the controller's ceiling in datagrams
};

const std::vector<Controller>& Controllers() {
  static const std::vector<Controller> all = {
      {"cubic", [](ByteCount d) { return std::make_unique<v1::CubicSender>(false, d, 32 * 1280); }, 20000},
      {"new_reno", [](ByteCount d) { return std::make_unique<v1::CubicSender>(true, d, 32 * 1280); }, 20000},
      {"bbr_v1", [](ByteCount d) { return std::make_unique<v1::BbrSender>(d, 32 * 1280, 12800000); }, 10000},
      {"bbr", [](ByteCount d) { return std::make_unique<v2::BbrSender>(d, 32 * d, 20000 * d, "standard"); }, 20000},
      {"bbr_aggressive",
       [](ByteCount d) { return std::make_unique<v2::BbrSender>(d, 32 * d, 20000 * d, "aggressive"); }, 20000},
      {"bbr_conservative",
       [](ByteCount d) { return std::make_unique<v2::BbrSender>(d, 32 * d, 20000 * d, "conservative"); }, 20000},
      {"brutal", [](ByteCount) { return std::make_unique<v2::BrutalSender>(1'600'000); }, 0},
  };
  return all;
}

std::map<std::string, double> g_goodput;  // name@loss -> bytes/s

TEST(Simulator, EveryControllerMovesDataAtEveryLossRate) {
  for (double loss : {0.0, 0.01, 0.10}) {
    for (const auto& c : Controllers()) {
      PathConfig cfg;
      cfg.loss = loss;
      auto cc = c.make(cfg.datagram);
      Simulator sim(*cc, cfg);
      SimResult r = sim.Run();
      double g = r.Goodput(cfg.duration);
      g_goodput[c.name + "@" + std::to_string(loss)] = g;
      std::printf("%-18s loss %4.2f: goodput %9.0f B/s, lost %6llu, timeouts %5llu, window %lld..%lld\n",
                  c.name.c_str(), loss, g, static_cast<unsigned long long>(r.packets_lost),
                  static_cast<unsigned long long>(r.loss_timeouts), static_cast<long long>(r.min_window),
                  static_cast<long long>(r.max_window));
      EXPECT_GT(r.delivered, 0) << c.name << " " << loss;
      EXPECT_GT(g, (loss > 0.05 ? 0.02 : 0.1) * static_cast<double>(cfg.rate)) << c.name << " " << loss;
      EXPECT_GE(r.min_window, cfg.datagram) << c.name;
      if (c.max_window_packets) { EXPECT_LE(r.max_window, c.max_window_packets * cfg.datagram) << c.name; }
      if (loss == 0) { EXPECT_GT(g, 0.6 * static_cast<double>(cfg.rate)) << c.name; }
    }
  }
  // Loss-based growth suffers from random loss, the model-based ones do not.
  for (const char* loss : {"@0.010000", "@0.100000"}) {
    for (const char* bbr : {"bbr", "bbr_v1"}) {
      EXPECT_GT(g_goodput[std::string(bbr) + loss], 2 * g_goodput[std::string("cubic") + loss]) << bbr << loss;
    }
  }
  // Brutal holds its rate through loss: 1.6 MB/s under a 2 MB/s bottleneck.
  for (const char* k : {"brutal@0.000000", "brutal@0.010000", "brutal@0.100000"}) EXPECT_GT(g_goodput[k], 0.9 * 1.6e6) << k;
}

TEST(Simulator, EcnMarksReduceTheLossBasedWindow) {
  PathConfig plain;
  plain.queue_limit = 400'000;
  PathConfig marking = plain;
  marking.ecn_mark_above = 30'000;
  v1::CubicSender a(false, 1200, 32 * 1280), b(false, 1200, 32 * 1280);
  SimResult ra = Simulator(a, plain).Run();
  SimResult rb = Simulator(b, marking).Run();
  EXPECT_GT(rb.ce_frames, 0u);
  EXPECT_LT(rb.max_in_flight, ra.max_in_flight);
  EXPECT_LT(rb.packets_lost, ra.packets_lost + 1);
}

TEST(Simulator, DatagramGrowthMidConnection) {
  for (const auto& c : Controllers()) {
    PathConfig cfg;
    cfg.grow_datagram_to = 1400;
    cfg.loss = 0.01;
    auto cc = c.make(cfg.datagram);
    SimResult r = Simulator(*cc, cfg).Run();
    EXPECT_GT(r.Goodput(cfg.duration), 0.05 * static_cast<double>(cfg.rate)) << c.name;
    if (c.max_window_packets) { EXPECT_LE(r.max_window, c.max_window_packets * 1400) << c.name; }
  }
}

}  // namespace
}  // namespace veltrane::testing::congestion
