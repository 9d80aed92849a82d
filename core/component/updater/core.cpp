#include "core/common/contextutils/run_to_end.h"
#include "core/component/ca/ca.h"
#include "core/component/http/http.h"
#include "core/component/updater/minisign.h"
#include "core/component/updater/updater.h"
#include "core/constant/features/features.h"
#include "core/constant/version.h"
#include "core/log/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace veltrane::updater {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxPackage = 33554432;

// One update at a time. A restart takes this lock for good (see
// FreezeCoreUpdates), so no update writes the program it is about to run.
std::mutex g_coreMu;
// The version the last successful update of this process installed at a
// path (none: this build's own); guarded by g_coreMu. An update that waited
// for another compares against what that one installed.
std::map<std::string, std::string> g_installed;
// Upgrade tickets held, and whether a restart froze updates; guarded by
// g_queueMu.
std::mutex g_queueMu;
std::condition_variable g_queueIdle;
int g_queued = 0;
bool g_frozen = false;

std::string Setting(const char* env, std::string_view builtIn) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(builtIn);
}

// Fetches url whole within the deadline; a status outside 2xx is an error.
Result<std::string> Get(const std::string& url, std::chrono::seconds deadline, size_t limit) {
  return RunToEnd(deadline, "request", [&](Context::Ptr c) -> asio::awaitable<Result<std::string>> {
    ca::Option zeroTrust;
    zeroTrust.ZeroTrust = true;
    // Built outside the co_await: g++ 12 miscompiles a braced list there.
    std::vector<http::Option> options{http::WithCAOption(zeroTrust)};
    http::Header header;
    auto resp = co_await http::HttpRequest(c, url, "GET", std::move(header), std::nullopt, std::move(options));
    if (!resp) co_return resp.error();
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
      if (resp->Body) resp->Body->Close();
      co_return Error::Format("unexpected status: {}", resp->Status);
    }
    co_return co_await http::ReadAll(resp->Body, limit);
  });
}

Result<std::string> getLatestVersion(const std::string& url) {
  auto body = Get(url, std::chrono::seconds(5), 4096);
  if (!body) return body.error();
  std::string v = std::move(*body);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  if (v.empty()) return Error::New("the version file is empty");
  return v;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("os.OpenFile({}): {}", path, std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Error::Format("io.Copy(): {}", std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::Format("close {}: {}", path, std::strerror(errno));
  return {};
}

// The gzip member's stored name (last element) and its content.
Result<std::string> gzFileUnpack(const std::string& package, const std::string& updateDir, mode_t mode,
                                 std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip.NewReader(): zlib did not start");
  gz_header head{};
  Bytef name[256] = {};
  head.name = name;
  head.name_max = sizeof name - 1;
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error::Format("gzip.NewReader(): {}", zs.msg ? zs.msg : "invalid gzip data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() >= kMaxPackage * 4) {
      inflateEnd(&zs);
      return Error::New("io.Copy(): decompressed program too large");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Error::New("io.Copy(): unexpected EOF");
    }
  }
  inflateEnd(&zs);
  std::string stored = head.done == 1 ? reinterpret_cast<char*>(name) : "";
  std::string outName = fs::path(stored).filename().string();
  if (stored.empty()) {
    outName = fs::path(package).filename().string();
    if (outName.ends_with(".gz")) outName.resize(outName.size() - 3);
  }
  // A name that is no file name would write outside the work directory.
  if (outName.empty() || outName == "." || outName == "..") {
    return Error::Format("invalid file name in the gzip header: {}", stored);
  }
  const std::string target = (fs::path(updateDir) / outName).string();
  if (Error e = WriteFile(target, out, mode)) return e;
  return target;
}

// The first entry of a zip archive, written under the last element of its
// name.
Result<std::string> zipFileUnpack(const std::string& updateDir, mode_t mode, std::string_view data) {
  struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
  } r;
  // An archive of no entries is its end record alone, which libarchive
  // does not take for a zip archive.
  if (data.size() >= 22 && data.substr(0, 4) == std::string_view("PK\x05\x06", 4) && data[10] == 0 && data[11] == 0) {
    return Error::New("no files in the zip archive");
  }
  archive_read_support_format_zip_seekable(r.a);
  if (archive_read_open_memory(r.a, data.data(), data.size()) != ARCHIVE_OK) {
    return Error::Format("zip.OpenReader(): {}", archive_error_string(r.a) ? archive_error_string(r.a) : "not a zip archive");
  }
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(r.a, &entry);
  if (rc == ARCHIVE_EOF) return Error::New("no files in the zip archive");
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return Error::Format("zip file Open(): {}", archive_error_string(r.a) ? archive_error_string(r.a) : "unreadable entry");
  }
  const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  if (archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/')) {
    return Error::New("the target file is a directory");
  }
  const std::string outName = fs::path(name).filename().string();
  // A name that is no file name would write outside the work directory.
  if (outName.empty() || outName == "." || outName == "..") {
    return Error::Format("invalid file name in the zip archive: {}", name);
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n < 0) return Error::Format("io.Copy(): {}", archive_error_string(r.a) ? archive_error_string(r.a) : "read failed");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= kMaxPackage * 4) return Error::New("io.Copy(): decompressed program too large");
  }
  const std::string target = (fs::path(updateDir) / outName).string();
  if (Error e = WriteFile(target, out, mode)) return e;
  return target;
}

}  // namespace

Result<std::string> unpack(const std::string& updateDir, const std::string& packagePath, mode_t mode,
                           std::string_view data) {
  log::Infoln("updater: unpacking package");
  if (packagePath.ends_with(".zip")) {
    auto r = zipFileUnpack(updateDir, mode, data);
    if (!r) return Error::Format(".zip unpack failed: {}", r.error().Message());
    return r;
  }
  if (packagePath.ends_with(".gz")) {
    auto r = gzFileUnpack(packagePath, updateDir, mode, data);
    if (!r) return Error::Format(".gz unpack failed: {}", r.error().Message());
    return r;
  }
  return Error::New("unknown package extension");
}

namespace {

std::string ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

std::string CoreBaseName() {
  return fmt::format("veltrane-core-linux-{}-{}", ArchWord(), constant::features::AMD64Level());
}

UpgradeTicket::UpgradeTicket() {
  std::lock_guard q(g_queueMu);
  counted_ = !g_frozen;
  if (counted_) ++g_queued;
}

UpgradeTicket::~UpgradeTicket() {
  if (!counted_) return;
  std::lock_guard q(g_queueMu);
  --g_queued;
  g_queueIdle.notify_all();
}

void FreezeCoreUpdates() {
  std::unique_lock q(g_queueMu);
  g_queueIdle.wait(q, [] { return g_queued == 0; });
  g_frozen = true;
  q.unlock();
  // Never released: the process is replaced or ends.
  g_coreMu.lock();
}

Error UpdateCore(const std::string& currentExePath, const std::string& channelArg, bool force) {
  std::unique_lock lk(g_coreMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    bool frozen = false;
    {
      std::lock_guard q(g_queueMu);
      frozen = g_frozen;
    }
    // After a freeze this waits until the process is replaced.
    if (!frozen) log::Infoln("updater: waiting for the update in progress");
    lk.lock();
  }
  struct stat st {};
  if (::stat(currentExePath.c_str(), &st) != 0) {
    return Error::Format("check currentExePath \"{}\": stat {}: {}", currentExePath, currentExePath,
                         std::strerror(errno));
  }
  std::string channel = channelArg;
  for (auto& c : channel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto installed = g_installed.find(currentExePath);
  const std::string version =
      installed == g_installed.end() ? std::string(constant::EngineVersion) : installed->second;
  bool alpha = channel == "alpha" || (channel != "release" && version.starts_with("alpha"));
  const std::string base = alpha ? Setting("VELTRANE_UPDATER_ALPHA_BASE", kAlphaBase)
                                 : Setting("VELTRANE_UPDATER_RELEASE_BASE", kReleaseBase);
  auto latest = getLatestVersion(base + "version.txt");
  if (!latest) return Error::Format("get latest version: {}", latest.error().Message());
  log::Infoln("current version {}, latest version {}", version, *latest);
  if (*latest == version && !force) return Error::Format("update error: already using latest version {}", version);

  const std::string dir = fs::path(currentExePath).parent_path().string();
  const std::string backupDir = dir + "/orbis-backup";
  const std::string updateDir = dir + "/orbis-update";
  const std::string packageName = CoreBaseName() + "-" + *latest + ".gz";
  const std::string packageURL = base + packageName;
  const std::string packagePath = updateDir + "/" + packageName;
  const std::string exeName = CoreBaseName();
  const std::string name = fs::path(currentExePath).filename().string();
  const std::string backupExePath = backupDir + "/" + name;
  // The new program is written beside the running one and renamed over it.
  const std::string stagedExe = dir + "/." + name + ".new";
  log::Infoln("updater: updating using url: {}", packageURL);
  log::Infoln("updateExeName: {}", exeName);

  auto run = [&]() -> Error {
    auto package = Get(packageURL, std::chrono::seconds(90), kMaxPackage);
    if (!package) {
      if (package.error().Message().starts_with("response body exceeds")) {
        return Error::Format("downloading: attempted to read more than {} bytes", kMaxPackage);
      }
      return Error::Format("downloading: http request failed: {}", package.error().Message());
    }
    if (package->size() >= kMaxPackage) {
      return Error::Format("downloading: attempted to read more than {} bytes", kMaxPackage);
    }
    log::Debugln("updateDir {}", updateDir);
    if (::mkdir(updateDir.c_str(), 0755) != 0) {
      return Error::Format("downloading: mkdir error: mkdir {}: {}", updateDir, std::strerror(errno));
    }
    if (Error e = WriteFile(packagePath, *package, 0755)) return Error::Format("downloading: {}", e.Message());
    // Nothing downloaded is unpacked or run before its signature holds.
    auto sigText = Get(packageURL + ".minisig", std::chrono::seconds(90), 64 << 10);
    if (!sigText) return Error::Format("verifying: signature: {}", sigText.error().Message());
    auto key = minisign::ParsePublicKey(Setting("VELTRANE_UPDATER_PUBLIC_KEY", kReleasePublicKey));
    if (!key) return Error::Format("verifying: {}", key.error().Message());
    auto sig = minisign::ParseSignature(*sigText);
    if (!sig) return Error::Format("verifying: {}", sig.error().Message());
    if (Error e = minisign::Verify(*key, *sig, {reinterpret_cast<const uint8_t*>(package->data()), package->size()})) {
      return Error::Format("verifying: {}", e.Message());
    }
    auto unpacked = unpack(updateDir, packagePath, st.st_mode & 0777, *package);
    if (!unpacked) return Error::Format("unpacking: {}", unpacked.error().Message());
    const std::string updateExePath = updateDir + "/" + exeName;
    std::string exe;
    {
      std::ifstream in(updateExePath, std::ios::binary);
      if (!in) return Error::Format("replacing: os.Open({}): {}", updateExePath, std::strerror(errno));
      exe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (Error e = WriteFile(stagedExe, exe, st.st_mode & 0777)) return Error::Format("replacing: {}", e.Message());
    log::Infoln("updater: backing up current ExecFile:{} to {}", currentExePath, backupExePath);
    ::mkdir(backupDir.c_str(), 0755);
    if (::rename(currentExePath.c_str(), backupExePath.c_str()) != 0) {
      return Error::Format("backuping: rename {} {}: {}", currentExePath, backupExePath, std::strerror(errno));
    }
    if (::rename(stagedExe.c_str(), currentExePath.c_str()) != 0) {
      Error e = Error::Format("replacing: rename {} {}: {}", stagedExe, currentExePath, std::strerror(errno));
      ::rename(backupExePath.c_str(), currentExePath.c_str());
      return e;
    }
    log::Infoln("updater: copy: {} to {}", updateExePath, currentExePath);
    return {};
  };
  Error result = run();
  std::error_code ec;
  fs::remove_all(updateDir, ec);
  ::unlink(stagedExe.c_str());
  if (result) {
    log::Errorln("updater: failed: {}", result.Message());
  } else {
    g_installed[currentExePath] = *latest;
    log::Infoln("updater: finished");
  }
  return result;
}

}  // namespace veltrane::updater
