// Files inside the rule-set bundle, a 7z archive in the home directory
// ("BundleMRS.7z", any letter case) from which rule providers take their
// first content when their own file is missing or unusable. Nothing is
// kept open between uses: every open reads the archive from disk.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/resource/fetcher.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct archive;

namespace veltrane::rules::bundle {

// One entry of the opened archive.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }

  // Up to out.size() bytes of the entry; 0 at its end.
  Result<size_t> Read(std::span<uint8_t> out);
  struct Info {
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime{};  // zero when the archive has none
  };
  Info Stat() const { return info_; }
  // Closes the entry and the archive; the failures joined, one per line.
  Error Close();

 private:
  friend Result<std::unique_ptr<File>> Open(std::string_view pathInBundle);
  File(struct archive* a, Info info) : a_(a), info_(info) {}
  struct archive* a_;
  Info info_;
};

// Fails with "open bundle file error: %w" when the archive does not open
// and "open path in bundle file error: %w" when it lacks the entry (the
// archive is closed again).
Result<std::unique_ptr<File>> Open(std::string_view pathInBundle);

// The opener the resource fetcher calls for a provider's path-in-bundle;
// none for an empty path. Each call opens the bundle anew and reads the
// entry whole.
std::optional<resource::BundleFile> MakeBundleFile(const std::string& pathInBundle);

}  // namespace veltrane::rules::bundle
