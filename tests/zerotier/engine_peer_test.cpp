// The engine program with a "zerotier" proxy: the record parses, nothing
// is written before the first use, and the shipped library refuses every
// start (the state directory is made 0700 first); the next use tries again,
// and a refused dial is logged once.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace vt = veltrane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ZeroTierEngine, ShippedLibraryRefusesEveryStart) {
  ASSERT_TRUE(vt::HaveProgram("curl"));
  const uint16_t mixed = vt::FreePort();
  vt::TempDir home;
  home.Write("config.yaml", "log-level: debug\nmixed-port: " + std::to_string(mixed) +
                                "\nproxies:\n"
                                "  - {name: zt, type: zerotier, network: 8056c2e21c000001, tcp-fallback-mode: disable,"
                                " mtu: 1400, orbit: [{world: 000000deadbeef00, seed: abcdef0123}]}\n"
                                "rules:\n  - MATCH,zt\n");
  vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path(), "-f", home.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output() << engine.Errors();
  EXPECT_FALSE(fs::exists(fs::path(home.Path()) / "zerotier"));

  const std::string refusal = "ZeroTier client library is not available in this build";
  auto refusals = [&] {
    const std::string logs = engine.Output() + engine.Errors();
    size_t n = 0;
    for (size_t at = logs.find(refusal); at != std::string::npos; at = logs.find(refusal, at + 1)) n++;
    return n;
  };
  // The port may open before the start-up ends: dial until the refusal is
  // logged, then once more.
  for (int i = 0; i < 50 && refusals() == 0; ++i) {
    vt::Run({"curl", "-sS", "--max-time", "5", "-x", "http://127.0.0.1:" + std::to_string(mixed),
             "http://10.147.17.1/"},
            20s);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(refusals(), 1u) << engine.Output() << engine.Errors();
  const size_t before = refusals();
  auto again = vt::Run({"curl", "-fsS", "--max-time", "5", "-x", "http://127.0.0.1:" + std::to_string(mixed),
                        "http://10.147.17.1/"},
                       20s);
  EXPECT_NE(again.status, 0);
  for (int i = 0; i < 50 && refusals() == before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(refusals(), before);

  // The state directory was made before the refusal, for the owner only.
  const fs::path parent = fs::path(home.Path()) / "zerotier";
  ASSERT_TRUE(fs::exists(parent));
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(parent)) {
    dirs++;
    EXPECT_TRUE(e.path().filename().string().starts_with("8056c2e21c000001-"));
    EXPECT_EQ(e.path().filename().string().size(), 16u + 1 + 12);
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(dirs, 1u);

  // A dial the dead node refuses is tried several times and logged once,
  // with the attempts made.
  vt::Run({"curl", "-sS", "--max-time", "8", "-x", "http://127.0.0.1:" + std::to_string(mixed),
           "http://10.147.17.9/"},
          20s);
  const std::string mark = "--> 10.147.17.9:80 error: ";
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(engine.Output() + engine.Errors());
    for (std::string l; std::getline(in, l);)
      if (l.find("[TCP] dial zt ") != std::string::npos && l.find(mark) != std::string::npos) out.push_back(l);
    return out;
  };
  for (int i = 0; i < 100 && lines().empty(); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);  // a second line, if any, would come meanwhile
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u) << engine.Output();
  EXPECT_NE(got[0].find(refusal), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(" attempts)"), std::string::npos) << got[0];
}

}  // namespace
