#include "app/stats/model/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace tamrix::stats::model {

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), needs_reset_(o.needs_reset_) {
  o.s_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    needs_reset_ = o.needs_reset_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  needs_reset_ = false;
}

Stmt& Stmt::Bind(int index, int64_t v) {
  if (needs_reset_) Reset();
  sqlite3_bind_int64(s_, index, v);
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view v) {
  if (needs_reset_) Reset();
  sqlite3_bind_text(s_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Expected<bool, std::string> Stmt::Step() {
  needs_reset_ = true;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string err = sqlite3_errmsg(db_);
  sqlite3_reset(s_);
  return Fail(std::move(err));
}

Expected<void, std::string> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  // A persistent statement must not hold its read lock between uses.
  sqlite3_reset(s_);
  return {};
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Expected<std::unique_ptr<Db>, std::string> Db::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(std::string("path holds a NUL character"));
  // The file lists the domains the user visited: created for the user alone,
  // and SQLite gives its -wal and -shm files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("unable to open database file: " + std::string(std::strerror(errno)));
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(std::move(err));
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Db>(new Db(db));
}

Db::~Db() {
  cache_.clear();
  sqlite3_close(db_);
}

Expected<void, std::string> Db::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Fail(std::move(err));
  }
  return {};
}

Expected<Stmt, std::string> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return Fail(std::string(sqlite3_errmsg(db_)));
  }
  return Stmt(db_, s);
}

Expected<Stmt*, std::string> Db::Cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return Fail(std::string(sqlite3_errmsg(db_)));
    }
    it = cache_.emplace(std::string(sql), Stmt(db_, s)).first;
  }
  it->second.Reset();
  return &it->second;
}

bool Db::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace tamrix::stats::model
