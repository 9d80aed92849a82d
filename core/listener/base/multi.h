// The frame of a protocol listener: every piece of its Listen text gets a
// UDP socket (when the protocol reads datagrams; address reuse on) and then
// a TCP listener in the protocol's security layer, in that order, each with
// its accept or datagram task on the retry back-off. The record's text is
// kept for Config: it holds passwords and keys, so it is compared and
// returned, never logged.
#pragma once

#include "core/constant/listener.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::listener {

// Listen split at every ","; pieces are neither trimmed nor skipped when
// empty (an empty piece is the wildcard address on a free port).
std::vector<std::string> SplitListen(std::string_view listen);

// What one protocol asks of the frame.
struct ProtocolSockets {
  std::string name;  // of the tasks
  // Serves one accepted connection (under the handshake deadline; the
  // handler lifts it with EndHandshake). None: no TCP listener.
  StreamListener::Handler stream;
  // The security layer around each TCP listener.
  StreamListener::Prepare wrap;
  // Serves one datagram. None: no UDP socket.
  PacketListener::Handler datagram;
  // Or serves a whole UDP socket until it is closed (a protocol service
  // with its own per-client sessions).
  std::function<asio::awaitable<void>(net::PacketConnPtr socket)> packets;
  // Runs once after Close has closed the sockets (also when New fails): a
  // service's own state (a decryption instance, a background task).
  std::function<void()> closed;
};

class MultiAddrListener final : public constant::MultiAddrListener {
 public:
  using PacketGroup = SocketGroup<net::PacketConnPtr>;

  // Opens every piece of listen through lc (null: a fresh configuration);
  // the first failure closes what was opened and is returned.
  static Result<std::shared_ptr<MultiAddrListener>> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                                       std::string_view listen, std::string config,
                                                       ProtocolSockets protocol);
  ~MultiAddrListener() override;

  // The TCP listeners' addresses in listen order, then the UDP sockets'.
  std::vector<net::Address> AddrList() const override;
  // TCP listeners in order, then UDP sockets; the last failure met.
  Error Close() override;
  std::string Config() const override { return config_; }

  // The ports that start their own listeners per address (HTTP, SOCKS,
  // mixed, redirect, transparent and forwarding ports) hand them over here,
  // in their opening order.
  void Add(std::shared_ptr<StreamListener> l) { tcp_.push_back(std::move(l)); }
  void Add(std::shared_ptr<PacketGroup> l) { udp_.push_back(std::move(l)); }
  const std::vector<std::shared_ptr<StreamListener>>& TCP() const { return tcp_; }
  const std::vector<std::shared_ptr<PacketGroup>>& UDP() const { return udp_; }
  // Closes every part, TCP then UDP, also parts closed before (they fail
  // again); each failure goes to report with its kind and address.
  using CloseReport = std::function<void(bool tcp, const std::string& address, const Error& err)>;
  void CloseEach(const CloseReport& report);

 private:
  std::string config_;
  std::vector<std::shared_ptr<StreamListener>> tcp_;
  std::vector<std::shared_ptr<PacketGroup>> udp_;
  std::function<void()> onClose_;
  bool closed_ = false;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace veltrane::listener
