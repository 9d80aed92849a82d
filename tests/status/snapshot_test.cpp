#include "app/logging/log.h"
#include "app/process/child.h"
#include "app/subscription/snapshot_cache.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrix::subscription {
namespace {

constexpr std::string_view kUnauthentic =
    "snapshot_cache: cache failed authentication (tampered / corrupt / other machine); ignored";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Runs the python3-cryptography fixture; its standard output, or none when it fails.
std::optional<std::string> Fixture(std::vector<std::string> args) {
  asio::io_context io;
  process::Command cmd;
  cmd.argv = {"/usr/bin/python3", STATUS_SNAPSHOT_FIXTURE};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  std::optional<std::string> result;
  auto run = [](process::Command c, std::optional<std::string>* out) -> asio::awaitable<void> {
    auto op = process::RunOutput(std::move(c), std::chrono::seconds(30));
    auto r = co_await std::move(op);
    if (r && r->status.Success()) *out = r->out;
  };
  asio::co_spawn(io, run(std::move(cmd), &result), asio::detached);
  io.run();
  return result;
}

KeyIdentity Names(std::string host, std::string user) {
  KeyIdentity id;
  id.host = [host]() -> Expected<std::string, std::string> { return host; };
  id.user = [user]() -> Expected<std::string, std::string> { return user; };
  return id;
}

std::string Hex(const SnapshotKey& k) {
  std::string out;
  char b[3];
  for (auto c : k) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

class SnapshotCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamrix-snapshot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    bin = dir + "/availability.bin";
    logs = std::make_shared<log::MemorySink>();
    log::SetSink(logs);
    data.plan = PlanItem{4, "Plan \"x\"", {1, 2}};
    data.is_available = true;
    data.u = 12;
  }
  void TearDown() override {
    log::SetSink(nullptr);
    std::filesystem::remove_all(dir);
  }
  size_t Warned(std::string_view m) { return logs->WithMessage(m).size(); }

  std::string dir, bin;
  std::shared_ptr<log::MemorySink> logs;
  SubscribeData data;
};

TEST_F(SnapshotCache, KeyIsFrozen) {
  auto fixture = Fixture({"key", "host", "user"});
  ASSERT_TRUE(fixture);
  auto k = DeriveSnapshotCacheKey(Names("host", "user"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(Hex(*k) + "\n", *fixture);
  EXPECT_EQ(Hex(*k), "c698676bc3c3547fbe8d81cfd7ff466ddfc67abc91f104da27c5865e1182e9bf");
  auto trimmed = DeriveSnapshotCacheKey(Names(" host\t", "\xE3\x80\x80user "));
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(*trimmed, *k);
  auto empty = DeriveSnapshotCacheKey(Names("  ", "user"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Display(), "session store: device name empty; cannot derive a stable key");
  EXPECT_TRUE(DeriveSnapshotCacheKey(Names("h", "")).ok()) << "an empty user name is no error";
}

TEST_F(SnapshotCache, BothDirectionsWithTheFixture) {
  SealSnapshotCache(dir, data, 1'700'000'000'000);
  struct stat st{};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto plain = Fixture({"open", bin, "-", "-"});
  ASSERT_TRUE(plain) << "the fixture refused the application's file";
  EXPECT_EQ(*plain, SerializeCachedSnapshot(1'700'000'000'000, data));
  EXPECT_EQ(logs->Records().size(), 0u) << "a good seal logs nothing";

  ASSERT_TRUE(Fixture({"seal", bin, "-", "-", SerializeCachedSnapshot(-5, data)}));
  auto back = LoadSnapshotCache(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->checked_at_ms, -5);
  EXPECT_EQ(back->data, data);

  // Two seals of one record differ and both open.
  SealSnapshotCache(dir, data, 1);
  std::string a = Slurp(bin);
  SealSnapshotCache(dir, data, 1);
  EXPECT_NE(a, Slurp(bin));
  EXPECT_TRUE(LoadSnapshotCache(dir));
}

TEST_F(SnapshotCache, Misses) {
  EXPECT_FALSE(LoadSnapshotCache(dir));
  EXPECT_EQ(logs->Records().size(), 0u) << "a missing file is silent";

  SealSnapshotCache(dir, data, 7);
  const std::string good = Slurp(bin);
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    Put(bin, bad);
    ASSERT_FALSE(LoadSnapshotCache(dir)) << "byte " << i;
  }
  EXPECT_EQ(Warned(kUnauthentic), good.size());
  logs->Clear();
  for (size_t n : {0, 12, 27}) {
    Put(bin, good.substr(0, n));
    EXPECT_FALSE(LoadSnapshotCache(dir)) << n;
  }
  EXPECT_EQ(Warned(kUnauthentic), 3u);

  Put(bin, good);
  EXPECT_FALSE(LoadSnapshotCache(dir, Names("-", "someone-else")));
  ASSERT_TRUE(Fixture({"seal", bin, "-", "-", SerializeCachedSnapshot(1, data) + " x"}));
  EXPECT_FALSE(LoadSnapshotCache(dir));
  ASSERT_TRUE(Fixture({"seal", bin, "-", "-", ""}));
  EXPECT_EQ(Slurp(bin).size(), 28u);
  EXPECT_FALSE(LoadSnapshotCache(dir));
  EXPECT_EQ(Warned("snapshot_cache: corrupt cache ignored"), 2u);

  // Too large to be ours: refused before it is read.
  Put(bin, good + std::string(kSnapshotMaxBytes, ' '));
  logs->Clear();
  EXPECT_FALSE(LoadSnapshotCache(dir));
  EXPECT_EQ(Warned(kUnauthentic), 1u);

  // A symbolic link is neither followed nor written through.
  std::filesystem::remove(bin);
  Put(dir + "/elsewhere", good);
  std::filesystem::create_symlink(dir + "/elsewhere", bin);
  EXPECT_FALSE(LoadSnapshotCache(dir));
  SealSnapshotCache(dir, data, 8);
  EXPECT_EQ(Slurp(dir + "/elsewhere"), good);
  EXPECT_EQ(Warned("snapshot_cache: write failed"), 1u);
}

TEST_F(SnapshotCache, SealFailuresAndRemoval) {
  Put(dir + "/availability.json", "{}");
  SealSnapshotCache(dir, data, 1, *runtime::SystemRandom(), Names(" ", "u"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/availability.json")) << "the plain copy goes first";
  EXPECT_FALSE(std::filesystem::exists(bin));
  auto failed = logs->WithMessage("snapshot_cache: seal failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].FieldValue("error"), "session store: device name empty; cannot derive a stable key");

  SealSnapshotCache(dir + "/missing", data, 1);
  EXPECT_EQ(Warned("snapshot_cache: write failed"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));

  SealSnapshotCache(dir, data, 1);
  ::chmod(bin.c_str(), 0400);
  Put(dir + "/availability.json", "{}");
  logs->Clear();
  RemoveSnapshotCache(dir);
  EXPECT_FALSE(std::filesystem::exists(bin));
  EXPECT_FALSE(std::filesystem::exists(dir + "/availability.json"));
  RemoveSnapshotCache(dir);
  RemoveSnapshotCache(dir + "/missing");
  EXPECT_EQ(logs->Records().size(), 0u);

  std::filesystem::create_directory(bin);
  std::filesystem::create_directory(dir + "/availability.json");
  RemoveSnapshotCache(dir);
  EXPECT_EQ(Warned("snapshot_cache: legacy plaintext remove failed"), 1u);
  EXPECT_EQ(Warned("snapshot_cache: remove failed"), 1u);
}

}  // namespace
}  // namespace tamrix::subscription
