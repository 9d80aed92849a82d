#include "core/rules/bundle/bundle.h"

#include "core/constant/path.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace veltrane::rules::bundle {

namespace {

std::string ArchiveError(struct archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string(fallback);
}

}  // namespace

Result<size_t> File::Read(std::span<uint8_t> out) {
  if (!a_) return Error(NetErrc::closed);
  la_ssize_t n = archive_read_data(a_, out.data(), out.size());
  if (n < 0) return Error::New(ArchiveError(a_, "read error"));
  return static_cast<size_t>(n);
}

Error File::Close() {
  if (!a_) return {};
  std::vector<Error> errs;
  if (archive_read_close(a_) != ARCHIVE_OK) errs.push_back(Error::New(ArchiveError(a_, "close error")));
  archive_read_free(a_);
  a_ = nullptr;
  return errs.empty() ? Error() : Error::Join(errs);
}

Result<std::unique_ptr<File>> Open(std::string_view pathInBundle) {
  const std::string path = constant::Path().BundleMRS();
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  if (path.empty() || archive_read_open_filename(a, path.c_str(), 64 << 10) != ARCHIVE_OK) {
    Error cause = Error::New(path.empty() ? std::string("home directory cannot be listed") : ArchiveError(a, "open error"));
    archive_read_free(a);
    return Error::Wrap("open bundle file error", cause);
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) {
      Error cause = r == ARCHIVE_EOF ? Error::Format("open {}: file does not exist", pathInBundle)
                                     : Error::New(ArchiveError(a, "read error"));
      archive_read_free(a);
      return Error::Wrap("open path in bundle file error", cause);
    }
    const char* name = archive_entry_pathname(entry);
    if (name && pathInBundle == name && archive_entry_filetype(entry) == AE_IFREG) break;
  }
  File::Info info;
  info.Size = archive_entry_size(entry);
  if (archive_entry_mtime_is_set(entry)) {
    info.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(archive_entry_mtime(entry)) +
                                                         std::chrono::nanoseconds(archive_entry_mtime_nsec(entry)));
  }
  return std::unique_ptr<File>(new File(a, info));
}

std::optional<resource::BundleFile> MakeBundleFile(const std::string& pathInBundle) {
  if (pathInBundle.empty()) return std::nullopt;
  return resource::BundleFile([pathInBundle]() -> Result<resource::BundleContent> {
    auto f = Open(pathInBundle);
    if (!f) return f.error();
    resource::BundleContent out;
    out.ModTime = (*f)->Stat().ModTime;
    std::vector<uint8_t> chunk(64 << 10);
    for (;;) {
      auto n = (*f)->Read(chunk);
      if (!n) return n.error();
      if (*n == 0) break;
      out.Content.insert(out.Content.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (Error e = (*f)->Close()) return e;
    return out;
  });
}

}  // namespace veltrane::rules::bundle
