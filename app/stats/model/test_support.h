// What the sqlite3 program reads from a statistics database: the tests
// check the file with an independent reader, not only with the wrapper.
#pragma once

#include <cstdio>
#include <string>

namespace tamrix::stats::model::testing {

// The program's output for sql on path (one line per row, "|" between columns).
inline std::string Sqlite3(const std::string& path, const std::string& sql) {
  std::string cmd = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tamrix::stats::model::testing
