// Telling the user why a proxied connection got nothing back: a server
// that refuses the client's secret mostly closes or stalls without a word,
// and the client only sees an empty reply or a time-out.
#pragma once

#include "core/common/net/relay.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veltrane::tunnel {

// What an ended relay to a proxy shows of a server that ended it, or whose
// first bytes the protocol layer refused, before replying: the end of the
// warning (after "<proxy>"), empty when nothing is worth one. sent counts
// the client's bytes that went to the server. A relay the client ended
// first is NoReply's.
std::string ReplyFailure(const net::RelayResult& r, int64_t sent);

// Whether the protocol layer refused the server's first bytes: the client
// then sees its connection reset, not a clean end.
bool RefusedReply(const net::RelayResult& r);

// The same when the client ended its side after waiting that long, with
// received bytes from the server so far.
std::string NoReply(int64_t sent, int64_t received, std::chrono::steady_clock::duration waited);

// Lets one warning per key through in each window, so a flood of failing
// connections leaves one line per proxy every few seconds.
class WarnLimiter {
 public:
  explicit WarnLimiter(std::chrono::steady_clock::duration window) : window_(window) {}
  bool Allow(const std::string& key, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace veltrane::tunnel
