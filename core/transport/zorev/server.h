// The mekya server: an HTTP handler on a stream listener that keeps one
// session per X-Session-ID, hands the uploaded packets to an mKCP listener
// and streams what that listener sends back in the open responses. What it
// offers is a listener of mKCP conversations.
//
// Two bounds of our own: a session without a request for 120 s ends (its
// client has gone), and a body above 16 MiB is refused with 400 before it
// is read whole.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/tcp.h"
#include "core/transport/zorev/zorev.h"

#include <chrono>
#include <memory>

namespace veltrane::transport::mkcp {
class Listener;
}

namespace veltrane::transport::zorev {

inline constexpr size_t kMaxRequestBody = 16 << 20;

struct ServerOptions {
  // A session with no request for this long ends.
  std::chrono::milliseconds sessionIdle{std::chrono::seconds(120)};
};

class Server;

class Listener final : public net::Listener, public std::enable_shared_from_this<Listener> {
 public:
  // Serves HTTP on outer (whose connections arrive with any TLS done)
  // from ex; ends when ctx does.
  static Result<std::shared_ptr<Listener>> Listen(const Context::Ptr& ctx, asio::any_io_executor ex,
                                                  net::ListenerPtr outer, Config cfg, ServerOptions opts = {});
  // The same over several sockets of one address, socket i accepting on
  // exs[i] (on the first when there are fewer) and the conversations on
  // the first, with one table of sessions: a client's requests may come in
  // over connections the kernel gave to different sockets, and every one
  // must find its session.
  static Result<std::shared_ptr<Listener>> Listen(const Context::Ptr& ctx, std::vector<asio::any_io_executor> exs,
                                                  std::vector<net::ListenerPtr> outers, Config cfg,
                                                  ServerOptions opts = {});
  ~Listener() override;
  // The next mKCP conversation.
  asio::awaitable<Result<net::ConnPtr>> Accept() override;
  std::error_code Close() override;
  net::Address Addr() const override;

  // The request handler (tests and the fuzz target drive it directly).
  httpserver::Handler Handler() const;
  size_t Sessions() const;

 private:
  Listener() = default;
  static asio::awaitable<void> serve(std::weak_ptr<Listener> weak, net::ListenerPtr outer,
                                     httpserver::Handler handler);

  asio::any_io_executor ex_;
  std::vector<net::ListenerPtr> outers_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<mkcp::Listener> mkcp_;
  std::shared_ptr<Context::AfterFuncHandle> watch_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<net::Conn>> conns_;
};

}  // namespace veltrane::transport::zorev
