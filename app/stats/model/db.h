// A small SQLite 3 wrapper for "stats.db": one connection without SQLite's
// own mutex (the owner serialises every use), statements with bound
// values only, and a cache of persistent prepared statements.
#pragma once

#include "app/result/expected.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tamrix::stats::model {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Binding resets a statement left from an earlier run.
  Stmt& Bind(int index, int64_t v);
  Stmt& Bind(int index, std::string_view v);
  // One step: true with a row, false when done; the error is SQLite's text.
  Expected<bool, std::string> Step();
  // Steps to the end.
  Expected<void, std::string> Run();
  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;
  void Reset();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool needs_reset_ = false;
};

class Db {
 public:
  // Opens (creating it 0600 when missing) read-write, no per-connection
  // mutex, busy time-out 5000 ms.
  static Expected<std::unique_ptr<Db>, std::string> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Statements without parameters.
  Expected<void, std::string> Exec(const char* sql);
  // A statement prepared for one use.
  Expected<Stmt, std::string> Prepare(std::string_view sql);
  // A persistent statement kept on the connection; reset on every bind.
  Expected<Stmt*, std::string> Cached(std::string_view sql);
  bool InTransaction() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, Stmt, std::less<>> cache_;
};

}  // namespace tamrix::stats::model
