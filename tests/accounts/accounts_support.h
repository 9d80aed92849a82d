// Shared pieces of the accounts tests: a headless application whose session
// store is the real one (Secret Service) or an in-memory one, and
// secret-tool as the independent reader and writer of the keyring.
#pragma once

#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/kernel_api/test_support.h"
#include "app/paths/paths.h"
#include "app/process/child.h"
#include "app/session/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrix::testing {

using session_store::Session;
using session_store::SessionStore;

struct ToolResult {
  int code = -1;
  std::string out;
};

// Runs a program of the machine (secret-tool, sh) to its end.
inline ToolResult Tool(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  auto run = process::RunOutput(cmd, std::chrono::seconds(30));
  auto r = kernel_api::testing::RunTask(std::move(run));
  if (!r) return {};
  return ToolResult{r->status.code.value_or(-1), r->out};
}

// What `secret-tool lookup service <s> account <a>` prints; "<none>" when
// it finds nothing.
inline std::string Lookup(const std::string& service, const std::string& account) {
  auto r = Tool({"secret-tool", "lookup", "service", service, "account", account});
  return r.code == 0 ? r.out : "<none>";
}

// Stores an item the way another program of the desktop would.
inline void StoreWithSecretTool(const std::string& service, const std::string& account, const std::string& secret) {
  auto r = Tool({"sh", "-c", "printf %s \"$1\" | secret-tool store --label=other-program service \"$2\" account \"$3\"", "sh",
                 secret, service, account});
  ASSERT_EQ(r.code, 0) << "secret-tool store failed";
}

inline void ClearWithSecretTool(const std::string& service, const std::string& account) {
  Tool({"secret-tool", "clear", "service", service, "account", account});
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Credentials in memory, for the cases the keyring cannot be made to show.
struct MemoryCreds {
  std::optional<Session> s;
  std::optional<std::string> b;
};

class MemoryBackend : public session_store::SessionBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryCreds> c) : c_(std::move(c)) {}
  AppResult<std::optional<Session>> Load() override { return c_->s; }
  AppResult<void> Save(const Session& s) override {
    c_->s = s;
    return {};
  }
  AppResult<void> Clear() override {
    c_->s.reset();
    return {};
  }

 private:
  std::shared_ptr<MemoryCreds> c_;
};

class MemoryBind : public session_store::SessionBindStore {
 public:
  explicit MemoryBind(std::shared_ptr<MemoryCreds> c) : c_(std::move(c)) {}
  AppResult<std::optional<std::string>> Get() override { return c_->b; }
  AppResult<void> Set(const std::string& n) override {
    c_->b = n;
    return {};
  }
  AppResult<void> Delete() override {
    c_->b.reset();
    return {};
  }

 private:
  std::shared_ptr<MemoryCreds> c_;
};

// A store over memory whose writes can be refused.
class MemoryStore : public SessionStore {
 public:
  explicit MemoryStore(const std::string& marker, std::shared_ptr<MemoryCreds> c = std::make_shared<MemoryCreds>())
      : SessionStore(marker, std::make_shared<MemoryBackend>(c), std::make_unique<MemoryBind>(c)) {}
  AppResult<void> Save(const Session& s) override {
    if (refuse_save) return Fail(AppError::SessionStore("set: refused by the test"));
    return SessionStore::Save(s);
  }
  bool refuse_save = false;
};

// The application-data directory of a harness, created.
inline std::string AppData(headless::Harness& h) {
  auto dir = paths::AppDataDir(h.app());
  EXPECT_TRUE(dir.ok());
  EXPECT_TRUE(paths::CreateDirAll(*dir).ok());
  return *dir;
}

}  // namespace tamrix::testing
