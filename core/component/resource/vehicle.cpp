#include "core/component/resource/vehicle.h"

#include "core/constant/path.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::resource {

namespace {
std::atomic<bool> etagSupport{false};

Error SysError(const std::string& what, const std::string& path) {
  return Error::WithCause(fmt::format("{} {}: {}", what, path, std::strerror(errno)),
                          Error(std::error_code(errno, std::generic_category())));
}
}  // namespace

const Error ErrBodyTooLarge = Error::New("response body too large");

void SetETag(bool on) { etagSupport.store(on); }
bool ETag() { return etagSupport.load(); }

Error safeWrite(const std::string& path, std::span<const uint8_t> content) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Error::WithCause(fmt::format("mkdir {}: {}", dir.string(), ec.message()), Error(ec));
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
  }
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return SysError("open", tmp);
  fchmod(fd, 0600);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = SysError("write", path);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = SysError("write", path);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", path);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

asio::awaitable<Result<constant::provider::VehicleContent>> FileVehicle::Read(Context::Ptr, utils::HashType) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) co_return SysError("open", path_);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) co_return SysError("read", path_);
  auto h = utils::MakeHash(std::span<const uint8_t>(data));
  co_return constant::provider::VehicleContent{std::move(data), h};
}

asio::awaitable<Error> FileVehicle::Write(std::vector<uint8_t> content) { co_return safeWrite(path_, content); }

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
                         std::chrono::milliseconds timeout, int64_t sizeLimit, InRead inRead,
                         std::shared_ptr<cachefile::CacheFile> cache)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      sizeLimit_(sizeLimit),
      inRead_(std::move(inRead)),
      cache_(std::move(cache)) {}

asio::awaitable<Error> HTTPVehicle::Write(std::vector<uint8_t> content) { co_return safeWrite(path_, content); }

asio::awaitable<Result<constant::provider::VehicleContent>> HTTPVehicle::Read(Context::Ptr parent,
                                                                              utils::HashType oldHash) {
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout_);
  http::Header header = header_.value_or(http::Header{});
  bool conditional = false;
  if (ETag() && oldHash.IsValid()) {
    cachefile::EtagWithHash rec = cache()->GetETagWithHash(url_);
    if (rec.Hash.Equal(oldHash) && !rec.ETag.empty()) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  std::vector<http::Option> opts{http::WithSpecialProxy(proxy_)};
  auto resp = co_await http::HttpRequest(ctx, url_, "GET", header, std::nullopt, opts);
  if (!resp) {
    cancel();
    co_return resp.error();
  }
  if (inRead_) inRead_(*resp);
  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    // A body over the cap is refused rather than cut: a cut list would
    // replace a good local copy with a broken one.
    size_t limit = sizeLimit_ > 0 ? static_cast<size_t>(sizeLimit_) : (size_t(1) << 62);
    auto body = co_await http::ReadAll(resp->Body, limit);
    cancel();
    if (!body) {
      if (sizeLimit_ > 0 && body.error().Message().find("exceeds") != std::string::npos) {
        co_return Error::WithCause(fmt::format("response body too large: over {} bytes", sizeLimit_),
                                   ErrBodyTooLarge);
      }
      co_return body.error();
    }
    std::vector<uint8_t> data(body->begin(), body->end());
    auto h = utils::MakeHash(std::span<const uint8_t>(data));
    if (ETag()) {
      std::string etag;
      if (auto it = resp->Headers.find("Etag"); it != resp->Headers.end() && !it->second.empty()) {
        etag = it->second.front();
      } else if (auto it2 = resp->Headers.find("ETag"); it2 != resp->Headers.end() && !it2->second.empty()) {
        etag = it2->second.front();
      }
      cache()->SetETagWithHash(url_, cachefile::EtagWithHash{h, etag, std::chrono::system_clock::now()});
    }
    co_return constant::provider::VehicleContent{std::move(data), h};
  }
  if (resp->Body) resp->Body->Close();
  cancel();
  if (resp->StatusCode == 304 && conditional) co_return constant::provider::VehicleContent{{}, oldHash};
  co_return Error::New(resp->Status);
}

Result<constant::provider::VehiclePtr> NewProviderVehicle(const ProviderSource& source) {
  auto& paths = constant::Path();
  std::string p;
  if (!source.http || !source.path.empty()) {
    p = paths.Resolve(source.path);
    if (!paths.IsSafePath(p)) return paths.ErrNotSafePath(p).ToError();
  }
  if (!source.http) return constant::provider::VehiclePtr(std::make_shared<FileVehicle>(p));
  if (p.empty()) p = paths.GetPathByHash(source.hashDir, source.url);
  return constant::provider::VehiclePtr(std::make_shared<HTTPVehicle>(
      source.url, p, source.proxy, source.header, std::chrono::seconds(20), source.sizeLimit, nullptr));
}

}  // namespace veltrane::resource
