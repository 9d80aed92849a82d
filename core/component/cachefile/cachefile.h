// The engine's cache file "cache.db" in the home directory: group
// selections, fake-IP mappings and pool positions, provider ETags,
// subscription information and the control API's key-value storage, in
// named buckets of one SQLite table. The file is locked exclusively while
// the engine runs; an engine that cannot get it within the lock wait runs
// on without persistence (every read empty, every write skipped).
//
// Simple puts and deletes are written behind: they are visible to readers
// at once and committed by a writer thread, one transaction per burst.
// Operations that need an answer (flushes, storage writes) wait for their
// commit.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/common/utils/hash.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::cachefile {

inline constexpr std::string_view BucketSelected = "selected";
inline constexpr std::string_view BucketFakeip = "fakeip";
inline constexpr std::string_view BucketFakeip6 = "fakeip6";
inline constexpr std::string_view BucketETag = "etag";
inline constexpr std::string_view BucketSubscriptionInfo = "subscriptioninfo";
inline constexpr std::string_view BucketStorage = "storage";

inline constexpr size_t MaxStorageKeyLen = 64;
inline constexpr size_t MaxStorageDataLen = 1048576;
inline constexpr size_t MaxStorageEntries = 16384;

// The profile's store-selected switch: true at start, written by every
// configuration apply.
extern atomic::Bool StoreSelected;

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

struct StorageData {
  std::vector<uint8_t> Data;
  std::chrono::system_clock::time_point Time{};
};

// The MessagePack maps stored for the two records.
std::vector<uint8_t> encodeEtagWithHash(const EtagWithHash& e);
Result<EtagWithHash> decodeEtagWithHash(std::span<const uint8_t> b);
std::vector<uint8_t> encodeStorageData(const StorageData& d);
Result<StorageData> decodeStorageData(std::span<const uint8_t> b);

// Address bytes as stored: 4 for IPv4, 16 for anything else valid, none for
// an unset address; read back only from exactly 4 or 16 bytes.
std::string addrBytes(const netip::IPAddr& ip);
std::optional<netip::IPAddr> addrFromStoredBytes(std::string_view b);

class Database;
class FakeIpStore;

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  // Opens (creating, mode 0600) the file at path: waits lockWait for the
  // lock, recreates a file that is not a database, and logs "[CacheFile]
  // can't open cache file: %s" when it still cannot open; never fails.
  static std::shared_ptr<CacheFile> Open(std::string path,
                                         std::chrono::milliseconds lockWait = std::chrono::seconds(1));
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Whether a database is open (false: running without persistence).
  bool HasDB() const;
  const std::string& Path() const { return path_; }

  cachefile::FakeIpStore FakeIpStore();
  cachefile::FakeIpStore FakeIpStore6();

  void SetSelected(std::string_view group, std::string_view member);
  // None while StoreSelected is off or without a database.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(std::string_view url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(std::string_view url);

  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  std::vector<uint8_t> GetStorage(std::string_view key);
  void SetStorage(std::string_view key, std::span<const uint8_t> data);
  void DeleteStorage(std::string_view key);

  // Waits until every write queued so far is committed (or dropped).
  void Flush();
  // Commits what is queued and closes the database.
  Error Close();

  // Raw access by bucket, for the stores above and tests.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key);
  void Put(std::string_view bucket, std::string_view key, std::string_view value);
  void Delete(std::string_view bucket, std::string_view key);
  // Deletes the whole bucket and waits for the commit.
  Error DropBucket(std::string_view bucket);

 private:
  explicit CacheFile(std::string path) : path_(std::move(path)) {}
  void warnWrite(const Error& e) const;

  std::string path_;
  std::shared_ptr<Database> db_;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

// The process's cache file at <home>/cache.db, opened on the first call.
CacheFilePtr Cache();

// One fake-IP pool's view of the cache file. The pool holds its own lock
// around every call.
class FakeIpStore {
 public:
  FakeIpStore(CacheFilePtr cache, std::string_view bucket) : cache_(std::move(cache)), bucket_(bucket) {}

  std::optional<netip::IPAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const netip::IPAddr& ip);
  std::optional<std::string> GetByIP(const netip::IPAddr& ip);
  void PutByIP(const netip::IPAddr& ip, std::string_view host);
  // Deletes the address key and, when it named a host, that host's key.
  void DelByIP(const netip::IPAddr& ip);
  // Drops the bucket; the error is the caller's to report.
  Error FlushFakeIP();
  void Flush() { cache_->Flush(); }
  Error Close() { return cache_->Close(); }
  std::string_view Bucket() const { return bucket_; }
  const CacheFilePtr& Cache() const { return cache_; }

 private:
  CacheFilePtr cache_;
  std::string_view bucket_;
};

}  // namespace veltrane::cachefile
