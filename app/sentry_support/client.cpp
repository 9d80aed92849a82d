#include "app/config/settings.h"
#include "app/json/reader.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/sentry_support/event.h"
#include "app/sentry_support/sentry.h"
#include "app/shell/context.h"

#include <boost/json/value.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#ifndef TAMRIX_BUILTIN_SENTRY_DSN
#define TAMRIX_BUILTIN_SENTRY_DSN ""
#endif

namespace tamrix::sentry_support {

namespace bj = boost::json;

// ---------------------------------------------------------------- settings

const std::string& ReleaseName() {
  // Filled once, under the guard of a function-local static.
  static const std::string release = [] {
    AppContext ctx = DefaultAppContext();
    return ctx.product_name + "@" + ctx.version;
  }();
  return release;
}

std::string_view BuiltinDsn() { return TAMRIX_BUILTIN_SENTRY_DSN; }

std::optional<std::string> ErrorReportDsnFrom(const char* env_value, std::string_view builtin) {
  std::string_view raw = builtin;
  if (env_value && json::IsValidUtf8(env_value)) raw = env_value;
  std::string_view trimmed = config::TrimSpace(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> ErrorReportDsn() {
  return ErrorReportDsnFrom(std::getenv("VELTRANE_SENTRY_DSN"), BuiltinDsn());
}

std::optional<Dsn> Dsn::Parse(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash), path = rest.substr(slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = authority.substr(0, at);
  d.host = std::string(authority.substr(at + 1));
  d.public_key = std::string(user.substr(0, user.find(':')));
  if (d.public_key.empty() || d.host.empty()) return std::nullopt;
  for (char c : d.host) {
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '@') return std::nullopt;
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last + 1));
  if (d.project_id.empty() || path.find_first_of("?# ") != std::string_view::npos) return std::nullopt;
  return d;
}

std::string Dsn::EnvelopeUrl() const { return fmt::format("{}://{}{}api/{}/envelope/", scheme, host, path, project_id); }

std::string Dsn::AuthHeader() const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=tamrix/{}", public_key,
                     DefaultAppContext().version);
}

ClientOptions DefaultClientOptions(Dsn dsn) {
  ClientOptions o;
  o.dsn = std::move(dsn);
  o.release = ReleaseName();
  const char* env = std::getenv("SENTRY_ENVIRONMENT");
  o.environment = env ? env : "production";
  o.sample_rate = 1.0;
  o.max_breadcrumbs = 100;
  o.shutdown_timeout = std::chrono::milliseconds(2000);
  return o;
}

// ---------------------------------------------------------------- events

namespace detail {

std::string NewEventId() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

bj::array Frames(void* const* addrs, int n) {
  bj::array frames;
  for (int i = n - 1; i >= 0; --i) {
    bj::object f;
    f["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(addrs[i]));
    frames.push_back(std::move(f));
  }
  return frames;
}

bj::array ModulesFromMaps(std::string_view maps) {
  struct Range {
    uint64_t lo = UINT64_MAX, hi = 0;
  };
  std::map<std::string, Range> by_path;
  std::vector<std::string> order;
  std::istringstream in{std::string(maps)};
  for (std::string line; std::getline(in, line);) {
    // start-end perms offset dev inode path
    std::istringstream ls(line);
    std::string range, perms, offset, dev, inode, path;
    ls >> range >> perms >> offset >> dev >> inode;
    std::getline(ls >> std::ws, path);
    if (path.empty() || path[0] != '/') continue;
    auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    uint64_t lo = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    uint64_t hi = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    auto [it, fresh] = by_path.try_emplace(path);
    if (fresh) order.push_back(path);
    it->second.lo = std::min(it->second.lo, lo);
    it->second.hi = std::max(it->second.hi, hi);
  }
  bj::array images;
  for (const auto& p : order) {
    const Range& r = by_path[p];
    bj::object img;
    img["type"] = "elf";
    img["code_file"] = json::Utf8Lossy(p);
    img["image_addr"] = fmt::format("{:#x}", r.lo);
    img["image_size"] = r.hi - r.lo;
    images.push_back(std::move(img));
  }
  return images;
}

bj::object Contexts() {
  bj::object os, device;
  os["name"] = "Linux";
  struct utsname u {};
  if (uname(&u) == 0) {
    os["kernel_version"] = json::Utf8Lossy(u.release);
    device["arch"] = json::Utf8Lossy(u.machine);
  }
  std::ifstream rel("/etc/os-release");
  for (std::string line; std::getline(rel, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    os["version"] = json::Utf8Lossy(v);
  }
  bj::object ctx;
  ctx["os"] = std::move(os);
  ctx["device"] = std::move(device);
  return ctx;
}

bj::object Exception(std::string type, std::string value, std::string mechanism) {
  bj::object e;
  e["type"] = json::Utf8Lossy(type);
  e["value"] = json::Utf8Lossy(value);
  bj::object m;
  m["type"] = std::move(mechanism);
  m["handled"] = false;
  e["mechanism"] = std::move(m);
  return e;
}

std::string EventEnvelope(const std::string& event_id, const std::string& dsn, const std::string& event_json) {
  json::Writer header;
  header.BeginObject().Key("event_id").String(event_id).Key("dsn").String(dsn);
  header.Key("sent_at").String(NowRfc3339()).EndObject();
  json::Writer item;
  item.BeginObject().Key("type").String("event").Key("length").Uint(event_json.size()).EndObject();
  return header.str() + "\n" + item.str() + "\n" + event_json + "\n";
}

}  // namespace detail

// ---------------------------------------------------------------- transport

namespace {

constexpr size_t kQueueLimit = 64;

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Sends envelopes one after another from its own thread.
struct Client::Transport {
  explicit Transport(const Dsn& dsn) : url(dsn.EnvelopeUrl()), auth("X-Sentry-Auth: " + dsn.AuthHeader()) {
    GlobalCurlInit();
    thread = std::thread([this] { Run(); });
  }
  ~Transport() { Stop(std::chrono::milliseconds(0)); }

  bool Enqueue(std::string envelope) {
    {
      std::lock_guard lk(mu);
      if (stopping || queue.size() >= kQueueLimit) return false;
      queue.push_back(std::move(envelope));
    }
    cv.notify_all();
    return true;
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return idle.wait_for(lk, timeout, [&] { return queue.empty() && !busy; });
  }

  void Stop(std::chrono::milliseconds timeout) {
    Flush(timeout);
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    // Whatever is still on its way is given up.
    abort.store(true);
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void Run() {
    for (;;) {
      std::string body;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (stopping) {
          queue.clear();
          busy = false;
          idle.notify_all();
          return;
        }
        body = std::move(queue.front());
        queue.pop_front();
        busy = true;
      }
      Post(body);
      {
        std::lock_guard lk(mu);
        busy = false;
      }
      idle.notify_all();
    }
  }

  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transport*>(self)->abort.load() ? 1 : 0;
  }

  // Failed uploads are the client's business: nobody is told.
  void Post(const std::string& body) {
    CURL* h = curl_easy_init();
    if (!h) return;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tamrix");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }

  std::string url, auth;
  std::mutex mu;
  std::condition_variable cv, idle;
  std::deque<std::string> queue;
  bool busy = false, stopping = false;
  std::atomic<bool> abort{false};
  std::thread thread;
};

struct Client::Crumbs {
  mutable std::mutex mu;
  std::deque<bj::value> list;
  std::function<void(const std::string&)> observer;
};

namespace {

std::mutex g_current_mu;
std::shared_ptr<Client> g_current;

Expected<bj::object, std::string> ReadObject(std::string_view text, std::string_view what) {
  auto v = json::Read(text);
  if (!v) return Fail(fmt::format("invalid {}: {}", what, v.error().Display()));
  if (!v->is_object()) return Fail(fmt::format("invalid {}: not a JSON object", what));
  return std::move(v->as_object());
}

}  // namespace

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)), transport_(std::make_unique<Transport>(opts_.dsn)), crumbs_(std::make_unique<Crumbs>()) {}

Client::~Client() { Close(); }

std::shared_ptr<Client> Client::Current() {
  std::lock_guard lk(g_current_mu);
  return g_current;
}

void Client::SetCurrent(std::shared_ptr<Client> c) {
  std::lock_guard lk(g_current_mu);
  g_current = std::move(c);
}

std::string Client::CaptureEvent(std::string_view event_json) {
  bj::object ev;
  if (auto o = ReadObject(event_json, "event")) ev = std::move(o).value();
  if (!ev.contains("event_id")) ev["event_id"] = detail::NewEventId();
  std::string id = ev["event_id"].is_string() ? std::string(ev["event_id"].get_string()) : detail::NewEventId();
  if (!ev.contains("timestamp")) ev["timestamp"] = detail::NowRfc3339();
  if (!ev.contains("platform")) ev["platform"] = "native";
  if (!ev.contains("level")) ev["level"] = "error";
  ev["release"] = opts_.release;
  ev["environment"] = opts_.environment;
  bj::object sdk;
  sdk["name"] = "tamrix.native";
  sdk["version"] = DefaultAppContext().version;
  ev["sdk"] = std::move(sdk);
  if (!ev.contains("contexts")) ev["contexts"] = detail::Contexts();
  if (!ev.contains("debug_meta")) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream ss;
    ss << maps.rdbuf();
    bj::object meta;
    meta["images"] = detail::ModulesFromMaps(ss.str());
    ev["debug_meta"] = std::move(meta);
  }
  if (!ev.contains("breadcrumbs")) {
    std::lock_guard lk(crumbs_->mu);
    if (!crumbs_->list.empty()) {
      bj::object b;
      b["values"] = bj::array(crumbs_->list.begin(), crumbs_->list.end());
      ev["breadcrumbs"] = std::move(b);
    }
  }
  if (opts_.sample_rate < 1.0) {
    unsigned char r = 0;
    if (getrandom(&r, 1, 0) == 1 && r / 255.0 >= opts_.sample_rate) return id;
  }
  transport_->Enqueue(detail::EventEnvelope(id, opts_.dsn.text, json::Write(bj::value(std::move(ev)))));
  return id;
}

Expected<void, std::string> Client::AddBreadcrumb(std::string_view crumb_json) {
  auto o = ReadObject(crumb_json, "breadcrumb");
  if (!o) return Fail(std::move(o).error());
  if (!o->contains("timestamp")) (*o)["timestamp"] = detail::NowRfc3339();
  std::string text = json::Write(bj::value(*o));
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lk(crumbs_->mu);
    crumbs_->list.push_back(bj::value(std::move(o).value()));
    while (crumbs_->list.size() > opts_.max_breadcrumbs) crumbs_->list.pop_front();
    observer = crumbs_->observer;
  }
  if (observer) observer(text);
  return {};
}

size_t Client::Breadcrumbs() const {
  std::lock_guard lk(crumbs_->mu);
  return crumbs_->list.size();
}

void Client::OnBreadcrumb(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(crumbs_->mu);
  crumbs_->observer = std::move(fn);
}

Expected<void, std::string> Client::SendEnvelope(std::string_view envelope) {
  auto nl = envelope.find('\n');
  std::string_view first = envelope.substr(0, nl);
  auto header = ReadObject(first, "envelope header");
  if (!header) return Fail(std::move(header).error());
  // The web UI's script carries a placeholder DSN; the reports go under ours.
  (*header)["dsn"] = opts_.dsn.text;
  std::string out = json::Write(bj::value(std::move(header).value()));
  if (nl != std::string_view::npos) out.append(envelope.substr(nl));
  if (!transport_->Enqueue(std::move(out))) return Fail(std::string("envelope dropped: the send queue is full"));
  return {};
}

bool Client::Flush(std::chrono::milliseconds timeout) { return transport_->Flush(timeout); }

void Client::Close() {
  if (transport_) transport_->Stop(opts_.shutdown_timeout);
}

Expected<void, std::string> BridgeEnvelope(std::string_view envelope) {
  auto c = Client::Current();
  if (!c) return Fail(std::string("error reporting is off"));
  return c->SendEnvelope(envelope);
}

Expected<void, std::string> BridgeBreadcrumb(const boost::json::value& crumb) {
  auto c = Client::Current();
  if (!c) return Fail(std::string("error reporting is off"));
  if (!crumb.is_object()) return Fail(std::string("invalid breadcrumb: not a JSON object"));
  return c->AddBreadcrumb(json::Write(crumb));
}

}  // namespace tamrix::sentry_support
