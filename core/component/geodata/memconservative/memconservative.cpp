#include "core/component/geodata/memconservative/memconservative.h"

#include "core/common/memory/memory.h"
#include "core/component/geodata/router/wire.h"
#include "core/component/geodata/standard/standard.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::geodata::memconservative {

const Error errFailedToReadBytes = Error::New("failed to read bytes");
const Error errFailedToReadExpectedLenBytes = Error::New("failed to read expected length of bytes");
const Error errInvalidGeodataFile = Error::New("invalid geodata file");
const Error errInvalidGeodataVarintLength = Error::New("invalid geodata varint length");
const Error errCodeNotFound = Error::New("code not found");

namespace {

constexpr size_t kBufSize = 16384;

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// A file read through one buffer, with the file's size known so that no
// length read from it makes us allocate more than it holds.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buf_(kBufSize) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  // Bytes not read yet, buffered or in the file.
  uint64_t Left() const { return filePos_ >= size_ ? buffered() : size_ - filePos_ + buffered(); }

  // One byte; at the end of the file: not found.
  Error Byte(uint8_t* out) {
    if (start_ == end_) {
      if (Error e = fill()) return e;
      if (start_ == end_) return errCodeNotFound;
    }
    *out = buf_[start_++];
    return {};
  }
  // Exactly n bytes; the end of the file before the first: not found,
  // inside: short read.
  Error Exact(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (start_ == end_) {
        if (Error e = fill()) return e;
        if (start_ == end_) return got == 0 ? errCodeNotFound : errFailedToReadExpectedLenBytes;
      }
      const size_t take = std::min(n - got, end_ - start_);
      std::memcpy(out + got, buf_.data() + start_, take);
      start_ += take;
      got += take;
    }
    return {};
  }
  // Drops r bytes: from the buffer when it holds them, else by moving the
  // file position and starting the buffer again.
  Error Skip(uint64_t r) {
    if (r <= buffered()) {
      start_ += static_cast<size_t>(r);
      return {};
    }
    const uint64_t ahead = r - buffered();
    if (::lseek(fd_, static_cast<off_t>(ahead), SEEK_CUR) < 0) return errFailedToReadBytes;
    filePos_ += ahead;
    start_ = end_ = 0;
    return {};
  }

 private:
  size_t buffered() const { return end_ - start_; }
  Error fill() {
    start_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errFailedToReadBytes;
      end_ = static_cast<size_t>(n);
      filePos_ += static_cast<uint64_t>(n);
      return {};
    }
  }

  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  uint64_t size_ = 0;
  uint64_t filePos_ = 0;  // where the next read of the file starts
};

// A varint read byte by byte; its bytes stay in scratch.
Error Varint(BufferedFile& f, std::vector<uint8_t>& scratch, uint64_t* v) {
  scratch.clear();
  for (;;) {
    uint8_t b = 0;
    if (Error e = f.Byte(&b)) return e;
    scratch.push_back(b);
    if ((b & 0x80) == 0) break;
    if (scratch.size() >= 10) return errInvalidGeodataVarintLength;
  }
  size_t n = 0;
  auto r = router::DecodeVarint(scratch, &n);
  if (!r) return errInvalidGeodataVarintLength;
  *v = *r;
  return {};
}

Result<std::vector<uint8_t>> emitBytes(BufferedFile& f, std::string_view code) {
  std::vector<uint8_t> scratch;
  std::string name;
  for (;;) {
    uint8_t b = 0;
    if (Error e = f.Byte(&b)) return e;
    if (b != 0x0A) return errInvalidGeodataFile;
    uint64_t L = 0;
    if (Error e = Varint(f, scratch, &L)) return e;
    if (Error e = f.Byte(&b)) return e;
    if (b != 0x0A) return errInvalidGeodataFile;
    uint64_t N = 0;
    if (Error e = Varint(f, scratch, &N)) return e;
    const uint64_t V = scratch.size();
    // The name lies inside the entry; a stated length that cannot hold it
    // would make the walk step backwards.
    if (L < 1 + V || N > L - 1 - V) return errInvalidGeodataFile;
    if (N > f.Left()) return f.Left() == 0 ? errCodeNotFound : errFailedToReadExpectedLenBytes;
    name.resize(static_cast<size_t>(N));
    if (Error e = f.Exact(reinterpret_cast<uint8_t*>(name.data()), name.size())) return e;
    const uint64_t rest = L - N - V - 1;
    if (router::EqualFold(name, code)) {
      if (rest > f.Left()) return errFailedToReadExpectedLenBytes;
      std::vector<uint8_t> out;
      out.reserve(static_cast<size_t>(L));
      out.push_back(0x0A);
      out.insert(out.end(), scratch.begin(), scratch.end());
      out.insert(out.end(), name.begin(), name.end());
      out.resize(static_cast<size_t>(L));
      if (Error e = f.Exact(out.data() + (L - rest), static_cast<size_t>(rest))) {
        return e.Is(errCodeNotFound) ? errFailedToReadExpectedLenBytes : e;
      }
      return out;
    }
    if (Error e = f.Skip(rest)) return e;
  }
}

bool IsWalkFailure(const Error& e) {
  return e.Is(errFailedToReadBytes) || e.Is(errFailedToReadExpectedLenBytes) || e.Is(errInvalidGeodataFile) ||
         e.Is(errInvalidGeodataVarintLength);
}

std::string HomePath(std::string_view filename) { return constant::Path().HomeDir() + "/" + std::string(filename); }

// The shared steps of both caches' Unmarshal.
template <typename Record, typename List>
Result<Record> UnmarshalEntry(std::map<std::string, Record>& cache, std::string_view filename, std::string_view code,
                              std::string_view notFoundPrefix, std::string_view kind,
                              std::vector<Record> List::*entries) {
  const std::string path = HomePath(filename);
  const std::string key = LowerASCII(path + ":" + std::string(code));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto notFound = [&] { return Error::Format("{} {}{}{}", notFoundPrefix, code, " not found in ", filename); };

  auto bytes = Decode(path, code);
  if (!bytes) {
    if (bytes.error().Is(errCodeNotFound)) return notFound();
    if (!IsWalkFailure(bytes.error())) return bytes.error();
    log::Warnln("failed to decode {} file: {}{}", kind, filename, ", fallback to the original ReadFile method");
    auto whole = standard::ReadFile(path);
    if (!whole) return whole.error();
    List list;
    if (Error e = router::Unmarshal(*whole, &list)) return e;
    for (auto& entry : list.*entries) {
      if (router::EqualFold(entry.country_code, code)) {
        cache[key] = entry;
        return std::move(entry);
      }
    }
    return notFound();
  }
  Record rec;
  if (Error e = router::Unmarshal(*bytes, &rec)) return e;
  cache[key] = rec;
  return rec;
}

// One load: the record's list, the error in the loader's words, and the
// memory of the walk given back before returning.
template <typename Cache, typename Record, typename Item>
Result<std::vector<Item>> LoadByPath(Cache& cache, std::string_view filename, std::string_view code,
                                     std::vector<Item> Record::*list) {
  auto r = [&]() -> Result<std::vector<Item>> {
    auto rec = cache.Unmarshal(filename, code);
    if (!rec) return Error::Format("failed to decode geodata file: {}, base error: {}", filename, rec.error().Message());
    return std::move((*rec).*list);
  }();
  memory::ReleaseFree();
  return r;
}

class memConservativeLoader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override {
    return Error::New("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override {
    return LoadByPath(geoipcache, filename, country, &router::GeoIP::cidr);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t>, std::string_view) override {
    return Error::New("memConservative do not support LoadSiteByBytes");
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override {
    return LoadByPath(geositecache, filename, list, &router::GeoSite::domain);
  }

 private:
  GeoIPCache geoipcache;
  GeoSiteCache geositecache;
};

}  // namespace

Result<std::vector<uint8_t>> Decode(const std::string& path, std::string_view code) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Format("failed to open file: {}, base error: open {}: {}", path, path, std::strerror(errno));
  BufferedFile f(fd);
  auto r = emitBytes(f, code);
  ::close(fd);
  return r;
}

const router::GeoIP* GeoIPCache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

Result<router::GeoIP> GeoIPCache::Unmarshal(std::string_view filename, std::string_view code) {
  return UnmarshalEntry(m_, filename, code, "country code", "geoip", &router::GeoIPList::entry);
}

const router::GeoSite* GeoSiteCache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

Result<router::GeoSite> GeoSiteCache::Unmarshal(std::string_view filename, std::string_view code) {
  return UnmarshalEntry(m_, filename, code, "list", "geosite", &router::GeoSiteList::entry);
}

router::LoaderImplementationPtr New() { return std::make_shared<memConservativeLoader>(); }

}  // namespace veltrane::geodata::memconservative
