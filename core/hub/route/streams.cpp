// The traffic, memory and log streams.
#include "core/common/runtime/runtime.h"
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/hub/route/websocket.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <ctime>
#include <deque>
#include <mutex>

namespace veltrane::hub::route {

namespace {

namespace json = boost::json;

json::string_view View(std::string_view s) { return {s.data(), s.size()}; }

// Calls record(buffer) once a second, the first time a second after the
// start, and sends what it leaves in the buffer until a send fails.
template <typename F>
asio::awaitable<void> Tick(RecordSink& sink, F& record) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  std::string buf;
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(use_nothrow);
    buf.clear();
    record(buf);
    if (auto err = co_await sink.Send(buf)) co_return;
  }
}

asio::awaitable<void> traffic(Request& req, ResponseWriter& w) {
  auto sink = co_await RecordSink::Open(req, w);
  if (!sink) co_return;
  auto& m = tunnel::statistic::DefaultManager();
  auto record = [&m](std::string& buf) {
    auto [up, down] = m.Now();
    auto [upTotal, downTotal] = m.Total();
    AppendJSONBody(buf, JSONText(json::object{{"up", up}, {"down", down}, {"upTotal", upTotal}, {"downTotal", downTotal}}));
  };
  co_await Tick(*sink, record);
}

asio::awaitable<void> memory(Request& req, ResponseWriter& w) {
  auto sink = co_await RecordSink::Open(req, w);
  if (!sink) co_return;
  auto& m = tunnel::statistic::DefaultManager();
  bool first = true;
  auto record = [&m, &first](std::string& buf) {
    // The first record always carries 0.
    const uint64_t inuse = first ? 0 : m.Memory();
    first = false;
    AppendJSONBody(buf, JSONText(json::object{{"inuse", inuse}, {"oslimit", 0}}));
  };
  co_await Tick(*sink, record);
}

std::optional<log::LogLevel> StreamLevel(std::string_view word) {
  static const std::pair<std::string_view, log::LogLevel> kLevels[] = {
      {"debug", log::LogLevel::kDebug},     {"info", log::LogLevel::kInfo},   {"warning", log::LogLevel::kWarning},
      {"error", log::LogLevel::kError},     {"silent", log::LogLevel::kSilent},
  };
  for (const auto& [w, l] : kLevels) {
    if (w == word) return l;
  }
  return std::nullopt;
}

// Log events between the subscription and one stream: the forwarder puts
// without waiting and drops what finds the queue full.
struct LogQueue {
  static constexpr size_t kCapacity = 1024;
  std::mutex mu;
  std::deque<log::Event> items;
  bool closed = false;
  runtime::AsyncEvent ready;

  void Put(log::Event e) {
    {
      std::lock_guard lk(mu);
      if (closed || items.size() >= kCapacity) return;
      items.push_back(std::move(e));
    }
    ready.Set();
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    ready.Set();
  }
  asio::awaitable<std::optional<log::Event>> Take() {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (!items.empty()) {
          std::optional<log::Event> e(std::move(items.front()));
          items.pop_front();
          co_return e;
        }
        if (closed) co_return std::nullopt;
        ready.Reset();
      }
      if (auto awaited = co_await ready.Wait()) co_return std::nullopt;
    }
  }
};

asio::awaitable<void> Forward(log::Subscription sub, std::shared_ptr<LogQueue> q) {
  for (;;) {
    auto e = co_await sub->Next();
    if (!e) break;
    q->Put(std::move(*e));
  }
  q->Close();
}

std::string ClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

asio::awaitable<void> getLogs(Request& req, ResponseWriter& w) {
  std::string word = req.Query("level");
  if (word.empty()) word = "info";
  auto level = StreamLevel(word);
  if (!level) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  const bool structured = req.Query("format") == "structured";
  auto sink = co_await RecordSink::Open(req, w);
  if (!sink) co_return;
  auto sub = log::Subscribe();
  if (!sub) co_return;
  auto q = std::make_shared<LogQueue>();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, Forward(*sub, q), "control log forwarder");
  std::string buf;
  for (;;) {
    auto e = co_await q->Take();
    if (!e) break;
    if (e->LogLevel < *level) continue;
    buf.clear();
    if (structured) {
      std::string_view lw = e->LogLevel == log::LogLevel::kWarning ? "warn" : e->Type();
      const std::string clock = ClockText();
      AppendJSONBody(buf, JSONText(json::object{{"time", View(clock)},
                                                {"level", View(lw)},
                                                {"message", View(e->Payload)},
                                                {"fields", json::array()}}));
    } else {
      AppendJSONBody(buf, JSONText(json::object{{"type", View(e->Type())}, {"payload", View(e->Payload)}}));
    }
    if (auto err = co_await sink->Send(buf)) break;
  }
  log::UnSubscribe(*sub);
}

}  // namespace

void AddStreamRoutes(RouteTable& t) {
  t.Add("GET", "/logs", getLogs);
  t.Add("GET", "/traffic", traffic);
  t.Add("GET", "/memory", memory);
}

}  // namespace veltrane::hub::route
