// mekya: mKCP packets carried in the bodies of HTTPS POST exchanges. A
// request body carries packets going up, its streamed response the packets
// coming down; the X-Session-ID header ties the requests of one mKCP
// conversation together. Both sides share the settings and the body format
// here; client.h and server.h hold the two ends.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/mkcp/wire.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::zorev {

// No field has a default here (ConfigFrom gives a record's): 0 means what
// each comment says.
struct Config {
  mkcp::Config KCP;
  std::string URL;                     // client: the request URL
  int64_t H2PoolSize = 0;              // client: HTTP/2 clients used in turn; below 2: one
  int64_t MaxWriteDelay = 0;           // client, ms a request waits for more packets; 0: none
  int64_t MaxRequestSize = 0;          // client, body limit in bytes; 0 or less: none
  int64_t PollingIntervalInitial = 0;  // client, ms an idle cycle waits before an empty request;
                                       // below kMinPollingIntervalMs: that
  int64_t MaxWriteSize = 0;            // server, bytes after which a response ends; 0 or less: none
  int64_t MaxWriteDurationMs = 0;      // server, ms a response stays open; 0: ends at once
  int64_t MaxSimultaneousWriteConnection = 0;  // server, open responses per session; 0 or less: any
  int64_t PacketWritingBuffer = 0;     // server, packets queued for a response; 0: none
};

// What a record's absent (zero) key takes: a record left at its zeros
// would poll without pause and get responses that end before anything
// goes down.
inline constexpr int64_t kDefaultPollingIntervalMs = 200;
inline constexpr int64_t kDefaultMaxWriteDurationMs = 5000;
inline constexpr int64_t kDefaultMaxSimultaneousWriteConnection = 4;
inline constexpr int64_t kDefaultPacketWritingBuffer = 256;
// The shortest pause between a session's polls, whatever was asked.
inline constexpr int64_t kMinPollingIntervalMs = 10;
// Requests a session keeps in flight; a new one ends the oldest.
inline constexpr size_t kMaxRequestsInFlight = 16;

// The settings from a record with these keys under the same names (the
// outbound's zorev-opts, the server's zorev-config), the defaults above
// for its zeros.
template <typename Record>
Config ConfigFrom(const Record& z) {
  auto or_ = [](int64_t v, int64_t d) { return v == 0 ? d : v; };
  return Config{.KCP = mkcp::ConfigFrom(z.KCP),
                .URL = z.URL,
                .H2PoolSize = z.H2PoolSize,
                .MaxWriteDelay = z.MaxWriteDelay,
                .MaxRequestSize = z.MaxRequestSize,
                .PollingIntervalInitial = or_(z.PollingIntervalInitial, kDefaultPollingIntervalMs),
                .MaxWriteSize = z.MaxWriteSize,
                .MaxWriteDurationMs = or_(z.MaxWriteDurationMs, kDefaultMaxWriteDurationMs),
                .MaxSimultaneousWriteConnection =
                    or_(z.MaxSimultaneousWriteConnection, kDefaultMaxSimultaneousWriteConnection),
                .PacketWritingBuffer = or_(z.PacketWritingBuffer, kDefaultPacketWritingBuffer)};
}

// The header that names the session, its value URL-safe base64 without
// padding.
inline constexpr std::string_view kSessionHeader = "X-Session-ID";

// A body is a run of bundles: a 2-byte big-endian length, then one packet.
// A packet over 65,535 bytes is refused with "short buffer".
Error AppendBundle(std::vector<uint8_t>& body, std::span<const uint8_t> packet);

// Reads the bundles of one body from a stream, one packet at a time. A
// read cut short (a cancelled wait) keeps what it had, so the next call
// goes on where it stopped.
class BundleReader {
 public:
  using ReadFn = std::function<asio::awaitable<net::IoResult>(std::span<uint8_t>)>;
  explicit BundleReader(ReadFn read) : read_(std::move(read)) {}
  // The next packet; none at the body's end between bundles; "unexpected
  // EOF" when it ends inside one; a read's own error as it came.
  asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> Next();

 private:
  ReadFn read_;
  uint8_t head_[2] = {};
  size_t haveHead_ = 0;
  std::vector<uint8_t> packet_;
  size_t havePacket_ = 0;
};

// The packets of a body held whole, in order; "unexpected EOF" when it
// ends inside a bundle (the packets before it are given all the same).
Error ForEachBundle(std::span<const uint8_t> body, const std::function<void(std::span<const uint8_t>)>& fn);

// The client's URL in its canonical form: the scheme "https" when none is
// written; "zorev: empty url", "zorev: unsupported url scheme \"http\"",
// "zorev: empty url host", or the parser's own error.
Result<std::string> NormalizeURL(std::string_view raw);

}  // namespace veltrane::transport::zorev
