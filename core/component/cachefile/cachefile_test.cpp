#include "core/component/cachefile/cachefile.h"

#include "core/common/msgpack/msgpack.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>

namespace cf = veltrane::cachefile;
using veltrane::netip::IPAddr;

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class CacheFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("cache.db"); }
  veltrane::testing::TempDir dir_;
};

TEST_F(CacheFileTest, BucketsRoundTripAndSurviveReopen) {
  {
    auto c = cf::CacheFile::Open(Path());
    ASSERT_TRUE(c->HasDB());
    EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));  // missing bucket: empty, not none
    c->SetSelected("Proxy", "node-1");
    c->SetSelected("Auto", "");
    cf::EtagWithHash e;
    e.Hash = veltrane::utils::HashType({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    e.ETag = "W/\"abc\"";
    e.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(7000));
    c->SetETagWithHash("https://example.com/p.yaml", e);
    c->SetSubscriptionInfo("prov", "upload=1; download=2");
    const std::string json = R"({"theme":"dark"})";
    c->SetStorage("ui", Bytes(json));
    // Visible before the writer has committed anything.
    EXPECT_EQ(c->GetETagWithHash("https://example.com/p.yaml"), e);
    EXPECT_EQ(c->GetSubscriptionInfo("prov"), "upload=1; download=2");
  }
  auto c = cf::CacheFile::Open(Path());
  ASSERT_TRUE(c->HasDB());
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-1"}}));
  EXPECT_EQ(c->GetETagWithHash("https://example.com/p.yaml").ETag, "W/\"abc\"");
  EXPECT_EQ(c->GetETagWithHash("missing"), cf::EtagWithHash{});
  EXPECT_EQ(c->GetSubscriptionInfo("prov"), "upload=1; download=2");
  EXPECT_EQ(c->GetSubscriptionInfo("other"), "");
  auto got = c->GetStorage("ui");
  EXPECT_EQ(std::string(got.begin(), got.end()), R"({"theme":"dark"})");

  cf::StoreSelected.Store(false);
  c->SetSelected("Proxy", "node-2");
  EXPECT_FALSE(c->SelectedMap().has_value());
  cf::StoreSelected.Store(true);
  EXPECT_EQ(c->SelectedMap()->at("Proxy"), "node-1");
}

TEST_F(CacheFileTest, FileAndJournalAreOwnerOnly) {
  {
    auto c = cf::CacheFile::Open(Path());
    ASSERT_TRUE(c->HasDB());
    c->SetSubscriptionInfo("p", "x");
    c->Flush();
  }
  for (const std::string& p : {Path(), Path() + "-journal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // A file left with a wider mode is narrowed.
  ::chmod(Path().c_str(), 0666);
  auto c = cf::CacheFile::Open(Path());
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheFileTest, KeysAreDataNotSql) {
  auto c = cf::CacheFile::Open(Path());
  const std::string evil = "x'); DROP TABLE kv; --";
  c->SetSubscriptionInfo(evil, "v1");
  c->SetSubscriptionInfo("plain", "v2");
  c->Flush();
  EXPECT_EQ(c->GetSubscriptionInfo(evil), "v1");
  EXPECT_EQ(c->GetSubscriptionInfo("plain"), "v2");
  EXPECT_EQ(c->GetSubscriptionInfo("x"), "");
}

TEST_F(CacheFileTest, SecondHolderMakesOpenWaitAndRunWithoutPersistence) {
  ASSERT_TRUE(veltrane::testing::HaveProgram("python3")) << "python3 is needed (package python3)";
  veltrane::testing::Process holder({"python3", "-c",
                                     "import sqlite3,sys,time\n"
                                     "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                     "c.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                                     "c.execute('BEGIN EXCLUSIVE')\n"
                                     "c.execute('CREATE TABLE IF NOT EXISTS t(x)')\n"
                                     "c.execute('COMMIT')\n"
                                     "open(sys.argv[1]+'.ready','w').close()\n"
                                     "time.sleep(60)\n",
                                     Path()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access((Path() + ".ready").c_str(), F_OK) != 0) {
    ASSERT_TRUE(holder.Running()) << holder.Errors();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  veltrane::testing::LogLines logs;
  const auto start = std::chrono::steady_clock::now();
  auto c = cf::CacheFile::Open(Path());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(c->HasDB());
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_NE(logs.Text().find("[CacheFile] can't open cache file: "), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("remove invalid cache file"), std::string::npos) << logs.Text();
  EXPECT_FALSE(c->SelectedMap().has_value());
  EXPECT_EQ(c->GetETagWithHash("u"), cf::EtagWithHash{});
  c->SetStorage("k", Bytes("v"));
  EXPECT_TRUE(c->GetStorage("k").empty());
  EXPECT_FALSE(c->FakeIpStore().GetByHost("a.com").has_value());
  EXPECT_FALSE(c->FakeIpStore().FlushFakeIP());
  // The holder's file is left alone.
  holder.Kill();
  (void)holder.Wait();
  auto again = cf::CacheFile::Open(Path());
  EXPECT_TRUE(again->HasDB());
}

TEST_F(CacheFileTest, GarbageFileIsRecreated) {
  dir_.Write("cache.db", std::string(8192, 'G'));
  veltrane::testing::LogLines logs;
  auto c = cf::CacheFile::Open(Path());
  ASSERT_TRUE(c->HasDB());
  EXPECT_NE(logs.Text().find("[CacheFile] remove invalid cache file and create new one"), std::string::npos)
      << logs.Text();
  c->SetSubscriptionInfo("p", "x");
  c->Flush();
  EXPECT_EQ(c->GetSubscriptionInfo("p"), "x");
}

TEST_F(CacheFileTest, FakeIpStoreOperations) {
  auto c = cf::CacheFile::Open(Path());
  auto s = c->FakeIpStore();
  const IPAddr ip = IPAddr::V4(198, 18, 0, 4);
  s.PutByIP(ip, "a.example");
  s.PutByHost("a.example", ip);
  EXPECT_EQ(s.GetByHost("a.example"), ip);
  EXPECT_EQ(s.GetByIP(ip), "a.example");
  s.DelByIP(ip);
  EXPECT_FALSE(s.GetByHost("a.example").has_value());
  EXPECT_FALSE(s.GetByIP(ip).has_value());

  // The host key already gone: only the address key goes.
  s.PutByIP(ip, "b.example");
  c->Put(cf::BucketFakeip, "other", cf::addrBytes(IPAddr::V4(198, 18, 0, 5)));
  s.DelByIP(ip);
  EXPECT_FALSE(s.GetByIP(ip).has_value());
  EXPECT_TRUE(s.GetByHost("other").has_value());

  // Values of another length are not addresses.
  c->Put(cf::BucketFakeip, "five", "12345");
  EXPECT_FALSE(s.GetByHost("five").has_value());
  // IPv6 values come back as 16 bytes, mapped ones not unmapped.
  auto s6 = c->FakeIpStore6();
  const IPAddr mapped = IPAddr::Parse("::ffff:1.2.3.4").value();
  s6.PutByHost("m", mapped);
  EXPECT_EQ(s6.GetByHost("m"), mapped);
  EXPECT_FALSE(s.GetByHost("m").has_value());  // buckets are apart

  EXPECT_FALSE(s.FlushFakeIP());
  EXPECT_FALSE(s.GetByHost("other").has_value());
  EXPECT_EQ(s6.GetByHost("m"), mapped);
}

TEST_F(CacheFileTest, StorageLimitsAndEviction) {
  veltrane::testing::LogLines logs;
  auto c = cf::CacheFile::Open(Path());
  c->SetStorage(std::string(65, 'k'), Bytes("x"));
  EXPECT_NE(logs.Text().find("key exceeds 64 bytes"), std::string::npos);
  std::vector<uint8_t> big(cf::MaxStorageDataLen + 1, 'a');
  c->SetStorage("big", big);
  EXPECT_NE(logs.Text().find("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"),
            std::string::npos);
  EXPECT_TRUE(c->GetStorage("big").empty());
  big.pop_back();
  c->SetStorage(std::string(64, 'k'), big);  // exactly at both limits
  EXPECT_EQ(c->GetStorage(std::string(64, 'k')).size(), cf::MaxStorageDataLen);
  // A new entry pushes out the old one for size; the replaced value never
  // counts against itself.
  c->SetStorage(std::string(64, 'k'), big);
  EXPECT_EQ(c->GetStorage(std::string(64, 'k')).size(), cf::MaxStorageDataLen);
  c->SetStorage("small", Bytes("1"));
  EXPECT_TRUE(c->GetStorage(std::string(64, 'k')).empty());
  EXPECT_NE(logs.Text().find("[CacheFile] evict storage entry " + std::string(64, 'k') + " to make room for small"),
            std::string::npos);
  c->DeleteStorage("small");

  // Fill to the count limit directly: equal times, so keys decide.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  const auto value = cf::encodeStorageData({{'v'}, t0});
  const std::string_view vtext(reinterpret_cast<const char*>(value.data()), value.size());
  for (size_t i = 0; i < cf::MaxStorageEntries; ++i) c->Put(cf::BucketStorage, fmt::format("e{:05}", i), vtext);
  c->Flush();
  c->SetStorage("e00007", Bytes("2"));  // one of them: nothing evicted for the count
  EXPECT_FALSE(c->GetStorage("e00000").empty());
  c->SetStorage("new", Bytes("3"));  // the smallest key of the oldest goes
  EXPECT_TRUE(c->GetStorage("e00000").empty());
  EXPECT_FALSE(c->GetStorage("e00001").empty());
  EXPECT_FALSE(c->GetStorage("e00007").empty());
}

TEST_F(CacheFileTest, CorruptStorageValuesAreRemoved) {
  veltrane::testing::LogLines logs;
  auto c = cf::CacheFile::Open(Path());
  c->Put(cf::BucketStorage, "bad", "\xc1garbage");
  c->Put(cf::BucketStorage, "bad2", "\x81");
  EXPECT_TRUE(c->GetStorage("bad").empty());
  EXPECT_NE(logs.Text().find("[CacheFile] read cache for key bad failed: "), std::string::npos);
  EXPECT_FALSE(c->Get(cf::BucketStorage, "bad").has_value());
  c->SetStorage("good", Bytes("1"));
  EXPECT_NE(logs.Text().find("[CacheFile] drop corrupted storage entry bad2: "), std::string::npos);
  EXPECT_FALSE(c->Get(cf::BucketStorage, "bad2").has_value());
  EXPECT_EQ(c->GetStorage("good").size(), 1u);
}

TEST(CacheFileCodec, RecordsDecodeByFieldName) {
  // Fields in another order, and an unknown one, still decode.
  veltrane::msgpack::Writer w;
  w.MapHeader(3);
  w.Str("Time");
  w.Time({5, 0});
  w.Str("Extra");
  w.Uint(1);
  w.Str("Data");
  w.Bin(std::vector<uint8_t>{'x'});
  auto d = cf::decodeStorageData(w.Bytes());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Data, std::vector<uint8_t>{'x'});
  EXPECT_EQ(d->Time, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  // No data is written as nil.
  auto empty = cf::encodeStorageData({{}, {}});
  EXPECT_EQ(empty[6], 0xc0);
  EXPECT_FALSE(cf::decodeStorageData(std::vector<uint8_t>{0x91, 0xc0}).ok());
}

}  // namespace
