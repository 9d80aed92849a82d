// The client side of multiplexing: a pool of sessions over underlying
// connections opened lazily through a dialer, and the streams on them.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/transport/mux/session.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace veltrane::transport::mux {

// The fixed destination of an underlying connection.
inline constexpr std::string_view kMuxHost = "mux.veltrane.arpa";
inline constexpr uint16_t kMuxPort = 444;

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0;     // bytes per second
  uint64_t receive_bps = 0;  // bytes per second
};

using Dialer = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;

struct ClientOptions {
  Protocol protocol = Protocol::H2Mux;
  uint8_t smux_version = 1;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  std::chrono::milliseconds tcp_timeout{5000};
  BrutalOptions brutal;
  Dialer dial;
  // Keep-alive and buffer settings of the sessions; protocol, version and
  // padding are taken from above.
  SessionConfig session;
};

// Turns on the kernel's "brutal" congestion control with the given sending
// rate on the TCP socket under c; fails where the kernel has none.
Error SetBrutal(const net::ConnPtr& c, uint64_t send_bps);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions o);

  // A stream to destination (network "tcp", or datagrams with FlagUDP),
  // through the session placement says.
  asio::awaitable<Result<net::ConnPtr>> DialStream(Context::Ptr ctx, uint16_t flags, socks5::Addr destination);
  // Closes every session and its streams; later dials open new ones.
  void Reset();

  struct SessionInfo {
    size_t streams;
    bool closed;
    bool held;  // see Session::Held
  };
  std::vector<SessionInfo> Sessions() const;

 private:
  explicit Client(ClientOptions o);
  // A session and the streams being opened on it but not counted by it yet.
  struct Entry {
    SessionPtr session;
    std::shared_ptr<std::atomic<int>> opening;
    int Streams() const { return static_cast<int>(session->NumStreams()) + opening->load(); }
  };
  // The session for one more stream, with that stream counted in opening.
  asio::awaitable<Result<Entry>> Pick(Context::Ptr ctx);
  asio::awaitable<Result<SessionPtr>> Connect(Context::Ptr ctx);
  int FillTarget() const;

  ClientOptions o_;
  mutable std::mutex mu_;  // the session list; never held across a wait
  std::vector<Entry> sessions_;
  int pending_ = 0;  // dials under way, counted against max_connections
};

}  // namespace veltrane::transport::mux
