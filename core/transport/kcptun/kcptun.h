// Shadowsocks streams over the kcptun stack: KCP sessions over UDP (FEC and
// a block cipher keyed from a pre-shared key), optionally the Snappy
// framing, smux on top. A client spreads its streams round-robin over a
// fixed number of sessions and may retire them by age; a server accepts
// sessions and their streams on one datagram socket.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/sync.h"
#include "core/constant/adapters.h"
#include "core/transport/kcp/session.h"
#include "core/transport/kcptun/settings.h"
#include "core/transport/mux/session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::transport::kcptun {

// The pre-shared key client and server use when both leave "key" empty.
// Public, so anyone may read such traffic; a warning says so when used.
inline constexpr const char* kDefaultKey = "kite run paper";

struct Config : Settings {
  // The defaults, then the mode's preset, then the two checks (an smux
  // version above 2 becomes 2; a scavenge time past the expiry warns).
  void FillDefaults();
  // The packet layer's settings: the cipher chosen by Crypt with the key
  // derived from Key (an unknown name becomes "aes", AES-256) and the
  // shard counts.
  kcp::PacketOptions NewBlock();
  kcp::SessionSettings Session() const;
  mux::SessionConfig Smux() const;
};

struct DialResult {
  net::PacketConnPtr conn;
  net::Address server;
};
// Opens a datagram socket towards the server and names its address.
using DialFunc = std::function<asio::awaitable<Result<DialResult>>(Context::Ptr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // cfg is taken as it is; NewClient fills its defaults.
  Client(Config cfg, Now now = {});
  // A new smux stream on the next session slot, opened first when the
  // slot is empty, its session closed or past its expiry.
  asio::awaitable<Result<net::ConnPtr>> OpenStream(Context::Ptr ctx, DialFunc dial);
  // Stops the scavenger; OpenStream fails from now. Sessions without
  // streams close at once, the others once their last stream ends (checked
  // every 5 s), so a replaced configuration leaves no session behind.
  void Close();
  const Config& Settings() const { return cfg_; }
  // Runs one scavenger pass now (the task runs one every 5 s).
  void ScavengeOnce();
  size_t Retired() const;

 private:
  struct Slot {
    mux::SessionPtr session;
    std::chrono::steady_clock::time_point expiry{};
    std::string local;  // the session's socket address, for the log
  };
  struct Retiring {
    mux::SessionPtr session;
    std::chrono::steady_clock::time_point until;
    std::string local;
  };
  asio::awaitable<Result<mux::SessionPtr>> createConn(Context::Ptr ctx, const DialFunc& dial, std::string* local);
  static asio::awaitable<void> Scavenger(std::shared_ptr<Client> c);
  static asio::awaitable<void> Drain(mux::SessionPtr s);

  Config cfg_;
  kcp::PacketOptions block_;
  Now now_;
  runtime::AsyncMutex connMu_;
  std::vector<Slot> muxes_;
  uint16_t rr_ = 0;
  bool started_ = false;
  mutable std::mutex scavMu_;
  std::vector<Retiring> retiring_;
  std::vector<std::weak_ptr<mux::Session>> all_;  // every session made, under scavMu_
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> ticker_;  // under scavMu_
};

std::shared_ptr<Client> NewClient(Config cfg);

class Server {
 public:
  explicit Server(Config cfg);
  // Accepts KCP sessions on pc (not owned) and smux streams in them; each
  // stream goes to handler in a task of its own. Returns once accepting
  // sessions fails, with that error.
  asio::awaitable<Error> Serve(net::PacketConnPtr pc, std::function<void(net::ConnPtr)> handler);
  const Config& Settings() const { return cfg_; }

 private:
  Config cfg_;
  kcp::PacketOptions block_;
};

}  // namespace veltrane::transport::kcptun
