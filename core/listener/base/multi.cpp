#include "core/listener/base/multi.h"

#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/log/log.h"

namespace veltrane::listener {
namespace {

// UDP sockets each served whole by one task.
class ServedPackets final : public SocketGroup<net::PacketConnPtr> {
 public:
  Error Start(const Executors& exs, Result<std::vector<net::PacketConnPtr>> opened,
              const std::function<asio::awaitable<void>(net::PacketConnPtr)>& serve, const std::string& name) {
    if (auto err = Adopt(exs, std::move(opened), reuse)) return err;
    for (size_t i = 0; i < sockets_.size(); ++i) runtime::Spawn(exs_[i], serve(sockets_[i]), name);
    return {};
  }
  static Error reuse(std::vector<net::PacketConnPtr>& sockets) {
    for (auto& pc : sockets) {
      if (auto e = sockopt::UDPReuseaddr(*pc); e) log::Warnln("Failed to Reuse UDP Address: {}", e.Message());
    }
    return {};
  }
};

}  // namespace

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = listen.find(',');
    out.emplace_back(listen.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    listen.remove_prefix(comma + 1);
  }
}

Result<std::shared_ptr<MultiAddrListener>> MultiAddrListener::New(const Executors& exs,
                                                                  const constant::InboundListenConfig* lc,
                                                                  std::string_view listen, std::string config,
                                                                  ProtocolSockets protocol) {
  auto l = std::make_shared<MultiAddrListener>();
  l->config_ = std::move(config);
  l->onClose_ = std::move(protocol.closed);
  auto fail = [&](Error err) -> Error {
    l->Close();
    return err;
  };
  for (const auto& piece : SplitListen(listen)) {
    if (protocol.packets) {
      auto u = std::make_shared<ServedPackets>();
      if (auto err = u->Start(exs, ListenUDP(exs, lc, piece), protocol.packets, protocol.name + " udp")) {
        return fail(err);
      }
      l->udp_.push_back(std::move(u));
    } else if (protocol.datagram) {
      auto u = std::make_shared<PacketListener>();
      auto err = u->Start(exs, ListenUDP(exs, lc, piece), protocol.datagram,
                          {.name = protocol.name + " udp", .prepare = [](std::vector<net::PacketConnPtr>& sockets) {
                             ServedPackets::reuse(sockets);
                             for (auto& pc : sockets) pc = net::packet::NewEnhancePacketConn(pc);
                             return Error();
                           }});
      if (err) return fail(err);
      l->udp_.push_back(std::move(u));
    }
    if (protocol.stream) {
      auto t = std::make_shared<StreamListener>();
      auto err = t->Start(exs, ListenTCP(exs, lc, piece), protocol.stream,
                          {.name = protocol.name, .handshake = true, .prepare = protocol.wrap});
      if (err) return fail(err);
      l->tcp_.push_back(std::move(t));
    }
  }
  return l;
}

MultiAddrListener::~MultiAddrListener() { Close(); }

std::vector<net::Address> MultiAddrListener::AddrList() const {
  std::vector<net::Address> out;
  for (const auto& t : tcp_) out.push_back(net::Address::ParseSocks(t->Address()));
  for (const auto& u : udp_) out.push_back(net::Address::ParseSocks(u->Address()));
  return out;
}

void MultiAddrListener::CloseEach(const CloseReport& report) {
  const bool first = !closed_;
  closed_ = true;
  for (const auto& t : tcp_) {
    if (auto err = t->Close()) report(true, t->Address(), err);
  }
  for (const auto& u : udp_) {
    if (auto err = u->Close()) report(false, u->Address(), err);
  }
  if (first && onClose_) onClose_();
}

Error MultiAddrListener::Close() {
  if (closed_) return {};
  closed_ = true;
  Error last;
  for (const auto& t : tcp_) {
    if (auto err = t->Close()) last = err;
  }
  for (const auto& u : udp_) {
    if (auto err = u->Close()) last = err;
  }
  if (onClose_) onClose_();
  return last;
}

}  // namespace veltrane::listener
