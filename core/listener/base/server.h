// The skeleton of every port listener. A stream listener holds one
// accepting socket per worker, all on one address, each with its accept
// loop on its worker; every accepted connection is served by the
// listener's handler on the worker that accepted it. A packet listener
// holds one UDP socket per worker the same way, and every datagram is
// handed on by the worker that read it, so a flow (which the kernel keeps
// on one socket) never crosses cores.
//
// A new TCP protocol listener derives from StreamListener and calls Start
// with its sockets and its per-connection coroutine:
//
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

class StreamListener {
 public:
  // Serves one accepted connection to its end; it owns the connection.
  using Handler = std::function<asio::awaitable<void>(net::ConnPtr conn)>;
  // Runs between opening and serving (a TLS layer replaces the sockets);
  // its failure closes them again.
  using Prepare = std::function<Error(std::vector<net::ListenerPtr>& sockets)>;
  struct Options {
    std::string name;  // of the listener's tasks
    // The client must finish its handshake in time (BeginHandshake before
    // the handler runs; the handler calls EndHandshake).
    bool handshake = false;
    Prepare prepare;
  };

  virtual ~StreamListener() = default;
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Takes the opened sockets (socket i runs on executor i, or all on the
  // first when there are fewer) and starts accepting. The open's error is
  // returned unchanged.
  Error Start(const Executors& exs, Result<std::vector<net::ListenerPtr>> opened, Handler handler, Options options);

  // The bound address (the real port when 0 was asked for).
  std::string Address() const;
  // Sets the closed mark, closes every socket and returns once the port is
  // free again. Connections already handed out are not touched. A second
  // call fails with "use of closed network connection".
  Error Close();

 protected:
  StreamListener() = default;

 private:
  std::vector<asio::any_io_executor> exs_;
  std::vector<net::ListenerPtr> sockets_;
  ClosedFlag closed_ = NewClosedFlag();
};

class PacketListener {
 public:
  // The socket a datagram came in on, and the writer of its replies, which
  // any task may use.
  struct Socket {
    net::PacketConnPtr conn;
    net::PacketConnPtr writer;
  };
  // Called on the worker that read the datagram; must not block.
  using Handler = std::function<void(const Socket& from, net::Datagram d)>;
  using Prepare = std::function<Error(std::vector<net::PacketConnPtr>& sockets)>;
  struct Options {
    std::string name;
    Prepare prepare;
  };

  virtual ~PacketListener() = default;
  PacketListener(const PacketListener&) = delete;
  PacketListener& operator=(const PacketListener&) = delete;

  Error Start(const Executors& exs, Result<std::vector<net::PacketConnPtr>> opened, Handler handler,
              Options options);
  std::string Address() const;
  Error Close();

 protected:
  PacketListener() = default;

 private:
  std::vector<asio::any_io_executor> exs_;
  std::vector<net::PacketConnPtr> sockets_;
  ClosedFlag closed_ = NewClosedFlag();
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

// The first byte of a connection, left unread; -1 when the connection
// ends or fails first.
asio::awaitable<int> PeekFirstByte(net::BufferedConn& c);

// The server record of a port made from an address alone: on the global
// users.
AuthServer PlainAuthServer(const std::string& addr);

// The SOCKS, HTTP and mixed port listeners. Port names the default in-name
// (kInName), the task name (kTask) and the connection handler (kServe).
template <typename Port>
class ProxyPortListener final : public StreamListener {
 public:
  // Empty additions mean the defaults and the LAN policy. lc may be null
  // (no routing mark).
  static Result<std::shared_ptr<ProxyPortListener>> NewWithConfig(const Executors& exs,
                                                                  const constant::InboundListenConfig* lc,
                                                                  const AuthServer& config,
                                                                  constant::TunnelPtr tunnel,
                                                                  adapter::inbound::Additions additions = {}) {
    std::shared_ptr<ProxyPortListener> l(new ProxyPortListener());
    auto err = StartProxyPort(*l, exs, lc, config, std::move(tunnel), std::move(additions), Port::kInName,
                              Port::kServe, Port::kTask);
    if (err) return err;
    return l;
  }
  // On the global users, without a routing mark.
  static Result<std::shared_ptr<ProxyPortListener>> New(const Executors& exs, const std::string& addr,
                                                        constant::TunnelPtr tunnel,
                                                        adapter::inbound::Additions additions = {}) {
    return NewWithConfig(exs, nullptr, PlainAuthServer(addr), std::move(tunnel), std::move(additions));
  }

 private:
  ProxyPortListener() = default;
};

}  // namespace veltrane::listener
