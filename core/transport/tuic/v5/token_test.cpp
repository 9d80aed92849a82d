// The version-5 token is the TLS exporter's output: a python3 fixture
// recomputes it from the exporter secret that GnuTLS writes to its key log
// (label the 16 raw UUID bytes, context the password, 32 bytes).
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/testing/quic_pki.h"
#include "core/transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace veltrane::transport::tuic::v5 {
namespace {

using veltrane::testing::QuicCerts;
using veltrane::testing::RunCo;

// GnuTLS reads the variable once, at its first handshake: set it before
// any test runs.
const std::string kKeyLog = [] {
  std::string p = (std::filesystem::temp_directory_path() / ("tuic-keylog-" + std::to_string(getpid()))).string();
  setenv("SSLKEYLOGFILE", p.c_str(), 1);
  static const std::string* left = new std::string(p);  // still there at exit
  std::atexit([] { std::filesystem::remove(*left); });
  return p;
}();

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(TuicV5Token, IsTheExporterOfTheKeyLogsSecret) {
  if (!veltrane::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::array<uint8_t, 16> uuid = {0x3b, 0x1f, 0x5a, 0x0e, 0x7c, 0x2d, 0x4e, 0x61,
                                        0x9a, 0x8b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};
  const std::string password = "a password of the user";
  const auto offset = std::filesystem::exists(kKeyLog) ? std::filesystem::file_size(kKeyLog) : 0;
  asio::io_context io;
  auto spc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  auto cpc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(spc.ok() && cpc.ok());
  auto l = quic::Listener::Listen(*spc, QuicCerts().Server(), {});
  ASSERT_TRUE(l.ok());
  std::string token;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await quic::Dial(*cpc, (*l)->Addr(), QuicCerts().Client(), {});
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto t = GenToken(**c, uuid, password);
    EXPECT_TRUE(t.ok());
    if (t) token = Hex(*t);
    (*c)->CloseWithError(0, "");
  }());
  (*l)->Close();
  io.run_for(std::chrono::milliseconds(50));
  auto r = veltrane::testing::Run({"python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/tuic/tuic_token.py",
                                   kKeyLog, std::to_string(offset), Hex(uuid), password});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, token + "\n");
  EXPECT_EQ(token.size(), 64u);
}

}  // namespace
}  // namespace veltrane::transport::tuic::v5
