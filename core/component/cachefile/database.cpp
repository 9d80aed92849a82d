#include "core/component/cachefile/database.h"

#include <sqlite3.h>

namespace veltrane::cachefile {

const Error Database::ErrInvalid = Error::New("invalid database");

namespace {

Error SqlError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg != nullptr ? msg : sqlite3_errstr(rc));
}

bool IsInvalid(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Error Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  if (IsInvalid(rc)) return Error::WithCause(std::string("invalid database: ") + sqlite3_errmsg(db), Database::ErrInvalid);
  return SqlError(db, rc);
}

// A prepared statement, finalized at the end of the scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Error err() const { return SqlError(db_, rc_); }
  // Keys and values are always bound, never written into the SQL text.
  void Bind(int i, std::string_view v) {
    // A zero-length blob needs a non-null pointer, or it binds NULL.
    sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(s_); }
  std::string Column(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    const int n = sqlite3_column_bytes(s_, i);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

Result<std::optional<std::string>> DbGet(sqlite3* db, std::string_view bucket, std::string_view key) {
  Stmt s(db, "SELECT value FROM kv WHERE bucket = ?1 AND key = ?2");
  if (!s.ok()) return s.err();
  s.Bind(1, bucket);
  s.Bind(2, key);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Column(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return SqlError(db, rc);
}

Result<std::vector<std::pair<std::string, std::string>>> DbScan(sqlite3* db, std::string_view bucket) {
  Stmt s(db, "SELECT key, value FROM kv WHERE bucket = ?1 ORDER BY key");
  if (!s.ok()) return s.err();
  s.Bind(1, bucket);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError(db, rc);
    out.emplace_back(s.Column(0), s.Column(1));
  }
  return out;
}

Error DbWrite(sqlite3* db, const char* sql, std::string_view a, std::string_view b = {}, std::string_view c = {},
              int n = 1) {
  Stmt s(db, sql);
  if (!s.ok()) return s.err();
  s.Bind(1, a);
  if (n >= 2) s.Bind(2, b);
  if (n >= 3) s.Bind(3, c);
  const int rc = s.Step();
  if (rc != SQLITE_DONE) return SqlError(db, rc);
  return {};
}

constexpr const char* kPutSql = "INSERT OR REPLACE INTO kv (bucket, key, value) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteSql = "DELETE FROM kv WHERE bucket = ?1 AND key = ?2";
constexpr const char* kDropSql = "DELETE FROM kv WHERE bucket = ?1";

}  // namespace

class Database::SqlTx final : public Tx {
 public:
  SqlTx(sqlite3* db, std::vector<std::string>& touched) : db_(db), touched_(touched) {}
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) override {
    return DbGet(db_, bucket, key);
  }
  Error Put(std::string_view bucket, std::string_view key, std::string_view value) override {
    touched_.emplace_back(bucket);
    return DbWrite(db_, kPutSql, bucket, key, value, 3);
  }
  Error Delete(std::string_view bucket, std::string_view key) override {
    touched_.emplace_back(bucket);
    return DbWrite(db_, kDeleteSql, bucket, key, {}, 2);
  }
  Error DropBucket(std::string_view bucket) override {
    touched_.emplace_back(bucket);
    return DbWrite(db_, kDropSql, bucket);
  }
  Result<std::vector<std::pair<std::string, std::string>>> Scan(std::string_view bucket) override {
    return DbScan(db_, bucket);
  }

 private:
  sqlite3* db_;
  std::vector<std::string>& touched_;
};

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, std::chrono::milliseconds lockWait) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, static_cast<int>(lockWait.count()));
  // The lock is taken by the first transaction and kept until the close;
  // the journal stays as a file of its own mode (the database's).
  Error e = Exec(db, "PRAGMA locking_mode = EXCLUSIVE");
  if (!e) e = Exec(db, "PRAGMA journal_mode = TRUNCATE");
  if (!e) e = Exec(db, "BEGIN EXCLUSIVE");
  if (!e) {
    e = Exec(db,
             "CREATE TABLE IF NOT EXISTS kv (bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
             "PRIMARY KEY (bucket, key)) WITHOUT ROWID");
  }
  // A schema read alone does not look at every page; a quick check finds a
  // damaged file at open rather than at some later write.
  if (!e) {
    Stmt s(db, "PRAGMA quick_check");
    if (!s.ok()) {
      e = IsInvalid(sqlite3_errcode(db)) ? ErrInvalid : s.err();
    } else {
      const int step = s.Step();
      if (step == SQLITE_ROW) {
        if (s.Column(0) != "ok") e = ErrInvalid;
      } else if (IsInvalid(step)) {
        e = ErrInvalid;
      } else if (step != SQLITE_DONE) {
        e = SqlError(db, step);
      }
    }
  }
  if (!e) e = Exec(db, "COMMIT");
  if (e) {
    sqlite3_close_v2(db);
    return e;
  }
  return std::shared_ptr<Database>(new Database(db));
}

Database::Database(sqlite3* db) : db_(db) { writer_ = std::thread([this] { WriterLoop(); }); }

Database::~Database() { (void)Close(); }

Error Database::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard dl(dbMu_);
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Error::New(sqlite3_errstr(rc));
  return {};
}

bool Database::Enqueue(Op op) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    op.seq = nextSeq_++;
    if (op.kind == Op::kPut) {
      overlay_[{op.bucket, op.key}] = Pending{op.value, op.seq};
    } else if (op.kind == Op::kDelete) {
      overlay_[{op.bucket, op.key}] = Pending{std::nullopt, op.seq};
    }
    queue_.push_back(std::move(op));
  }
  cv_.notify_one();
  return true;
}

void Database::Put(std::string bucket, std::string key, std::string value) {
  Enqueue(Op{Op::kPut, std::move(bucket), std::move(key), std::move(value), {}, {}});
}

void Database::Delete(std::string bucket, std::string key) {
  Enqueue(Op{Op::kDelete, std::move(bucket), std::move(key), {}, {}, {}});
}

Error Database::Update(std::function<Error(Tx&)> fn) {
  auto done = std::make_shared<std::pair<bool, Error>>(false, Error());
  if (!Enqueue(Op{Op::kFunc, {}, {}, {}, std::move(fn), done})) return Error::New("database closed");
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [&] { return done->first; });
  return done->second;
}

void Database::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t target = nextSeq_ - 1;
  doneCv_.wait(lk, [&] { return doneSeq_ >= target; });
}

Result<const std::map<std::string, std::string>*> Database::Mirror(std::unique_lock<std::mutex>& lk,
                                                                  std::string_view bucket) {
  for (;;) {
    auto it = mirror_.find(bucket);
    if (it != mirror_.end()) return &it->second;
    lk.unlock();
    Result<std::vector<std::pair<std::string, std::string>>> rows = std::vector<std::pair<std::string, std::string>>{};
    {
      std::lock_guard dl(dbMu_);
      if (db_ != nullptr) rows = DbScan(db_, bucket);
      lk.lock();
      if (!rows.ok()) return rows.error();
      // Loaded under dbMu_, so no commit slipped in between; a writer that
      // dropped the bucket meanwhile is after this load.
      if (mirror_.find(bucket) == mirror_.end()) {
        auto& m = mirror_[std::string(bucket)];
        for (auto& [k, v] : *rows) m.emplace(std::move(k), std::move(v));
      }
    }
  }
}

Result<std::optional<std::string>> Database::Get(std::string_view bucket, std::string_view key) {
  std::unique_lock lk(mu_);
  auto it = overlay_.find(std::pair<std::string, std::string>(bucket, key));
  if (it != overlay_.end()) return it->second.value;
  auto m = Mirror(lk, bucket);
  if (!m.ok()) return m.error();
  // The overlay may have gained the key while the bucket loaded.
  it = overlay_.find(std::pair<std::string, std::string>(bucket, key));
  if (it != overlay_.end()) return it->second.value;
  auto v = (*m)->find(std::string(key));
  if (v == (*m)->end()) return std::optional<std::string>();
  return std::optional<std::string>(v->second);
}

Result<std::vector<std::pair<std::string, std::string>>> Database::Scan(std::string_view bucket) {
  std::unique_lock lk(mu_);
  auto m = Mirror(lk, bucket);
  if (!m.ok()) return m.error();
  std::map<std::string, std::string> merged = **m;
  for (auto it = overlay_.lower_bound(std::pair<std::string, std::string>(bucket, ""));
       it != overlay_.end() && it->first.first == bucket; ++it) {
    if (it->second.value) {
      merged[it->first.second] = *it->second.value;
    } else {
      merged.erase(it->first.second);
    }
  }
  return std::vector<std::pair<std::string, std::string>>(merged.begin(), merged.end());
}

Error Database::RunBatch(std::vector<Op>& ops, std::vector<std::string>& touched) {
  std::vector<std::string> funcTouched;
  SqlTx tx(db_, funcTouched);
  if (Error e = Exec(db_, "BEGIN IMMEDIATE")) return e;
  for (auto& op : ops) {
    Error e;
    switch (op.kind) {
      case Op::kPut: e = DbWrite(db_, kPutSql, op.bucket, op.key, op.value, 3); break;
      case Op::kDelete: e = DbWrite(db_, kDeleteSql, op.bucket, op.key, {}, 2); break;
      case Op::kFunc: {
        if ((e = Exec(db_, "SAVEPOINT fn"))) break;
        Error fe = op.fn(tx);
        if (fe) {
          (void)Exec(db_, "ROLLBACK TO fn");
        }
        e = Exec(db_, "RELEASE fn");
        op.done->second = fe;
        break;
      }
    }
    if (e) {
      (void)Exec(db_, "ROLLBACK");
      return e;
    }
  }
  if (Error e = Exec(db_, "COMMIT")) {
    (void)Exec(db_, "ROLLBACK");
    return e;
  }
  touched.insert(touched.end(), funcTouched.begin(), funcTouched.end());
  return {};
}

void Database::WriterLoop() {
  for (;;) {
    std::vector<Op> ops;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) break;
      ops.swap(queue_);
    }
    const uint64_t last = ops.back().seq;
    Error batchErr;
    std::vector<std::string> touched;
    {
      std::lock_guard dl(dbMu_);
      batchErr = RunBatch(ops, touched);
      if (batchErr) {
        // The puts and deletes of the batch are dropped; each function
        // gets a transaction of its own.
        for (auto& op : ops) {
          if (op.kind != Op::kFunc) continue;
          std::vector<Op> alone;
          alone.push_back(std::move(op));
          Error e = RunBatch(alone, touched);
          op = std::move(alone.front());
          if (e) op.done->second = e;
        }
      }
      std::lock_guard lk(mu_);
      if (!batchErr) {
        for (const auto& op : ops) {
          auto m = mirror_.find(op.bucket);
          if (op.kind == Op::kFunc || m == mirror_.end()) continue;
          if (op.kind == Op::kPut) {
            m->second[op.key] = op.value;
          } else {
            m->second.erase(op.key);
          }
        }
      }
      for (const auto& b : touched) mirror_.erase(b);
      for (auto it = overlay_.begin(); it != overlay_.end();) {
        if (it->second.seq <= last) {
          it = overlay_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& op : ops) {
        if (op.kind == Op::kFunc) op.done->first = true;
      }
      doneSeq_ = last;
    }
    if (batchErr && onWriteFailure_) onWriteFailure_(batchErr);
    doneCv_.notify_all();
  }
  std::lock_guard lk(mu_);
  doneSeq_ = nextSeq_ - 1;
  doneCv_.notify_all();
}

}  // namespace veltrane::cachefile
