#include "app/session_store/keyring.h"

#include "app/logging/log.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tamrix::session_store {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::session_store";

// The schema name is not part of a lookup, so items of other programs with
// the same two attributes count as well.
const SecretSchema kSchema = {
    "org.tamrix.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GUnref<T>>;

struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

struct Attrs {
  GHashTable* t;
  Attrs(const std::string& service, const std::string& account)
      : t(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attrs() { g_hash_table_unref(t); }
};

using Failure = Credential::Failure;

struct Opened {
  GRef<SecretService> service;
  GRef<SecretCollection> collection;  // null: there is no default collection
};

// The Secret Service and its default collection, unlocked.
Expected<Opened, Failure> Open(bool create, GCancellable* cancel) {
  ErrorBox err;
  Opened o;
  o.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err.e));
  if (!o.service) return Fail(Failure{true, err.text()});
  o.collection.reset(
      secret_collection_for_alias_sync(o.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err.e));
  if (err.e) return Fail(Failure{true, err.text()});
  if (!o.collection) {
    if (!create) return o;
    o.collection.reset(secret_collection_create_sync(o.service.get(), "Login", SECRET_COLLECTION_DEFAULT,
                                                     SECRET_COLLECTION_CREATE_NONE, cancel, &err.e));
    if (!o.collection) return Fail(Failure{true, err.text()});
  }
  if (secret_collection_get_locked(o.collection.get())) {
    GList objects{o.collection.get(), nullptr, nullptr};
    secret_service_unlock_sync(o.service.get(), &objects, cancel, nullptr, &err.e);
    if (err.e) return Fail(Failure{true, err.text()});
    if (secret_collection_get_locked(o.collection.get())) {
      return Fail(Failure{true, "the default collection is locked and could not be unlocked"});
    }
  }
  return o;
}

struct ItemList {
  GList* l = nullptr;
  ~ItemList() { g_list_free_full(l, g_object_unref); }
};

Expected<void, Failure> Search(const Opened& o, const std::string& service, const std::string& account, bool secrets,
                               ItemList& out, GCancellable* cancel) {
  if (!o.collection) return {};
  Attrs attrs(service, account);
  ErrorBox err;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  out.l = secret_collection_search_sync(o.collection.get(), &kSchema, attrs.t, flags, cancel, &err.e);
  if (err.e) return Fail(Failure{false, err.text()});
  return {};
}


std::atomic<int64_t> g_deadline_ms{30000};

// Runs op on a thread of its own and waits for it until the deadline: a
// keyring that prompts nobody sees, or never answers, must not hold the
// caller. Past the deadline op is cancelled and left to end by itself.
template <typename R>
Expected<R, Failure> Bounded(std::function<Expected<R, Failure>(GCancellable*)> op) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Expected<R, Failure>> result;
    GCancellable* cancel = g_cancellable_new();
    ~Shared() { g_object_unref(cancel); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, op = std::move(op)] {
    auto r = op(shared->cancel);
    std::lock_guard lk(shared->mu);
    shared->result.emplace(std::move(r));
    shared->done.notify_all();
  }).detach();
  const auto limit = std::chrono::milliseconds(g_deadline_ms.load());
  std::unique_lock lk(shared->mu);
  if (shared->done.wait_for(lk, limit, [&] { return shared->result.has_value(); })) return std::move(*shared->result);
  g_cancellable_cancel(shared->cancel);
  log::Warn(kTarget, "session_store: the Secret Service did not answer in time; call cancelled",
            {{"deadline_ms", std::to_string(limit.count())}});
  return Fail(Failure{true, fmt::format("the Secret Service did not answer within {} s; unlock or create the default "
                                        "keyring in the desktop's password manager and try again",
                                        (limit.count() + 999) / 1000)});
}

}  // namespace

void SetKeyringDeadline(std::chrono::milliseconds limit) { g_deadline_ms.store(limit.count()); }

size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

Expected<std::optional<std::string>, Failure> Credential::Get() const {
  return Bounded<std::optional<std::string>>([service_ = service_, account_ = account_](GCancellable* cancel)
                                                 -> Expected<std::optional<std::string>, Failure> {
    auto o = Open(false, cancel);
    if (!o) return Fail(std::move(o).error());
    ItemList items;
    if (auto s = Search(*o, service_, account_, true, items, cancel); !s) return Fail(s.error());
    // With several, the one written last.
    SecretItem* best = nullptr;
    for (GList* i = items.l; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (!best || secret_item_get_modified(item) >= secret_item_get_modified(best)) best = item;
    }
    if (!best) return std::optional<std::string>();
    SecretValue* v = secret_item_get_secret(best);
    if (!v) return Fail(Failure{false, "the item's secret could not be read"});
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(v);
    return std::optional<std::string>(std::move(out));
  });
}

Expected<void, Failure> Credential::Set(const std::string& secret) const {
  if (Utf16Units(secret) > kMaxSecretUnits) {
    return Fail(Failure{false, "the secret is longer than the credential store takes (1280 UTF-16 code units)"});
  }
  return Bounded<void>([service_ = service_, account_ = account_, label = Label(),
                        secret](GCancellable* cancel) -> Expected<void, Failure> {
    auto o = Open(true, cancel);
    if (!o) return Fail(std::move(o).error());
    ItemList before;
    if (auto s = Search(*o, service_, account_, false, before, cancel); !s) return Fail(s.error());
    Attrs attrs(service_, account_);
    ErrorBox err;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GRef<SecretItem> item(secret_item_create_sync(o->collection.get(), &kSchema, attrs.t, label.c_str(), value,
                                                  SECRET_ITEM_CREATE_REPLACE, cancel, &err.e));
    secret_value_unref(value);
    if (!item) return Fail(Failure{false, err.text()});
    // Items of the same credential written by other programs would shadow it.
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
    for (GList* i = before.l; i; i = i->next) {
      auto* old = static_cast<SecretItem*>(i->data);
      if (path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(old))) continue;
      ErrorBox ignored;
      secret_item_delete_sync(old, cancel, &ignored.e);
    }
    return {};
  });
}

Expected<void, Failure> Credential::Delete() const {
  return Bounded<void>([service_ = service_, account_ = account_](GCancellable* cancel) -> Expected<void, Failure> {
    auto o = Open(false, cancel);
    if (!o) return Fail(std::move(o).error());
    ItemList items;
    if (auto s = Search(*o, service_, account_, false, items, cancel); !s) return Fail(s.error());
    for (GList* i = items.l; i; i = i->next) {
      ErrorBox err;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(i->data), cancel, &err.e)) {
        return Fail(Failure{false, err.text()});
      }
    }
    return {};
  });
}

namespace {

AppError StoreError(const Failure& f, std::string_view entry, std::string_view op) {
  return AppError::SessionStore(std::string(f.entry ? entry : op) + f.text);
}

}  // namespace

AppResult<std::optional<Session>> KeyringSessionBackend::Load() {
  auto secret = cred_.Get();
  if (!secret) return Fail(StoreError(secret.error(), "entry: ", "get: "));
  if (!*secret) return std::optional<Session>();
  auto s = ReadSession(**secret);
  if (!s) {
    log::Error(kTarget, "session_store: corrupt blob in keyring; treating as no session",
               {{"error", s.error().Display()}});
    return std::optional<Session>();
  }
  return std::optional<Session>(std::move(s).value());
}

AppResult<void> KeyringSessionBackend::Save(const Session& s) {
  if (auto r = cred_.Set(SessionToJson(s)); !r) return Fail(StoreError(r.error(), "entry: ", "set: "));
  return {};
}

AppResult<void> KeyringSessionBackend::Clear() {
  if (auto r = cred_.Delete(); !r) return Fail(StoreError(r.error(), "entry: ", "delete: "));
  return {};
}

AppResult<std::optional<std::string>> KeyringSessionBind::Get() {
  auto secret = cred_.Get();
  if (!secret) return Fail(StoreError(secret.error(), "bind entry: ", "bind get: "));
  return std::move(secret).value();
}

AppResult<void> KeyringSessionBind::Set(const std::string& nonce) {
  if (auto r = cred_.Set(nonce); !r) return Fail(StoreError(r.error(), "bind entry: ", "bind set: "));
  return {};
}

AppResult<void> KeyringSessionBind::Delete() {
  if (auto r = cred_.Delete(); !r) return Fail(StoreError(r.error(), "bind entry: ", "bind delete: "));
  return {};
}

}  // namespace tamrix::session_store
