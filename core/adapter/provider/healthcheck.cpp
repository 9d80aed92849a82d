#include "core/adapter/provider/healthcheck.h"

#include "core/common/regex/regex.h"
#include "core/common/runtime/runtime.h"
#include "core/common/singledo/singledo.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane::adapter::provider {

namespace {

constexpr size_t kMaxParallelTests = 10;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Job {
  constant::ProxyPtr proxy;
  std::string url;
  utils::IntRanges<uint16_t> expected;
};

struct RunState {
  std::vector<Job> jobs;
  std::atomic<size_t> next{0};
  std::atomic<size_t> workers{0};
  runtime::AsyncEvent done;
  Context::Ptr ctx;
  std::chrono::milliseconds timeout;
  std::string id;
};

asio::awaitable<void> Worker(std::shared_ptr<RunState> st) {
  for (size_t i = st->next++; i < st->jobs.size(); i = st->next++) {
    Job& j = st->jobs[i];
    auto [ctx, cancel] = Context::WithTimeout(st->ctx, st->timeout);
    log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", j.proxy->Name(), j.url, st->id);
    auto r = co_await j.proxy->URLTest(ctx, j.url, j.expected);
    (void)r;  // the proxy records the outcome
    log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", j.proxy->Name(), j.url,
                 j.proxy->AliveForTestUrl(j.url), j.proxy->LastDelayForTestUrl(j.url), st->id);
    cancel();
  }
  if (--st->workers == 0) st->done.Set();
}

}  // namespace

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout,
                         uint32_t interval, bool lazy, utils::IntRanges<uint16_t> expectedStatus)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(std::chrono::seconds(url_.empty() ? 0 : interval)),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? utils::IntRanges<uint16_t>{} : std::move(expectedStatus)),
      singleDo_(std::make_unique<singledo::Single<int>>(std::chrono::seconds(1))),
      timeout_(timeout == 0 ? 5000 : timeout) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

HealthCheck::~HealthCheck() { cancel_(); }

std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                                            uint32_t timeout, uint32_t interval, bool lazy,
                                            utils::IntRanges<uint16_t> expectedStatus) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout, interval, lazy,
                                       std::move(expectedStatus));
}

std::chrono::seconds HealthCheck::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

void HealthCheck::setProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

std::vector<constant::ProxyPtr> HealthCheck::proxies() const {
  std::lock_guard lk(mu_);
  return proxies_;
}

void HealthCheck::touch() { lastTouch_.store(NowNanos()); }

void HealthCheck::close() { cancel_(); }

std::set<std::string> HealthCheck::filtersFor(const std::string& url) const {
  std::lock_guard lk(mu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? std::set<std::string>{} : it->second.filters;
}

bool HealthCheck::registered(const std::string& url) const {
  std::lock_guard lk(mu_);
  return extra_.count(url) > 0;
}

void HealthCheck::registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                          std::string filter, uint32_t interval) {
  url = Trim(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lk(mu_);
  if (interval_.count() == 0) interval_ = std::chrono::seconds(interval);
  std::set<std::string> parts;
  std::string f = Trim(filter);
  if (!f.empty()) {
    size_t start = 0;
    while (true) {
      size_t pos = f.find('`', start);
      std::string piece = Trim(std::string_view(f).substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (!piece.empty()) parts.insert(piece);
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
  }
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    it->second.filters.insert(parts.begin(), parts.end());
    log::Debugln("health check url: {} exists", url);
    return;
  }
  extra_.emplace(url, extraOption{std::move(expectedStatus), std::move(parts)});
}

asio::awaitable<void> HealthCheck::check() {
  if (proxies().empty()) co_return;
  auto fn = [this]() -> asio::awaitable<Result<int>> { return run(); };
  auto outcome = co_await singleDo_->DoAsync(fn);
  (void)outcome;
}

asio::awaitable<Result<int>> HealthCheck::run() {
  auto st = std::make_shared<RunState>();
  st->id = utils::NewUUIDV4().String();
  st->ctx = ctx_;
  st->timeout = timeout_;
  log::Debugln("Start New Health Checking {{{}}}", st->id);
  std::vector<constant::ProxyPtr> ps;
  std::map<std::string, extraOption> extra;
  {
    std::lock_guard lk(mu_);
    ps = proxies_;
    extra = extra_;
  }
  auto add = [&](const std::string& rawUrl, const utils::IntRanges<uint16_t>& expected,
                 const std::set<std::string>& filters) {
    std::string u = Trim(rawUrl);
    if (u.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", st->id);
      return;
    }
    std::optional<regex::Regexp> re;
    if (!filters.empty()) {
      std::string joined;
      for (const auto& f : filters) {
        if (!joined.empty()) joined += "|";
        joined += f;
      }
      auto r = regex::Regexp::Compile(joined);
      if (r) re = std::move(*r);
    }
    for (auto& p : ps) {
      if (!re || re->MatchString(p->Name())) st->jobs.push_back(Job{p, u, expected});
    }
  };
  add(url_, expectedStatus_, {});
  for (const auto& [u, opt] : extra) add(u, opt.expectedStatus, opt.filters);

  size_t n = std::min(kMaxParallelTests, st->jobs.size());
  if (n > 0) {
    st->workers = n;
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < n; ++i) runtime::Spawn(ex, Worker(st), "health check");
    co_await st->done.Wait();
  }
  log::Debugln("Finish A Health Checking {{{}}}", st->id);
  co_return Result<int>(0);
}

asio::awaitable<void> HealthCheck::process() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::chrono::seconds period = interval();
  if (period.count() <= 0) co_return;
  runtime::Spawn(ex, self->check(), "health check");
  asio::steady_timer timer(ex);
  CancelOnDone guard(ctx_, ex);
  while (!ctx_->Done()) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::bind_cancellation_slot(guard.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ctx_->Done()) break;
    int64_t last = lastTouch_.load();
    if (lazy_ && (last == 0 || NowNanos() - last >= std::chrono::duration_cast<std::chrono::nanoseconds>(period).count())) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

}  // namespace veltrane::adapter::provider
