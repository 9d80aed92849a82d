#include "app/stats/model/store.h"

#include "app/config/settings.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <charconv>
#include <cstdlib>

namespace tamrix::stats::model {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::stats::model";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS usage_bucket (\n"
    "  dim INTEGER NOT NULL,\n"
    "  bucket INTEGER NOT NULL,\n"
    "  key TEXT NOT NULL,\n"
    "  up INTEGER NOT NULL DEFAULT 0,\n"
    "  down INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (dim, bucket, key)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  k TEXT PRIMARY KEY,\n"
    "  v TEXT NOT NULL\n"
    ");";

constexpr std::string_view kMetaUpsert =
    "INSERT INTO meta (k, v) VALUES (?1, ?2)\n"
    "ON CONFLICT(k) DO UPDATE SET v = excluded.v";

Expected<void, std::string> Setup(Db& db) {
  if (auto r = db.Exec("PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = db.Exec("PRAGMA synchronous=NORMAL"); !r) return r;
  if (auto r = db.Exec(kSchema); !r) return r;
  auto q = db.Prepare("SELECT COALESCE((SELECT v FROM meta WHERE k='schema_version'), '0')");
  if (!q) return Fail(q.error());
  auto row = q->Step();
  if (!row) return Fail(row.error());
  std::string text = *row ? q->Text(0) : "0";
  int64_t version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  if (ec != std::errc() || end != text.data() + text.size() || version <= 0) return MetaSet(db, "schema_version", "1");
  return {};
}

}  // namespace

Expected<void, std::string> OpenStore(StatsStore& store, const std::string& path) {
  std::lock_guard lk(store.mu);
  if (store.conn) return {};
  if (!json::IsValidUtf8(path)) return Fail(std::string("path is not valid Unicode"));
  auto db = Db::Open(path);
  if (!db) return Fail(db.error());
  if (auto r = Setup(**db); !r) return r;
  store.conn = std::move(db).value();
  return {};
}

Expected<std::optional<std::string>, std::string> MetaGet(Db& db, std::string_view key) {
  auto q = db.Cached("SELECT v FROM meta WHERE k = ?1");
  if (!q) return Fail(q.error());
  (*q)->Bind(1, key);
  auto row = (*q)->Step();
  if (!row) return Fail(row.error());
  std::optional<std::string> v;
  if (*row) v = (*q)->Text(0);
  (*q)->Reset();
  return v;
}

Expected<void, std::string> MetaSet(Db& db, std::string_view key, std::string_view value) {
  auto q = db.Cached(kMetaUpsert);
  if (!q) return Fail(q.error());
  return (*q)->Bind(1, key).Bind(2, value).Run();
}

std::optional<uint64_t> DecodeSetting(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v;
  if (std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

uint64_t DefaultSetting(const SettingSpec& spec) {
  std::string name = "VELTRANE_CONFIG_STATS_" + std::string(spec.suffix);
  const char* raw = std::getenv(name.c_str());
  if (!raw || !json::IsValidUtf8(raw)) return spec.builtin;
  std::string_view t = config::TrimSpace(raw);
  if (t.empty()) return spec.builtin;
  if (auto v = DecodeSetting(t)) return spec.Clamp(*v);
  log::Warn(kTarget, "invalid stats env default; keeping fallback", {{"key", name}, {"value", std::string(t)}});
  return spec.builtin;
}

Expected<uint64_t, std::string> ReadSetting(Db& db, const SettingSpec& spec) {
  auto stored = MetaGet(db, spec.key);
  if (!stored) return Fail(stored.error());
  if (*stored) {
    if (auto v = DecodeSetting(**stored)) return spec.Clamp(*v);
  }
  return DefaultSetting(spec);
}

}  // namespace tamrix::stats::model
