#include "core/ntp/service.h"

#include "core/common/contextutils/context.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace veltrane::ntp {

namespace {

using SysClock = std::chrono::system_clock;

// Which service may write the offset: each re-creation takes a new number,
// so a stopped service's late measurement or reset never touches the offset
// of the one that follows it.
std::mutex g_offset_mu;
uint64_t g_generation = 0;

bool StoreOffsetIfCurrent(uint64_t generation, std::chrono::nanoseconds offset) {
  std::lock_guard lock(g_offset_mu);
  if (generation != g_generation) return false;
  SetOffset(offset);
  return true;
}

std::string LocalTime(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char out[64];
  size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(out, n);
}

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string host, uint16_t port, std::shared_ptr<constant::Dialer> dialer, std::chrono::minutes interval,
          bool syncSystemTime, uint64_t generation, asio::any_io_executor ex)
      : host_(std::move(host)),
        port_(port),
        dialer_(std::move(dialer)),
        interval_(interval),
        syncSystemTime_(syncSystemTime),
        generation_(generation),
        ex_(std::move(ex)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  void Start() {
    log::Infoln("NTP service start, sync system time is {}", syncSystemTime_);
    runtime::Spawn(ex_, loopUpdate(shared_from_this()), "ntp service");
  }

  void Stop() {
    log::Infoln("NTP service stop");
    cancel_();
  }

 private:
  static asio::awaitable<void> loopUpdate(std::shared_ptr<Service> self) {
    auto ticker = std::make_shared<asio::steady_timer>(self->ex_);
    // The stop interrupts the wait; it runs on ex_ like this task, so the
    // check before each wait cannot miss it.
    auto stopWait = self->ctx_->AfterFunc(self->ex_, [ticker] { ticker->cancel(); });
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      if (Error err = co_await self->update()) log::Warnln("Sync time failed: {}", err);
      if (self->ctx_->Done()) break;
      next += self->interval_;
      ticker->expires_at(next);
      co_await ticker->async_wait(use_nothrow);
      if (self->ctx_->Done()) break;
    }
    stopWait->Stop();
    StoreOffsetIfCurrent(self->generation_, std::chrono::nanoseconds(0));
  }

  asio::awaitable<Error> update() {
    Result<Response> r = Error::New("no attempt");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      r = co_await Exchange(ctx_, dialer_, host_, port_);
      if (r) break;
      if (ctx_->Done()) co_return Error();
      if (attempt == 3) co_return r.error();
    }
    const auto offset = r->Offset;
    // Stored before the line is logged, so whoever reads the line sees it.
    if (!StoreOffsetIfCurrent(generation_, offset)) co_return Error();  // replaced meanwhile
    if (offset > std::chrono::nanoseconds::zero()) {
      log::Infoln("System clock is behind NTP time by {}", textfmt::FormatDuration(offset));
    } else if (offset < std::chrono::nanoseconds::zero()) {
      log::Infoln("System clock is ahead of NTP time by {}", textfmt::FormatDuration(-offset));
    }
    if (syncSystemTime_) {
      if (Error err = setSystemTime(r->Time)) {
        log::Errorln("Write time to system: {}", err);
        syncSystemTime_ = false;
      } else {
        log::Infoln("Sync system time success: {}", LocalTime(r->Time));
      }
    }
    co_return Error();
  }

  std::string host_;
  uint16_t port_;
  std::shared_ptr<constant::Dialer> dialer_;
  std::chrono::minutes interval_;
  bool syncSystemTime_;  // only the service's own task reads and clears it
  uint64_t generation_;
  asio::any_io_executor ex_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
};

std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

}  // namespace

Error setSystemTime(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::Format("clock_settime: {}", std::strerror(errno));
  return Error();
}

std::string JoinServer(const std::string& host, int64_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

void ReCreateNTPService(const std::string& server, int64_t interval, const std::string& proxyName,
                        constant::TunnelPtr tunnel, bool syncSystemTime, asio::any_io_executor ex) {
  std::lock_guard lock(g_service_mu);
  uint64_t generation;
  {
    std::lock_guard offsetLock(g_offset_mu);
    generation = ++g_generation;
    // The stopped service can no longer reset it: do it here.
    if (g_service) SetOffset(std::chrono::nanoseconds(0));
  }
  if (g_service) g_service->Stop();
  if (server.empty() || interval <= 0) return;

  std::string_view host, port;
  std::string perr;
  unsigned long portNum = 0;
  if (!netip::SplitHostPort(server, host, port, &perr) || port.empty() ||
      (portNum = std::strtoul(std::string(port).c_str(), nullptr, 10)) == 0 || portNum > 65535) {
    log::Errorln("NTP service: invalid server address {}", server);
    return;
  }
  std::shared_ptr<constant::Dialer> d;
  if (proxyName.empty()) {
    d = std::make_shared<dialer::Dialer>(dialer::NewDialer({}));
  } else {
    d = proxydialer::NewByName(proxyName, std::move(tunnel));
  }
  if (!ex) ex = runtime::BackgroundExecutor();
  g_service = std::make_shared<Service>(std::string(host), static_cast<uint16_t>(portNum), std::move(d),
                                        std::chrono::minutes(interval), syncSystemTime, generation, std::move(ex));
  g_service->Start();
}

}  // namespace veltrane::ntp
