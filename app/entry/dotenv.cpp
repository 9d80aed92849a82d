#include "app/entry/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace tamrix::entry {
namespace {

bool NameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && (c >= '0' && c <= '9')) ||
         (!first && c == '.');
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only a file of this user (or root) that nobody else may write is read:
// a folder such as /tmp lies on the way up from many working directories.
bool Trusted(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Expected<std::optional<std::pair<std::string, std::string>>, std::string> ParseDotEnvLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return std::optional<std::pair<std::string, std::string>>();
  if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return Fail(std::string("expected NAME=value"));
  std::string_view name = Trim(line.substr(0, eq));
  if (name.empty()) return Fail(std::string("empty variable name"));
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0)) return Fail("invalid variable name " + std::string(name));
  }
  std::string_view raw = Trim(line.substr(eq + 1));
  std::string value;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    char q = raw.front();
    size_t i = 1;
    for (; i < raw.size() && raw[i] != q; ++i) {
      if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        value.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
      } else {
        value.push_back(raw[i]);
      }
    }
    if (i >= raw.size()) return Fail(std::string("unterminated quote"));
    std::string_view rest = Trim(raw.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return Fail(std::string("text after the closing quote"));
  } else {
    auto hash = raw.find(" #");
    value = std::string(Trim(raw.substr(0, hash)));
  }
  return std::optional<std::pair<std::string, std::string>>(std::make_pair(std::string(name), std::move(value)));
}

std::map<std::string, std::string> LoadDotEnv(const std::string& start) {
  std::map<std::string, std::string> set;
  std::string dir = start;
  for (;;) {
    std::string path = (dir == "/" ? "" : dir) + "/.env";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      if (!Trusted(path)) return set;
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        auto parsed = ParseDotEnvLine(line);
        if (!parsed) return set;
        if (!*parsed) continue;
        auto& [k, v] = **parsed;
        if (std::getenv(k.c_str())) continue;
        setenv(k.c_str(), v.c_str(), 0);
        set[k] = v;
      }
      return set;
    }
    if (dir == "/" || dir.empty()) return set;
    auto slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

}  // namespace tamrix::entry
