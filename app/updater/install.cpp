#include "app/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

namespace tamrix::updater {
namespace {

constexpr uint64_t kMaxFile = uint64_t{1} << 30;

std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

struct Staging {
  std::string path;
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// "./tamrix" and "tamrix" name the same file; anything with a folder in it
// is refused rather than flattened.
Expected<std::string, std::string> PlainName(std::string_view name) {
  while (name.rfind("./", 0) == 0) name.remove_prefix(2);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("archive entry {} is not a plain file name", name));
  }
  return std::string(name);
}

Expected<void, std::string> WriteEntry(archive* a, const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0755);
  if (fd < 0) return Fail(Errno("create", path));
  uint64_t total = 0;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ::close(fd);
      return Fail(fmt::format("archive: {}", archive_error_string(a) ? archive_error_string(a) : "read failed"));
    }
    total += size;
    if (total > kMaxFile) {
      ::close(fd);
      return Fail(std::string("archive: a file is larger than 1 GiB"));
    }
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      ::close(fd);
      return Fail(Errno("seek", path));
    }
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return Fail(Errno("write", path));
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  if (::fchmod(fd, mode & 0755) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    return Fail(Errno("finish", path));
  }
  ::close(fd);
  return {};
}

}  // namespace

Expected<std::vector<std::string>, std::string> InstallArchive(std::string_view bytes, const std::string& dir) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(fmt::format("archive: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "not an archive"));
  }
  Staging staging;
  std::string tmpl = dir + "/.tamrix-update-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(Errno("create staging folder in", dir));
  staging.path = tmpl;

  std::vector<std::string> names;
  std::set<std::string> seen;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(fmt::format("archive: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad header"));
    const char* raw = archive_entry_pathname(e);
    std::string_view path = raw ? raw : "";
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR && (path == "." || path == "./")) continue;
    if (type != AE_IFREG) return Fail(fmt::format("archive entry {} is not a regular file", path));
    auto name = PlainName(path);
    if (!name) return Fail(name.error());
    if (!seen.insert(*name).second) return Fail(fmt::format("archive holds {} twice", *name));
    if (auto w = WriteEntry(a.get(), staging.path + "/" + *name, archive_entry_perm(e)); !w) return Fail(w.error());
    names.push_back(*name);
  }
  if (names.empty()) return Fail(std::string("archive holds no files"));
  for (const auto& n : names) {
    std::string from = staging.path + "/" + n, to = dir + "/" + n;
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Errno("replace", to));
  }
  return names;
}

}  // namespace tamrix::updater
