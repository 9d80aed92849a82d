#include "core/tunnel/handle.h"

#include "core/common/atomic/atomic.h"
#include "core/component/loopback/loopback.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/tunnel/format.h"
#include "core/tunnel/state.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

namespace veltrane::tunnel {
namespace {

atomic::TypedValue<slowdown::SlowDown::Sleeper>& Sleeper() {
  static auto* s = new atomic::TypedValue<slowdown::SlowDown::Sleeper>();
  return *s;
}

std::string RuleText(const constant::Rule& r) {
  std::string payload = r.Payload();
  if (payload.empty()) return std::string(String(r.RuleType()));
  return fmt::format("{}({})", r.RuleType(), payload);
}

}  // namespace

bool shouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrIPNotFound) || err.Is(resolver::ErrIPVersion) || err.Is(resolver::ErrIPv6Disabled) ||
         err.Is(loopback::ErrReject);
}

void logMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& conn) {
  if (!log::detail::Wanted(log::LogLevel::kInfo)) return;
  const std::string net = NetworkUpper(m);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, conn.Chains().String());
  } else if (rule) {
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, RuleText(*rule), conn.Chains().String());
  } else if (Mode() == TunnelMode::kGlobal) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (Mode() == TunnelMode::kDirect) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, conn.Chains().String());
  }
}

void logMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::Proxy& proxy,
                    const Error& err, DialFailure how) {
  std::string tries;
  if (how.attempts > 1 && how.lastCut)
    tries = fmt::format(" (after {} attempts, the last cut short by the dial's time limit)", how.attempts);
  else if (how.attempts > 1)
    tries = fmt::format(" (after {} attempts)", how.attempts);
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}{}", NetworkUpper(m), proxy.Name(), rule->RuleType(),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err, tries);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}{}", NetworkUpper(m), proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err, tries);
  }
}

void SetRetrySleeperForTest(slowdown::SlowDown::Sleeper sleeper) { Sleeper().Store(std::move(sleeper)); }
slowdown::SlowDown::Sleeper RetrySleeper() { return Sleeper().Load(); }

asio::awaitable<bool> Admitted(constant::Type t) {
  if (isHandle(t)) co_return true;
  const auto until = std::chrono::steady_clock::now() + AdmitWait();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5),
                                                                      until - std::chrono::steady_clock::now()));
    (void)co_await timer.async_wait(use_nothrow);
    if (isHandle(t)) co_return true;
  }
  co_return false;
}

}  // namespace veltrane::tunnel
