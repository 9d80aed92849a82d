// The skeleton of every port listener. A stream listener holds one
// accepting socket per worker, all on one address, each with its accept
// loop on its worker; every accepted connection is served by the
// listener's handler on the worker that accepted it. A packet listener
// holds one UDP socket per worker the same way, and every datagram is
// handed on by the worker that read it, so a flow (which the kernel keeps
// on one socket) never crosses cores.
//
// A new TCP protocol listener starts a StreamListener with its sockets and
// its per-connection coroutine:
//
//   auto l = std::make_shared<StreamListener>();
//   Error err = l->Start(exs, ListenTCP(exs, lc, address), ServeOne, {.name = "proto", .handshake = true});
//
// The SOCKS, HTTP and mixed ports share one more step, StartProxyPort.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/error.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/auth.h"
#include "core/listener/base/listen.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener {

// The sockets of one listener (net::ListenerPtr or net::PacketConnPtr):
// socket i runs on executor i, or all on the first when there are fewer.
template <typename Socket>
class SocketGroup {
 public:
  // Runs between opening and serving (a TLS layer replaces the sockets);
  // its failure closes them again.
  using Prepare = std::function<Error(std::vector<Socket>& sockets)>;

  SocketGroup() = default;
  virtual ~SocketGroup() = default;
  SocketGroup(const SocketGroup&) = delete;
  SocketGroup& operator=(const SocketGroup&) = delete;

  // The bound address of the first socket (the real port when 0 was asked
  // for; every socket has the same).
  std::string Address() const;
  // Sets the closed mark, closes every socket and returns once the port is
  // free again. What was handed out is not touched. A second call fails
  // with "use of closed network connection".
  Error Close();

 protected:
  // Takes the opened sockets; the open's or prepare's error is returned.
  Error Adopt(const Executors& exs, Result<std::vector<Socket>> opened, const Prepare& prepare);

  std::vector<asio::any_io_executor> exs_;
  std::vector<Socket> sockets_;
  ClosedFlag closed_ = NewClosedFlag();
};

class StreamListener : public SocketGroup<net::ListenerPtr> {
 public:
  // Serves one accepted connection to its end; it owns the connection.
  using Handler = std::function<asio::awaitable<void>(net::ConnPtr conn)>;
  struct Options {
    std::string name;  // of the listener's tasks
    // The client must finish its handshake in time (BeginHandshake before
    // the handler runs; the handler calls EndHandshake).
    bool handshake = false;
    Prepare prepare = {};
  };
  // Takes the sockets and starts an accept loop on each.
  Error Start(const Executors& exs, Result<std::vector<net::ListenerPtr>> opened, Handler handler, Options options);
};

class PacketListener : public SocketGroup<net::PacketConnPtr> {
 public:
  // The socket a datagram came in on, and the writer of its replies, which
  // any task may use.
  struct Socket {
    net::PacketConnPtr conn;
    net::PacketConnPtr writer;
  };
  // Called on the worker that read the datagram; must not block.
  using Handler = std::function<void(const Socket& from, net::Datagram d)>;
  struct Options {
    std::string name;
    Prepare prepare = {};
  };
  // Takes the sockets and starts a read loop on each.
  Error Start(const Executors& exs, Result<std::vector<net::PacketConnPtr>> opened, Handler handler,
              Options options);
};

// What the handler of a SOCKS, HTTP or mixed connection is given.
struct ProxyConn {
  constant::TunnelPtr tunnel;
  AuthStorePtr store;  // chosen for this client
  adapter::inbound::Additions additions;
  std::string listen;  // the listener's Listen text
};
using ProxyHandler = asio::awaitable<void> (*)(net::ConnPtr conn, ProxyConn pc);

// The TCP construction the SOCKS, HTTP and mixed ports share: the default
// additions (in-name inName, empty special rules) when none are given, the
// sockets through lc on config.Listen, the TLS layer of config, and per
// client the LAN policy and the choice of store (when made without
// additions or on the global users) and the handshake deadline.
Error StartProxyPort(StreamListener& l, const Executors& exs, const constant::InboundListenConfig* lc,
                     const AuthServer& config, constant::TunnelPtr tunnel, adapter::inbound::Additions additions,
                     std::string inName, ProxyHandler handler, std::string name);

// Ends a server handshake: a failure closes the connection (false),
// success lifts the deadline.
bool Handshaken(net::Conn& c, const Error& err);

// The first byte of a connection, left unread; -1 when the connection
// ends or fails first.
asio::awaitable<int> PeekFirstByte(net::BufferedConn& c);

// The server record of a port made from an address alone: on the global
// users.
AuthServer PlainAuthServer(const std::string& addr);

// What tells one proxy port from another.
struct ProxyPort {
  const char* inName;  // the default in-name
  const char* task;
  ProxyHandler serve;
};

// The SOCKS, HTTP and mixed port listeners, one type per ProxyPort.
template <const ProxyPort& Port>
class ProxyPortListener final : public StreamListener {
 public:
  // Empty additions mean the defaults and the LAN policy. lc may be null
  // (no routing mark).
  static Result<std::shared_ptr<ProxyPortListener>> NewWithConfig(const Executors& exs,
                                                                  const constant::InboundListenConfig* lc,
                                                                  const AuthServer& config,
                                                                  constant::TunnelPtr tunnel,
                                                                  adapter::inbound::Additions additions = {}) {
    auto l = std::make_shared<ProxyPortListener>();
    auto err = StartProxyPort(*l, exs, lc, config, std::move(tunnel), std::move(additions), Port.inName, Port.serve,
                              Port.task);
    if (err) return err;
    return l;
  }
  // On the global users, without a routing mark.
  static Result<std::shared_ptr<ProxyPortListener>> New(const Executors& exs, const std::string& addr,
                                                        constant::TunnelPtr tunnel,
                                                        adapter::inbound::Additions additions = {}) {
    return NewWithConfig(exs, nullptr, PlainAuthServer(addr), std::move(tunnel), std::move(additions));
  }
};

}  // namespace veltrane::listener
