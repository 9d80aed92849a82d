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

// The texts among a list record's members. The walk goes once through the
// record's bytes and never follows a pointer to find the next member, so its
// cost is bounded by the data section, whatever member count the record
// declares; nested members are skipped. A record that does not decode
// answers nothing, as a failed lookup does.
std::vector<std::string> ListCodes(MMDB_entry_s entry, uint64_t* visited) {
  static const char* const kHere[] = {nullptr};
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, kHere) != MMDB_SUCCESS || !d.has_data) return {};
  if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
  if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
  const MMDB_s* db = entry.mmdb;
  constexpr size_t kMaxDepth = 512;  // as deep as the library itself decodes
  std::vector<uint64_t> left{d.data_size};  // members still to read at each open level
  uint32_t offset = d.offset_to_next;
  std::vector<std::string> out;
  while (!left.empty()) {
    if (left.back() == 0) {
      left.pop_back();
      continue;
    }
    --left.back();
    if (offset >= db->data_section_size) return {};
    if (visited) ++*visited;
    const uint8_t control = db->data_section[offset];
    MMDB_entry_s at{db, offset};
    MMDB_entry_data_s v{};
    if (MMDB_aget_value(&at, &v, kHere) != MMDB_SUCCESS || !v.has_data) return {};
    if (left.size() == 1 && v.type == MMDB_DATA_TYPE_UTF8_STRING) out.emplace_back(v.utf8_string, v.data_size);
    if (control >> 5 == 1) {
      // A pointer: the next member follows its 1 to 4 offset bytes.
      offset += 2 + ((control >> 3) & 3);
      continue;
    }
    if (v.type == MMDB_DATA_TYPE_MAP || v.type == MMDB_DATA_TYPE_ARRAY) {
      if (left.size() >= kMaxDepth) return {};
      left.push_back(v.type == MMDB_DATA_TYPE_MAP ? 2 * uint64_t{v.data_size} : v.data_size);
    }
    offset = v.offset_to_next;
  }
  return out;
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

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip, uint64_t* visited) const {
  if (visited) *visited = 0;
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
    case IPKind::kList:
      return ListCodes(*entry, visited);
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
