#include "core/component/cachefile/cachefile.h"

#include "core/common/msgpack/msgpack.h"
#include "core/component/cachefile/database.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace veltrane::cachefile {

atomic::Bool StoreSelected{true};

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const Error ErrNotAMap = Error::New("msgpack: value is not a map");
const Error ErrBadField = Error::New("msgpack: field of the wrong kind");

// Bytes of a bin or str field; nil gives none.
Result<std::vector<uint8_t>> BytesField(const msgpack::Value* v) {
  if (v == nullptr || v->IsNil()) return std::vector<uint8_t>{};
  if (v->kind != msgpack::Value::Kind::Bin && v->kind != msgpack::Value::Kind::Str) return ErrBadField;
  return std::vector<uint8_t>(v->bytes.begin(), v->bytes.end());
}

Result<std::chrono::system_clock::time_point> TimeField(const msgpack::Value* v) {
  if (v == nullptr || v->IsNil()) return std::chrono::system_clock::time_point{};
  auto t = v->AsTimestamp();
  if (!t) return ErrBadField;
  return t->ToTimePoint();
}

}  // namespace

std::vector<uint8_t> encodeEtagWithHash(const EtagWithHash& e) {
  msgpack::Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  const auto h = e.Hash.Bytes();
  w.Bin(h);
  w.Str("ETag");
  w.Str(e.ETag);
  w.Str("Time");
  w.Time(msgpack::Timestamp::FromTimePoint(e.Time));
  return w.Take();
}

Result<EtagWithHash> decodeEtagWithHash(std::span<const uint8_t> b) {
  auto v = msgpack::Decode(b);
  if (!v.ok()) return v.error();
  if (v->kind != msgpack::Value::Kind::Map) return ErrNotAMap;
  EtagWithHash out;
  auto hash = BytesField(v->Find("Hash"));
  if (!hash.ok()) return hash.error();
  if (!hash->empty()) {
    if (Error e = out.Hash.UnmarshalBinary(*hash)) return e;
  }
  auto etag = BytesField(v->Find("ETag"));
  if (!etag.ok()) return etag.error();
  out.ETag.assign(etag->begin(), etag->end());
  auto t = TimeField(v->Find("Time"));
  if (!t.ok()) return t.error();
  out.Time = *t;
  return out;
}

std::vector<uint8_t> encodeStorageData(const StorageData& d) {
  msgpack::Writer w;
  w.MapHeader(2);
  w.Str("Data");
  if (d.Data.empty()) {
    w.Nil();
  } else {
    w.Bin(d.Data);
  }
  w.Str("Time");
  w.Time(msgpack::Timestamp::FromTimePoint(d.Time));
  return w.Take();
}

Result<StorageData> decodeStorageData(std::span<const uint8_t> b) {
  auto v = msgpack::Decode(b);
  if (!v.ok()) return v.error();
  if (v->kind != msgpack::Value::Kind::Map) return ErrNotAMap;
  StorageData out;
  auto data = BytesField(v->Find("Data"));
  if (!data.ok()) return data.error();
  out.Data = std::move(*data);
  auto t = TimeField(v->Find("Time"));
  if (!t.ok()) return t.error();
  out.Time = *t;
  return out;
}

std::string addrBytes(const netip::IPAddr& ip) {
  if (!ip.IsValid()) return {};
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), 4);
  }
  auto b = ip.As16();
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

std::optional<netip::IPAddr> addrFromStoredBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b.data(), 4);
    return netip::IPAddr::V4(a);
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return netip::IPAddr::V6(a);
  }
  return std::nullopt;
}

namespace {

// The file is made before SQLite sees it, so that it and its journal (which
// SQLite creates with the database's mode) are the owner's alone: they hold
// host history and the control API's storage.
void PrepareFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // SQLite reports the failure
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

Result<std::shared_ptr<Database>> OpenOnce(const std::string& path, std::chrono::milliseconds wait) {
  PrepareFile(path);
  return Database::Open(path, wait);
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::Open(std::string path, std::chrono::milliseconds lockWait) {
  std::shared_ptr<CacheFile> cf(new CacheFile(std::move(path)));
  auto db = OpenOnce(cf->path_, lockWait);
  if (!db.ok() && db.error().Is(Database::ErrInvalid)) {
    const std::string journal = cf->path_ + "-journal";
    if (::unlink(cf->path_.c_str()) != 0 && errno != ENOENT) {
      log::Warnln("[CacheFile] remove invalid cache file error: {}", std::strerror(errno));
    } else {
      (void)::unlink(journal.c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      db = OpenOnce(cf->path_, lockWait);
    }
  }
  if (!db.ok()) {
    log::Warnln("[CacheFile] can't open cache file: {}", db.error().Message());
    return cf;
  }
  cf->db_ = std::move(*db);
  const std::string p = cf->path_;
  cf->db_->SetWriteFailureHook([p](const Error& e) {
    log::Warnln("[CacheFile] write cache to {} failed: {}", p, e.Message());
  });
  return cf;
}

CacheFile::~CacheFile() {
  if (db_) (void)db_->Close();
}

bool CacheFile::HasDB() const { return db_ != nullptr; }

void CacheFile::warnWrite(const Error& e) const {
  log::Warnln("[CacheFile] write cache to {} failed: {}", path_, e.Message());
}

cachefile::FakeIpStore CacheFile::FakeIpStore() { return {shared_from_this(), BucketFakeip}; }
cachefile::FakeIpStore CacheFile::FakeIpStore6() { return {shared_from_this(), BucketFakeip6}; }

std::optional<std::string> CacheFile::Get(std::string_view bucket, std::string_view key) {
  if (!db_) return std::nullopt;
  auto r = db_->Get(bucket, key);
  if (!r.ok()) return std::nullopt;
  return *r;
}

void CacheFile::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (!db_) return;
  db_->Put(std::string(bucket), std::string(key), std::string(value));
}

void CacheFile::Delete(std::string_view bucket, std::string_view key) {
  if (!db_) return;
  db_->Delete(std::string(bucket), std::string(key));
}

Error CacheFile::DropBucket(std::string_view bucket) {
  if (!db_) return {};
  std::string b(bucket);
  return db_->Update([b](Tx& tx) { return tx.DropBucket(b); });
}

void CacheFile::Flush() {
  if (db_) db_->Flush();
}

Error CacheFile::Close() {
  if (!db_) return {};
  return db_->Close();
}

void CacheFile::SetSelected(std::string_view group, std::string_view member) {
  if (!StoreSelected.Load()) return;
  Put(BucketSelected, group, member);
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!StoreSelected.Load() || !db_) return std::nullopt;
  std::map<std::string, std::string> out;
  auto rows = db_->Scan(BucketSelected);
  if (rows.ok()) {
    for (auto& [k, v] : *rows) out.emplace(std::move(k), std::move(v));
  }
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  if (!db_) return;
  auto enc = encodeEtagWithHash(e);
  Put(BucketETag, url, AsText(enc));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto v = Get(BucketETag, url);
  if (!v) return {};
  auto d = decodeEtagWithHash(AsBytes(*v));
  if (!d.ok()) return {};
  return *d;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  Put(BucketSubscriptionInfo, name, info);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return Get(BucketSubscriptionInfo, name).value_or(std::string());
}

std::vector<uint8_t> CacheFile::GetStorage(std::string_view key) {
  if (!db_) return {};
  auto v = db_->Get(BucketStorage, key);
  Error err;
  bool corrupt = false;
  std::vector<uint8_t> out;
  if (!v.ok()) {
    err = v.error();
  } else if (v->has_value()) {
    auto d = decodeStorageData(AsBytes(**v));
    if (d.ok()) return std::move(d->Data);
    corrupt = true;
    err = d.error();
  }
  if (err) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, err.Message());
    if (corrupt) DeleteStorage(key);
  }
  return out;
}

void CacheFile::SetStorage(std::string_view key, std::span<const uint8_t> data) {
  if (!db_) return;
  if (key.size() > MaxStorageKeyLen) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, MaxStorageKeyLen);
    return;
  }
  if (data.size() > MaxStorageDataLen) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, MaxStorageDataLen);
    return;
  }
  const auto enc = encodeStorageData({std::vector<uint8_t>(data.begin(), data.end()), std::chrono::system_clock::now()});
  const std::string k(key);
  const size_t newLen = data.size();
  Error e = db_->Update([&](Tx& tx) -> Error {
    auto rows = tx.Scan(BucketStorage);
    if (!rows.ok()) return rows.error();
    struct Entry {
      std::string key;
      std::chrono::system_clock::time_point time;
      size_t size;
    };
    std::vector<Entry> others;
    std::vector<std::string> corrupt;
    size_t count = 0, total = 0;
    for (auto& [rk, rv] : *rows) {
      auto d = decodeStorageData(AsBytes(rv));
      if (!d.ok()) {
        log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", rk, d.error().Message());
        corrupt.push_back(rk);
        continue;
      }
      if (rk == k) continue;
      ++count;
      total += d->Data.size();
      others.push_back({rk, d->Time, d->Data.size()});
    }
    for (const auto& ck : corrupt) {
      if (Error de = tx.Delete(BucketStorage, ck)) return de;
    }
    std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;
    });
    for (const auto& o : others) {
      if (newLen + total <= MaxStorageDataLen && count < MaxStorageEntries) break;
      if (Error de = tx.Delete(BucketStorage, o.key)) return de;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", o.key, k);
      --count;
      total -= o.size;
    }
    return tx.Put(BucketStorage, k, AsText(enc));
  });
  if (e) warnWrite(e);
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (!db_) return;
  const std::string k(key);
  Error e = db_->Update([&](Tx& tx) { return tx.Delete(BucketStorage, k); });
  if (e) log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, e.Message());
}

CacheFilePtr Cache() {
  static std::once_flag once;
  static CacheFilePtr cache;
  std::call_once(once, [] { cache = CacheFile::Open(constant::Path().Cache()); });
  return cache;
}

std::optional<netip::IPAddr> FakeIpStore::GetByHost(std::string_view host) {
  auto v = cache_->Get(bucket_, host);
  if (!v) return std::nullopt;
  return addrFromStoredBytes(*v);
}

void FakeIpStore::PutByHost(std::string_view host, const netip::IPAddr& ip) { cache_->Put(bucket_, host, addrBytes(ip)); }

std::optional<std::string> FakeIpStore::GetByIP(const netip::IPAddr& ip) { return cache_->Get(bucket_, addrBytes(ip)); }

void FakeIpStore::PutByIP(const netip::IPAddr& ip, std::string_view host) { cache_->Put(bucket_, addrBytes(ip), host); }

void FakeIpStore::DelByIP(const netip::IPAddr& ip) {
  // The pool's lock orders this against every other call on the bucket, so
  // reading the host through the queued writes and queueing both deletes is
  // one step for the pool.
  const std::string key = addrBytes(ip);
  auto host = cache_->Get(bucket_, key);
  cache_->Delete(bucket_, key);
  if (host && !host->empty()) cache_->Delete(bucket_, *host);
}

Error FakeIpStore::FlushFakeIP() { return cache_->DropBucket(bucket_); }

}  // namespace veltrane::cachefile
