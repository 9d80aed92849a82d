// MaxMind-format databases: the country database behind GEOIP rules when
// geodata mode is off, and the ASN database behind IP-ASN rules. One shared
// reader per database, opened on first use and opened anew after a reload;
// earlier readers stay valid for whoever still holds them.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct MMDB_s;

namespace veltrane::mmdb {

// An open database file.
class Reader {
 public:
  static Result<std::shared_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const std::string& DatabaseType() const { return type_; }
  MMDB_s* db() const { return db_.get(); }

 private:
  Reader() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
};

// How the country database holds a record, by its database type.
enum class IPKind { kMaxMind = 0, kSing = 1, kList = 2 };
IPKind KindOf(const std::string& databaseType);

class IPReader {
 public:
  IPReader() = default;
  explicit IPReader(std::shared_ptr<Reader> r) : r_(std::move(r)), kind_(r_ ? KindOf(r_->DatabaseType()) : IPKind::kMaxMind) {}
  bool Valid() const { return r_ != nullptr; }
  IPKind Kind() const { return kind_; }
  // The country codes of an address given as 4 or 16 bytes; empty for an
  // address without a record, a failed lookup or no database. `visited`
  // counts the values a list record's walk decoded, which the file's size
  // bounds.
  std::vector<std::string> LookupCode(std::span<const uint8_t> ip, uint64_t* visited = nullptr) const;

 private:
  std::shared_ptr<Reader> r_;
  IPKind kind_ = IPKind::kMaxMind;
};

class ASNReader {
 public:
  ASNReader() = default;
  explicit ASNReader(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  bool Valid() const { return r_ != nullptr; }
  // The AS number in decimal and the organisation; two empty texts (with a
  // warning) for a database type that is not an ASN database.
  std::pair<std::string, std::string> LookupASN(std::span<const uint8_t> ip) const;

 private:
  std::shared_ptr<Reader> r_;
};

// Whether the file opens as a MaxMind database.
bool Verify(const std::string& path);

// The process-wide readers, from the paths of the home directory. The
// first open of a run that fails ends the process; a later reopen that
// fails is logged and answers empty until the next reload.
IPReader IPInstance();
ASNReader ASNInstance();
void ReloadIP();
void ReloadASN();

}  // namespace veltrane::mmdb
