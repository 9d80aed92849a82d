// Noise at the QUIC listeners' ports. A plain TUIC or Hysteria 2 port
// answers a random datagram of 1200 bytes or more exactly as RFC 9000 lets
// a stranger's datagram draw (noise.py sorts the answers: a version
// negotiation to a long header of an unknown version, a stateless reset to
// a short header) and nothing smaller. ShadowQUIC, and Hysteria 2 under
// Salamander or Gecko, answer nothing at all, even to noise that
// de-obfuscates.
#include "core/listener/shadowquic/shadowquic.h"
#include "core/listener/sing_hysteria2/hysteria2.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/listener/tuic/tuic.h"
#include "core/transport/hysteria2/obfs.h"

#include "core/common/quic/quic.h"
#include "core/common/utils/random.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/testing/quic_pki.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace hy = transport::hysteria2;

constexpr const char* kSalamander = "cry me a river";
constexpr const char* kGecko = "the gecko's password";

// What noise.py saw for count random datagrams of size bytes.
struct Answers {
  int count = -1, largest = 0, notSmaller = 0;
  int vn = 0, resets = 0, other = 0;            // the answers, sorted
  int longs = 0, shorts = 0, unanswerable = 0;  // the datagrams sent
};

Answers Noise(uint16_t port, int count, size_t size) {
  auto r =
      testing::Run({PYTHON3, NOISE_PY, "127.0.0.1", std::to_string(port), std::to_string(count), std::to_string(size)});
  EXPECT_EQ(r.status, 0) << r.err;
  Answers a;
  std::istringstream(r.out) >> a.count >> a.largest >> a.notSmaller >> a.vn >> a.resets >> a.other >> a.longs >>
      a.shorts >> a.unanswerable;
  return a;
}

// The listeners, each as a configuration would start it.
class QuicNoise : public ::testing::Test, protected listener::testutil::TestWorkers {
 protected:
  static listener::MultiAddrListenerPtr Started(Result<listener::MultiAddrListenerPtr> l) {
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : nullptr;
  }
  static uint16_t PortOf(const listener::MultiAddrListenerPtr& l) { return l ? l->AddrList().front().Port() : 0; }
  listener::MultiAddrListenerPtr Hysteria2(const std::string& obfs, const std::string& password) {
    listener::config::Hysteria2Server c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", "pw"}};
    c.Obfs = obfs;
    c.ObfsPassword = password;
    return Started(listener::sing_hysteria2::New(Exs(), nullptr, c, tunnel_));
  }
  void SetUp() override {
    listener::config::TuicServer t;
    t.Enable = true;
    t.Listen = "127.0.0.1:0";
    t.Users = {{"a3482e88-686a-4a58-8126-99c9df64b7bf", "pw"}};
    tuic_ = Started(listener::tuic::New(Exs(), nullptr, t, tunnel_));

    listener::config::ShadowQuicServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"bob", "pw"}};
    s.JLSUpstream.Addr = "127.0.0.1:9";  // only refused handshakes go there
    s.JLSUpstream.SNI = "localhost";
    shadowquic_ = Started(listener::shadowquic::New(Exs(), nullptr, s, tunnel_));

    hy2_ = Hysteria2("", "");
    salamander_ = Hysteria2("salamander", kSalamander);
    gecko_ = Hysteria2("gecko", kGecko);
  }
  void TearDown() override {
    for (const auto& l : {tuic_, shadowquic_, hy2_, salamander_, gecko_})
      if (l) l->Close();
  }

  std::shared_ptr<listener::testutil::DirectTunnel> tunnel_ = std::make_shared<listener::testutil::DirectTunnel>();
  listener::MultiAddrListenerPtr tuic_, shadowquic_, hy2_, salamander_, gecko_;
};

// Random bytes straight at each port, as a scanner sends them.
TEST_F(QuicNoise, RandomDatagramsDrawOnlyWhatTheRulesAllow) {
  struct Case {
    const char* name;
    uint16_t port;
    bool answers;  // the rules' answers to datagrams of 1200 bytes or more
  };
  const std::vector<Case> cases = {
      {"TUIC", PortOf(tuic_), true},
      {"ShadowQUIC", PortOf(shadowquic_), false},
      {"Hysteria 2", PortOf(hy2_), true},
      {"Hysteria 2 with Salamander", PortOf(salamander_), false},
      {"Hysteria 2 with Gecko", PortOf(gecko_), false},
  };
  for (const auto& c : cases) {
    for (size_t size : {100, 1199, 1200, 1400}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      auto a = Noise(c.port, 10, size);
      std::printf("%s, 10 datagrams of %zu bytes (%d long, %d short): %d answers (%d VN, %d resets, largest %d)\n",
                  c.name, size, a.longs, a.shorts, a.count, a.vn, a.resets, a.largest);
      ASSERT_EQ(a.longs + a.shorts + a.unanswerable, 10);
      if (c.answers && size >= 1200) {
        EXPECT_EQ(a.vn, a.longs);
        EXPECT_EQ(a.resets, a.shorts);
        EXPECT_EQ(a.count, a.longs + a.shorts);
      } else {
        EXPECT_EQ(a.count, 0);
      }
      EXPECT_EQ(a.other, 0);
      EXPECT_EQ(a.notSmaller, 0);
    }
  }
}

// Random QUIC-level datagrams, each drawn again while it is a version
// negotiation or names version 1 or 2.
std::vector<uint8_t> QuicNoiseBytes(size_t size) {
  std::vector<uint8_t> p(size);
  for (;;) {
    utils::RandomBytes(p);
    const uint32_t v = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
    if (!(p[0] & 0x80) || (v != 0 && v != quic::kVersion1 && v != quic::kVersion2)) return p;
  }
}

Result<net::PacketConnPtr> Obfuscated(net::PacketConnPtr raw, const std::string& obfs) {
  if (obfs == "gecko") return hy::NewGeckoPacketConn(raw, {kGecko});
  return hy::NewSalamanderPacketConn(raw, kSalamander);
}

// Noise obfuscated with the port's own password reaches the QUIC layer as a
// stranger's datagrams: the obfuscated ports still send nothing back. The
// same noise at a QUIC listener that answers strangers, behind the same
// obfuscation, shows it is noise the rules would answer.
TEST_F(QuicNoise, NoiseThatDeobfuscatesDrawsNothing) {
  asio::io_context io;
  auto udp = [&io]() -> std::shared_ptr<net::UdpConn> {
    auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    EXPECT_TRUE(r.ok());
    return *r;
  };
  std::vector<quic::ListenerPtr> answering;
  auto answeringPort = [&](const std::string& obfs) -> uint16_t {
    auto under = Obfuscated(udp(), obfs);
    auto l = quic::Listener::Listen(*under, testing::QuicCerts().Server(), {});
    EXPECT_TRUE(l) << l.error().Message();
    answering.push_back(*l);
    return (*l)->Addr().Port();
  };
  struct Case {
    const char* name;
    uint16_t port;
    std::string obfs;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"Hysteria 2 with Salamander", PortOf(salamander_), "salamander", false},
      {"Hysteria 2 with Gecko", PortOf(gecko_), "gecko", false},
      {"QUIC that answers, with Salamander", answeringPort("salamander"), "salamander", true},
      {"QUIC that answers, with Gecko", answeringPort("gecko"), "gecko", true},
  };
  for (const auto& c : cases) {
    for (size_t size : {100, 1199, 1200, 1400}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      auto raw = udp();
      auto obfuscated = Obfuscated(raw, c.obfs);
      ASSERT_TRUE(obfuscated);
      const net::Address to = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), c.port});
      // Every datagram back is counted as it arrives, before any decoding.
      int back = testing::RunCo(io, [&]() -> asio::awaitable<int> {
        for (int i = 0; i < 10; i++) co_await (*obfuscated)->WriteTo(QuicNoiseBytes(size), to);
        std::vector<uint8_t> b(65536);
        int n = 0;
        for (;;) {
          raw->SetReadDeadline(net::Clock::now() + 500ms);
          auto r = co_await raw->ReadFrom(b);
          if (r.ec) break;
          n++;
        }
        co_return n;
      }());
      raw->Close();
      EXPECT_EQ(back, c.answers && size >= 1200 ? 10 : 0);
    }
  }
  for (auto& l : answering) l->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane
