#include "core/component/mmdb/mmdb.h"

#include "core/common/once/once.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <maxminddb.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace veltrane::mmdb {

namespace {

// The entry of an address; none when it has no record or the lookup fails.
std::optional<MMDB_entry_s> Lookup(MMDB_s* db, std::span<const uint8_t> ip) {
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
  return r.entry;
}

std::optional<std::string> Text(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return std::nullopt;
  }
  return std::string(d.utf8_string, d.data_size);
}

std::optional<uint64_t> Unsigned(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      return d.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return d.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return d.uint64;
    case MMDB_DATA_TYPE_INT32:
      return d.int32 < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(d.int32));
    default:
      return std::nullopt;
  }
}

struct Instance {
  once::Once guard;
  std::mutex mu;
  std::shared_ptr<Reader> reader;
  bool everOpened = false;
};

Instance& IPState() {
  static Instance s;
  return s;
}
Instance& ASNState() {
  static Instance s;
  return s;
}

std::shared_ptr<Reader> Instantiate(Instance& s, std::string (constant::PathSettings::*pathOf)() const,
                                    const char* loadMsg, const char* failMsg) {
  s.guard.Do([&] {
    const std::string path = (constant::Path().*pathOf)();
    log::Infoln("{}{}", loadMsg, path);
    auto r = Reader::Open(path);
    std::lock_guard lk(s.mu);
    if (!r) {
      if (!s.everOpened) log::Fatalln("{}{}", failMsg, r.error().Message());
      log::Errorln("{}{}", failMsg, r.error().Message());
      s.reader = nullptr;
      return;
    }
    s.reader = std::move(*r);
    s.everOpened = true;
  });
  std::lock_guard lk(s.mu);
  return s.reader;
}

}  // namespace

Result<std::shared_ptr<Reader>> Reader::Open(const std::string& path) {
  auto r = std::shared_ptr<Reader>(new Reader());
  r->db_ = std::make_unique<MMDB_s>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, r->db_.get());
  if (status != MMDB_SUCCESS) {
    std::string why = status == MMDB_IO_ERROR ? fmt::format("{}: {}", MMDB_strerror(status), std::strerror(errno))
                                              : std::string(MMDB_strerror(status));
    r->db_.reset();
    return Error::Format("open {}: {}", path, why);
  }
  if (r->db_->metadata.database_type) r->type_ = r->db_->metadata.database_type;
  return r;
}

Reader::~Reader() {
  if (db_) MMDB_close(db_.get());
}

IPKind KindOf(const std::string& databaseType) {
  if (databaseType == "sing-geoip") return IPKind::kSing;
  if (databaseType == "Orbis-geoip0") return IPKind::kList;
  return IPKind::kMaxMind;
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  if (!r_) return {};
  auto entry = Lookup(r_->db(), ip);
  if (!entry) return {};
  switch (kind_) {
    case IPKind::kMaxMind: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      auto code = Text(*entry, kPath);
      if (!code || code->empty()) return {};
      for (char& c : *code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      return {*code};
    }
    case IPKind::kSing: {
      static const char* const kPath[] = {nullptr};
      auto code = Text(*entry, kPath);
      if (!code || code->empty()) return {};
      return {*code};
    }
    case IPKind::kList: {
      static const char* const kPath[] = {nullptr};
      if (auto one = Text(*entry, kPath)) return {*one};
      MMDB_entry_data_s d{};
      if (MMDB_aget_value(&*entry, &d, kPath) != MMDB_SUCCESS || !d.has_data || d.type != MMDB_DATA_TYPE_ARRAY) {
        return {};
      }
      std::vector<std::string> out;
      for (uint32_t i = 0; i < d.data_size; ++i) {
        const std::string index = std::to_string(i);
        const char* const path[] = {index.c_str(), nullptr};
        if (auto s = Text(*entry, path)) out.push_back(std::move(*s));
      }
      return out;
    }
  }
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  if (!r_) return {};
  const std::string& type = r_->DatabaseType();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto entry = Lookup(r_->db(), ip);
    if (!entry) return {"0", ""};
    static const char* const kNum[] = {"autonomous_system_number", nullptr};
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    return {std::to_string(Unsigned(*entry, kNum).value_or(0)), Text(*entry, kOrg).value_or("")};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto entry = Lookup(r_->db(), ip);
    if (!entry) return {"", ""};
    static const char* const kAsn[] = {"asn", nullptr};
    static const char* const kName[] = {"name", nullptr};
    std::string asn = Text(*entry, kAsn).value_or("");
    return {asn.size() >= 2 ? asn.substr(2) : std::string(), Text(*entry, kName).value_or("")};
  }
  log::Warnln("Unsupported ASN type: {}", type);
  return {};
}

bool Verify(const std::string& path) { return Reader::Open(path).ok(); }

IPReader IPInstance() {
  return IPReader(Instantiate(IPState(), &constant::PathSettings::MMDB, "Load MMDB file: ", "Can't load MMDB: "));
}

ASNReader ASNInstance() {
  return ASNReader(Instantiate(ASNState(), &constant::PathSettings::ASN, "Load ASN file: ", "Can't load ASN: "));
}

void ReloadIP() { once::Reset(IPState().guard); }
void ReloadASN() { once::Reset(ASNState().guard); }

}  // namespace veltrane::mmdb
