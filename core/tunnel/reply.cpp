#include "core/tunnel/reply.h"

#include <fmt/format.h>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;

// A client that gives up sooner than this on a silent server was not
// waiting for it (an abandoned or raced connection).
constexpr auto kMinWait = 1s;
// Past this many proxies the oldest windows are forgotten at once.
constexpr size_t kMaxKeys = 1024;

constexpr const char* kHint = "check the proxy's password, key and cipher";

// An end of the stream by the network or by us, as opposed to a protocol
// layer refusing what the server sent.
bool Transport(const std::error_code& ec) {
  const auto& cat = ec.category();
  return cat == std::system_category() || cat == std::generic_category() || cat == NetCategory();
}

bool ClosedByUs(const std::error_code& ec) {
  return ec == NetErrc::closed || ec == std::errc::operation_canceled;
}

}  // namespace

// A layer's own time-out (an overdue response head, say) is no refusal: the
// layer that knows the cause names it.
bool RefusedReply(const net::RelayResult& r) {
  return r.toLeft.n == 0 && r.toLeft.ec && !Transport(r.toLeft.ec) && !IsTimeoutCode(r.toLeft.ec);
}

std::string ReplyFailure(const net::RelayResult& r, int64_t sent) {
  if (r.toLeft.n > 0 || sent <= 0) return {};
  const std::error_code& ec = r.toLeft.ec;
  if (RefusedReply(r)) return fmt::format(": reply failed authentication ({}): {}", ec.message(), kHint);
  if (r.toRightEndedFirst || IsTimeoutCode(ec) || ClosedByUs(ec)) return {};
  if (ec == std::errc::connection_reset) return fmt::format(" reset the connection before replying: {}", kHint);
  return fmt::format(" closed the connection before replying: {}", kHint);
}

std::string NoReply(int64_t sent, int64_t received, std::chrono::steady_clock::duration waited) {
  if (received > 0 || sent <= 0 || waited < kMinWait) return {};
  return fmt::format(" sent no reply in {:.1f}s: {}", std::chrono::duration<double>(waited).count(), kHint);
}

bool WarnLimiter::Allow(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < window_) return false;
  if (it == last_.end() && last_.size() >= kMaxKeys) last_.clear();
  last_[key] = now;
  return true;
}

}  // namespace veltrane::tunnel
