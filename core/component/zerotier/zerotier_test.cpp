#include "core/component/zerotier/zerotier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace veltrane::zerotier {
namespace {

namespace fs = std::filesystem;

TEST(ZeroTierParse, NetworkIDsAndNodeAddresses) {
  struct Case {
    std::string_view text;
    bool networkOK, nodeOK;
  } cases[] = {
      {"8056c2e21c000001", true, false}, {"ff0000000000abcd", true, false}, {"0000000000000000", false, false},
      {"8056c2e21c00001", false, false}, {"8056c2e21c0000011", false, false}, {"8056c2e21c00000g", false, false},
      {"+056c2e21c000001", false, false}, {"deadbeef01", false, true},        {"DEADBEEF01", false, true},
      {"deadbeef0", false, false},       {" deadbeef01", false, false},       {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ParseNetworkID(c.text)), c.networkOK) << c.text;
    EXPECT_EQ(bool(ParseNodeAddress(c.text)), c.nodeOK) << c.text;
  }
  EXPECT_EQ(*ParseNetworkID("8056c2e21c000001"), 0x8056c2e21c000001ULL);
  EXPECT_TRUE(IsAdHocNetwork(*ParseNetworkID("ff0000000000abcd")));
  EXPECT_FALSE(IsAdHocNetwork(*ParseNetworkID("8056c2e21c000001")));
  EXPECT_EQ(FormatNodeAddress(*ParseNodeAddress("DEADBEEF01")), "deadbeef01");
  EXPECT_EQ(FormatNodeAddress(0x12), "0000000012");
}

TEST(ZeroTierParse, OrbitsAndFallbackModes) {
  auto o = ParseOrbit("000000deadbeef00", "abcdef0123");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->World, 0xdeadbeef00ULL);
  EXPECT_EQ(o->Seed, 0xabcdef0123ULL);
  EXPECT_FALSE(ParseOrbit("0000000000000000", "abcdef0123"));
  EXPECT_FALSE(ParseOrbit("000000deadbeef00", "0000000000"));
  EXPECT_FALSE(ParseOrbit("000000deadbeef00", "abcdef012"));

  for (auto [text, want] : {std::pair{"", "auto"}, {"auto", "auto"}, {"force", "force"}, {"disable", "disable"}})
    EXPECT_EQ(FallbackModeName(*ParseFallbackMode(text)), want) << text;
  auto bad = ParseFallbackMode("Force");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid ZeroTier TCP fallback mode \"Force\"; expected auto, force, or disable");
}

TEST(ZeroTierParse, WireTransportSettings) {
  struct Case {
    int primary, secondary;
    std::string relay;
    std::string err;  // empty: accepted
  } cases[] = {
      {0, 0, "192.0.2.1:443", ""},
      {65535, -1, "relay.example:443", ""},
      {9993, 0, "[2001:db8::1]:443", ""},
      {-1, 0, "192.0.2.1:443", "ZeroTier primary port must be between 0 and 65535, got -1"},
      {65536, 0, "192.0.2.1:443", "ZeroTier primary port must be between 0 and 65535, got 65536"},
      {0, -2, "192.0.2.1:443", "ZeroTier secondary port must be between -1 and 65535, got -2"},
      {9993, 9993, "192.0.2.1:443", "ZeroTier secondary port 9993 equals the primary port"},
      {0, 0, "192.0.2.1", "invalid ZeroTier TCP fallback relay \"192.0.2.1\": want host:port"},
      {0, 0, "192.0.2.1:0", "invalid ZeroTier TCP fallback relay \"192.0.2.1:0\": want host:port"},
      {0, 0, ":443", "invalid ZeroTier TCP fallback relay \":443\": want host:port"},
  };
  for (const auto& c : cases) {
    WireTransportConfig w;
    w.PrimaryPort = c.primary;
    w.SecondaryPort = c.secondary;
    w.Relay = c.relay;
    Error e = CheckWireTransportConfig(w);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.primary << " " << c.secondary << " " << c.relay;
  }
}

class ZeroTierStateFS : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zt-state-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "node";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dir_;
};

TEST_F(ZeroTierStateFS, ObjectsStayInsideTheDirectory) {
  StateFS s(dir_.string(), "zt");
  ASSERT_FALSE(s.WriteFile("networks.d/8056c2e21c000001.conf", "cfg", 0600));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "networks.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "networks.d/8056c2e21c000001.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*s.Open("networks.d/8056c2e21c000001.conf"), "cfg");
  ASSERT_FALSE(s.WriteFile("networks.d/8056c2e21c000001.conf", "c", 0600));
  EXPECT_EQ(*s.Open("networks.d/8056c2e21c000001.conf"), "c");
  EXPECT_FALSE(s.Remove("networks.d/8056c2e21c000001.conf"));
  auto gone = s.Open("networks.d/8056c2e21c000001.conf");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));

  // Names that would land elsewhere fail for every operation; nothing is
  // written outside the directory.
  for (std::string_view bad : std::initializer_list<std::string_view>{"/etc/zt", "../escape", "a/../../escape", "./x", "a/./b", "a//b", "a/", "", "..",
                               "a\\..\\b", std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(s.WriteFile(bad, "x", 0600)) << bad;
    EXPECT_FALSE(s.Open(bad)) << bad;
    EXPECT_TRUE(s.Remove(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists("/etc/zt"));
}

TEST_F(ZeroTierStateFS, ShippedLibraryRefuses) {
  auto lib = ShippedLibrary();
  WireTransportConfig w;
  w.Relay = "192.0.2.1:443";
  EXPECT_FALSE(lib->CheckWireTransport(w));
  auto t = lib->NewWireTransport(w);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "ZeroTier client library is not available in this build");
  EXPECT_TRUE(t.error().Is(ErrLibraryUnavailable));
  EXPECT_FALSE(lib->ParseIdentity("anything"));
}

}  // namespace
}  // namespace veltrane::zerotier
