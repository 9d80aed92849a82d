#include "app/resources/files.h"

#include "app/atomicfile/atomicfile.h"
#include "app/json/utf8.h"

#include <filesystem>
#include <system_error>

namespace tamrix::resources {

namespace fs = std::filesystem;

std::string ProviderFilePath(std::string_view work_dir, std::string_view path) {
  if (path.size() >= 2 && path[0] == '.' && (path[1] == '/' || path[1] == '\\')) path.remove_prefix(2);
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(work_dir);
  if (path.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += path;
  return out;
}

namespace {

// Both lexically normal and absolute.
bool Within(const fs::path& base, const fs::path& p) {
  auto b = base.lexically_normal(), t = p.lexically_normal();
  if (!b.has_filename() && b.has_relative_path()) b = b.parent_path();  // "/a/b/" is "/a/b"
  auto bi = b.begin(), ti = t.begin();
  for (; bi != b.end(); ++bi, ++ti) {
    if (ti == t.end() || *bi != *ti) return false;
  }
  for (; ti != t.end(); ++ti) {
    if (!ti->empty()) return true;
  }
  return false;
}

}  // namespace

bool InsideWorkDir(std::string_view work_dir, std::string_view target) {
  fs::path w(work_dir), t(target);
  if (!w.is_absolute() || !t.is_absolute()) return false;
  return Within(w, t);
}

bool RealParentInsideWorkDir(std::string_view work_dir, std::string_view target) {
  std::error_code ec;
  fs::path real_work = fs::canonical(fs::path(work_dir), ec);
  if (ec) return false;
  fs::path dir = fs::path(target).lexically_normal().parent_path();
  // The nearest ancestor that exists decides; what is missing is created
  // below it as plain directories.
  while (!dir.empty()) {
    fs::path real = fs::canonical(dir, ec);
    if (!ec) return real == real_work || Within(real_work, real);
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

std::optional<std::string> ContainedProviderFile(std::string_view work_dir, std::string_view path) {
  std::string target = fs::path(ProviderFilePath(work_dir, path)).lexically_normal().string();
  if (!InsideWorkDir(work_dir, target) || !RealParentInsideWorkDir(work_dir, target)) return std::nullopt;
  return target;
}

std::optional<int64_t> ModifiedMs(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::optional<FileMeta> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMeta{static_cast<uint64_t>(st.st_size), ModifiedMs(st)};
}

std::optional<std::string> ReadUtf8File(const std::string& path) {
  auto text = atomicfile::ReadWhole(path);
  if (!text || !json::IsValidUtf8(*text)) return std::nullopt;
  return std::move(text).value();
}

}  // namespace tamrix::resources
