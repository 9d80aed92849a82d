// The SQLite side of the cache file: one (bucket, key, value) table, the
// exclusive lock, and the writer thread that commits queued puts and
// deletes and waiting functions in one transaction per burst.
#pragma once

#include "core/common/errors/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrane::cachefile {

// Reads and writes inside a running transaction.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Error Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual Error Delete(std::string_view bucket, std::string_view key) = 0;
  virtual Error DropBucket(std::string_view bucket) = 0;
  // Every pair of the bucket in key byte order.
  virtual Result<std::vector<std::pair<std::string, std::string>>> Scan(std::string_view bucket) = 0;
};

class Database {
 public:
  // "invalid database" when the file is not a database or is damaged (the
  // caller recreates it); any other failure as SQLite reports it.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, std::chrono::milliseconds lockWait);
  static const Error ErrInvalid;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Written behind: visible to Get and Scan at once.
  void Put(std::string bucket, std::string key, std::string value);
  void Delete(std::string bucket, std::string key);
  // Runs fn in the next batch under a savepoint of its own and waits for
  // the commit; a failing fn is rolled back alone. When the batch's commit
  // fails, fn runs again in a transaction of its own.
  Error Update(std::function<Error(Tx&)> fn);
  // A read of the committed state with the queued writes laid over it.
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  Result<std::vector<std::pair<std::string, std::string>>> Scan(std::string_view bucket);
  // Waits until everything queued before the call is committed or dropped.
  void Flush();
  // Flushes, stops the writer and closes the connection.
  Error Close();

  // Called by the writer with the error of a batch that was dropped.
  void SetWriteFailureHook(std::function<void(const Error&)> hook) { onWriteFailure_ = std::move(hook); }

 private:
  struct Op {
    enum Kind { kPut, kDelete, kFunc } kind;
    std::string bucket, key, value;
    std::function<Error(Tx&)> fn;
    std::shared_ptr<std::pair<bool, Error>> done;  // kFunc: set when finished
    uint64_t seq = 0;
  };
  struct Pending {
    std::optional<std::string> value;  // none: deleted
    uint64_t seq = 0;
  };
  class SqlTx;
  explicit Database(sqlite3* db);
  // False once closing: the op is not queued.
  bool Enqueue(Op op);
  void WriterLoop();
  Error RunBatch(std::vector<Op>& ops, std::vector<std::string>& touched);
  // With mu_ held: the committed bucket, loading it first (dbMu_ is taken
  // with mu_ released, so lk is unlocked and locked again).
  Result<const std::map<std::string, std::string>*> Mirror(std::unique_lock<std::mutex>& lk, std::string_view bucket);

  sqlite3* db_;
  std::mutex dbMu_;  // the connection; taken before mu_ when both are held

  std::mutex mu_;  // queue, overlay, sequence numbers
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::vector<Op> queue_;
  std::map<std::pair<std::string, std::string>, Pending, std::less<>> overlay_;
  // The committed content of each bucket read so far, so that reads never
  // wait behind a commit. Updated by the writer after each batch; a bucket
  // a function changed is dropped here and read again when next needed.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> mirror_;
  uint64_t nextSeq_ = 1;
  uint64_t doneSeq_ = 0;
  bool stop_ = false;
  bool closed_ = false;
  std::function<void(const Error&)> onWriteFailure_;
  std::thread writer_;
};

}  // namespace veltrane::cachefile
