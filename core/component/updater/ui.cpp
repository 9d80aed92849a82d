#include "core/common/contextutils/run_to_end.h"
#include "core/component/http/http.h"
#include "core/component/updater/updater.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <system_error>

namespace veltrane::updater {
namespace fs = std::filesystem;
namespace {

// Every updater shares the one temporary directory; an older
// configuration's updater may still be running when a new one starts.
std::mutex g_tmpMu;
std::mutex g_currentMu;
std::shared_ptr<UIUpdater> g_current;

Error Errno(const std::string& op, const std::string& path, int err = errno) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

Result<std::vector<uint8_t>> downloadForBytes(const std::string& url) {
  return RunToEnd(std::chrono::seconds(90), "download", [&](Context::Ptr c) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // The header and options are named first: g++ 12 may destroy temporaries
    // built inside a co_await twice.
    http::Header header;
    std::vector<http::Option> options;
    auto resp = co_await http::HttpRequest(c, url, "GET", std::move(header), std::nullopt, std::move(options));
    if (!resp) co_return resp.error();
    // An error page is no dashboard.
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
      if (resp->Body) resp->Body->Close();
      co_return Error::Format("unexpected status: {}", resp->Status);
    }
    auto body = co_await http::ReadAll(resp->Body, kMaxUIArchive);
    if (!body) co_return body.error();
    co_return std::vector<uint8_t>(body->begin(), body->end());
  });
}

bool ReservedName(std::string_view element) {
  std::string base(element.substr(0, element.find('.')));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
    return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

std::string Join(const std::string& dest, std::string_view name) {
  return fs::path(dest + "/" + std::string(name)).lexically_normal().string();
}

// One archive read by libarchive from memory.
struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  Error Err() const {
    const char* s = archive_error_string(a);
    return Error::New(s ? s : "archive read error");
  }
};

Error WriteEntry(archive* a, const std::string& target, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Errno("open", target);
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t off = 0;
  Error result;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* s = archive_error_string(a);
      result = Error::New(s ? s : "archive read error");
      break;
    }
    if (::pwrite(fd, buf, size, off) != static_cast<ssize_t>(size)) {
      result = Errno("write", target);
      break;
    }
  }
  if (::close(fd) != 0 && !result) result = Errno("close", target);
  return result;
}

Error unpack(std::span<const uint8_t> data, const std::string& dest, bool zip) {
  Reader r;
  if (zip) {
    // The seekable reader walks the central directory, as zip tools do.
    archive_read_support_format_zip_seekable(r.a);
  } else {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
  }
  if (archive_read_open_memory(r.a, data.data(), data.size()) != ARCHIVE_OK) return r.Err();
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return r.Err();
    const char* name = archive_entry_pathname(e);
    const std::string target = Join(dest, name ? name : "");
    if (!inDest(target, dest)) return Error::Format("invalid file path: {}", target);
    // Links are skipped: a link could send a later entry outside dest.
    if (archive_entry_hardlink(e) != nullptr) continue;
    const mode_t type = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      // Archive modes carry no set-id or sticky bits here.
      if (!zip && !ec) ::chmod(target.c_str(), perm);
      continue;
    }
    if (type != AE_IFREG) continue;
    if (Error err = WriteEntry(r.a, target, perm)) return err;
  }
}

Error copyAll(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Errno("lstat", src.string());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto to = fs::read_symlink(src, ec);
    if (ec) return Error::Format("readlink {}: {}", src.string(), ec.message());
    if (::symlink(to.c_str(), dst.c_str()) != 0) return Errno("symlink", dst.string());
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return Error::Format("mkdir {}: {}", dst.string(), ec.message());
    ::chmod(dst.c_str(), st.st_mode & 0777);
    std::vector<fs::path> kids;
    for (const auto& k : fs::directory_iterator(src, ec)) kids.push_back(k.path().filename());
    if (ec) return Error::Format("open {}: {}", src.string(), ec.message());
    std::sort(kids.begin(), kids.end());
    for (const auto& k : kids) {
      if (Error e = copyAll(src / k, dst / k)) return e;
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return Error::Format("CopyFS {}: invalid argument", src.string());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src.string());
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Errno("open", dst.string(), err);
  }
  Error result;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || ::write(out, buf, n) != n) {
      result = Errno("Copy", dst.string());
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !result) result = Errno("Copy", dst.string());
  return result;
}

bool DirHasEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

bool inDest(const std::string& target, const std::string& dest) {
  const fs::path rel = fs::path(target).lexically_normal().lexically_relative(fs::path(dest).lexically_normal());
  const std::string r = rel.string();
  if (r.empty() || !constant::IsLocalPath(r)) return false;
  for (const auto& part : rel) {
    if (ReservedName(part.string())) return false;
  }
  return true;
}

Error extract(std::span<const uint8_t> data, const std::string& dest) {
  const bool zip = data.size() > 3 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4;
  const bool gz = !zip && data.size() > 3 && data[0] == 0x1f && data[1] == 0x8b;
  log::Debugln("compression Type: {}", zip ? "zip" : gz ? "tar.gz" : "unknown");
  if (!zip && !gz) return Error::New("unknown or unsupported file type");
  return unpack(data, dest, zip);
}

Error moveDir(const std::string& srcDir, const std::string& dst) {
  fs::path src = srcDir;
  auto list = [](const fs::path& d, std::vector<fs::path>& out) -> Error {
    std::error_code ec;
    out.clear();
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path());
    if (ec) return Error::Format("open {}: {}", d.string(), ec.message());
    std::sort(out.begin(), out.end());
    return {};
  };
  std::vector<fs::path> entries;
  if (Error e = list(src, entries)) return e;
  std::error_code ec;
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) {
    src = entries[0];
    log::Debugln("match the singleRoot: {}", src.string());
    if (Error e = list(src, entries)) return e;
  }
  for (const auto& e : entries) {
    const fs::path to = fs::path(dst) / e.filename();
    if (::rename(e.c_str(), to.c_str()) == 0) continue;
    if (errno != EXDEV) return Error::Format("rename {} {}: {}", e.string(), to.string(), std::strerror(errno));
    Error copied = copyAll(e, to);
    fs::remove_all(e, ec);
    if (copied) return copied;
  }
  return {};
}

UIUpdater::UIUpdater(const std::string& externalUI, const std::string& url, const std::string& name) {
  if (!externalUI.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = constant::Path().Resolve(externalUI);
  } else {
    externalUIPath_ = (fs::path(constant::Path().HomeDir()) / "ui").string();
  }
  if (!name.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = (fs::path(externalUIPath_) / name).string();
  }
  if (!url.empty()) externalUIURL_ = url;
  // Staging names are made beside the directory: no trailing separator.
  std::string p = fs::path(externalUIPath_).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  externalUIPath_ = p;
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lk(mutex_);
  if (!autoDownloadUI_) return;
  if (DirHasEntries(externalUIPath_)) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (Error e = downloadUI()) log::Errorln("Error downloading UI: {}", e.Message());
}

Error UIUpdater::DownloadUI() {
  std::lock_guard lk(mutex_);
  return downloadUI();
}

Error UIUpdater::downloadUI() {
  auto data = downloadForBytes(externalUIURL_);
  if (!data) return Error::Format("can't download file: {}", data.error().Message());
  std::lock_guard tmpLock(g_tmpMu);
  const std::string tmp = constant::Path().Resolve("downloadUI.tmp");
  // Replacing the directory would take the configuration and the cache
  // with it.
  const std::string home = fs::path(constant::Path().HomeDir()).lexically_normal().string();
  const auto rel = fs::path(home).lexically_relative(externalUIPath_).string();
  if (rel == "." || (!rel.empty() && !rel.starts_with(".."))) {
    return Error::Format("the UI directory {} holds the home directory", externalUIPath_);
  }
  // The new dashboard is put together beside the UI directory and swapped
  // in by renames, so a failure at any step leaves the old one whole.
  const std::string staged = externalUIPath_ + ".new";
  const std::string old = externalUIPath_ + ".old";
  std::error_code ec;
  auto clean = [&] {
    fs::remove_all(tmp, ec);
    fs::remove_all(staged, ec);
    fs::remove_all(old, ec);
  };
  clean();
  struct Defer {
    std::function<void()> f;
    ~Defer() { f(); }
  } defer{clean};
  log::Debugln("extractedFolder: {}", tmp);
  fs::create_directories(tmp, ec);
  if (Error e = extract(*data, tmp)) return Error::Format("can't extract compressed file: {}", e.Message());
  if (!fs::exists(externalUIPath_, ec)) {
    log::Infoln("dir {} does not exist, creating", externalUIPath_);
    fs::create_directories(externalUIPath_, ec);
    if (ec) log::Warnln("create dir {} error: {}", externalUIPath_, ec.message());
  }
  fs::create_directories(staged, ec);
  if (ec) return Error::Format("move UI folder failed: mkdir {}: {}", staged, ec.message());
  log::Debugln("moveFolder from {} to {}", tmp, externalUIPath_);
  if (Error e = moveDir(tmp, staged)) return Error::Format("move UI folder failed: {}", e.Message());
  if (::rename(externalUIPath_.c_str(), old.c_str()) != 0) {
    return Error::Format("cleanup exist file error: rename {}: {}", externalUIPath_, std::strerror(errno));
  }
  if (::rename(staged.c_str(), externalUIPath_.c_str()) != 0) {
    Error e = Errno("rename", staged);
    ::rename(old.c_str(), externalUIPath_.c_str());
    return Error::Format("move UI folder failed: {}", e.Message());
  }
  return {};
}

void SetCurrentUI(std::shared_ptr<UIUpdater> u) {
  std::lock_guard lk(g_currentMu);
  g_current = std::move(u);
}

std::shared_ptr<UIUpdater> CurrentUI() {
  std::lock_guard lk(g_currentMu);
  return g_current;
}

}  // namespace veltrane::updater
