#include "core/transport/anytls/util.h"

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <exception>

namespace veltrane::transport::anytls {

std::vector<uint8_t> StringMap::ToBytes() const {
  std::vector<uint8_t> out;
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out.push_back('\n');
    first = false;
    out.insert(out.end(), k.begin(), k.end());
    out.push_back('=');
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::string StringMap::Get(const std::string& key) const {
  auto it = entries.find(key);
  return it == entries.end() ? std::string() : it->second;
}

StringMap StringMapFromBytes(std::span<const uint8_t> b) {
  StringMap m;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      m.entries[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return m;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return false;
    out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    out = int64_t(v);
  }
  return true;
}

std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
                                         std::function<void()> action) {
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::atomic<bool> done{false};
  };
  auto st = std::make_shared<State>(ex);
  st->timer.expires_after(d);
  st->timer.async_wait([st, action = std::move(action)](const boost::system::error_code&) {
    if (!st->done.exchange(true)) action();
  });
  return [st, ex] {
    if (st->done.exchange(true)) return;
    asio::post(ex, [st] { st->timer.cancel(); });
  };
}

void StartRoutine(Context::Ptr ctx, std::chrono::steady_clock::duration interval, std::function<void()> action,
                  asio::any_io_executor ex) {
  if (!ex) ex = runtime::BackgroundExecutor();
  asio::co_spawn(
      ex,
      [ctx = std::move(ctx), interval, action = std::move(action)]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
          t.expires_after(interval);
          boost::system::error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          try {
            action();
          } catch (const std::exception& e) {
            log::Errorln("[BUG] {} {}", e.what(), "");
            co_return;
          } catch (...) {
            log::Errorln("[BUG] {} {}", "unknown exception", "");
            co_return;
          }
          if (ctx->Done()) co_return;
        }
      },
      asio::detached);
}

}  // namespace veltrane::transport::anytls
