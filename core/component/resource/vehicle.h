// The sources of provider content: a local file, or an HTTP(S) address
// whose downloads are kept in a local file; and the writer they share.
#pragma once

#include "core/component/cachefile/cachefile.h"
#include "core/component/http/http.h"
#include "core/constant/provider/provider.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::resource {

// The process-wide entity-tag switch (etag-support).
void SetETag(bool on);
bool ETag();

// Writes content to path in one step (a temporary file in the same
// directory renamed over it), creating missing directories 0755. The file
// is 0600: downloaded provider lists carry proxy passwords.
Error safeWrite(const std::string& path, std::span<const uint8_t> content);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  asio::awaitable<Result<constant::provider::VehicleContent>> Read(Context::Ptr ctx,
                                                                   utils::HashType oldHash) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::kFile; }
  std::string Url() const override { return path_; }
  asio::awaitable<Error> Write(std::vector<uint8_t> content) override;

 private:
  std::string path_;
};

// The source of a provider of type "file" or "http" (false for "file"). A
// file path is resolved under the home directory and must stay inside the
// safe paths; a download without a path is kept in a file named after its
// URL's hash under hashDir ("proxies", "rules").
struct ProviderSource {
  bool http = false;
  std::string path;
  std::string url;
  std::string proxy;
  http::Header header;
  int64_t sizeLimit = 0;
  std::string_view hashDir;
};
Result<constant::provider::VehiclePtr> NewProviderVehicle(const ProviderSource& source);

// The error of a body over the size cap; the caller keeps what it has.
extern const Error ErrBodyTooLarge;

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;
  // sizeLimit > 0 caps the body; cache null: the process's cache file.
  HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
              std::chrono::milliseconds timeout, int64_t sizeLimit, InRead inRead,
              std::shared_ptr<cachefile::CacheFile> cache = nullptr);

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  asio::awaitable<Result<constant::provider::VehicleContent>> Read(Context::Ptr ctx,
                                                                   utils::HashType oldHash) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::kHTTP; }
  std::string Url() const override { return url_; }
  asio::awaitable<Error> Write(std::vector<uint8_t> content) override;
  // Installs the response hook; call before the first Read.
  void SetInRead(InRead in) { inRead_ = std::move(in); }

 private:
  cachefile::CacheFilePtr cache() const { return cache_ ? cache_ : cachefile::Cache(); }

  std::string url_;
  std::string path_;
  std::string proxy_;
  std::optional<http::Header> header_;
  std::chrono::milliseconds timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

}  // namespace veltrane::resource
