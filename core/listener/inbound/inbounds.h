// The frame of a listeners entry that runs port listeners. A constructor
// only parses; Listen opens every socket and Close releases what Listen
// opened, reporting every failure.
//
// A new inbound type goes in a file of its name in this directory: its
// option record (a BaseOption and its own keys, with WriteJSON), an Entry
// with ListenOn (what one address opens, kept with KeepTCP and KeepUDP) and
// LogListening, and one registration line (registry.h):
//
//   VELTRANE_REGISTER(InboundKind, "word", MakeInbound<WordOption>(NewWord));
#pragma once

#include "core/constant/listener.h"
#include "core/listener/base/multi.h"
#include "core/listener/base/server.h"
#include "core/listener/inbound/base.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener::inbound {

// What every such entry shares: the listeners it opened (kept in a
// MultiAddrListener), Address (the TCP ones joined by ","), and Close (TCP
// first, then UDP).
class PortInbound : public constant::InboundListener {
 public:
  explicit PortInbound(Base base) : base_(std::move(base)) {}
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override;
  // ListenOn every address in order; the first failure ends it and is
  // returned, the listeners opened until then stay for Close. Then
  // LogListening.
  Error Listen(constant::TunnelPtr tunnel) override;
  // Closes every listener even after a failure; each failure reads "close
  // tcp listener <address> err: <cause>" (or udp), all joined.
  Error Close() override;

 protected:
  virtual Error ListenOn(const std::string& addr, const constant::TunnelPtr& tunnel) = 0;
  virtual void LogListening() const = 0;

  // Keep what a start made; its error is returned.
  template <typename L>
  Error KeepTCP(Result<std::shared_ptr<L>> made) {
    if (!made) return made.error();
    listeners_->Add(std::shared_ptr<StreamListener>(std::move(*made)));
    return {};
  }
  template <typename L>
  Error KeepUDP(Result<std::shared_ptr<L>> made) {
    if (!made) return made.error();
    listeners_->Add(std::shared_ptr<MultiAddrListener::PacketGroup>(std::move(*made)));
    return {};
  }

  Base base_;
  // What Listen opened, in the frame every inbound's sockets live in.
  std::shared_ptr<MultiAddrListener> listeners_ = std::make_shared<MultiAddrListener>();
  // Close's text for a TCP listener that fails to close.
  const char* tcpCloseText_ = "close tcp listener {} err: {}";
};

template <typename Option>
class Entry : public PortInbound {
 public:
  Entry(std::shared_ptr<Option> option, Base base) : PortInbound(std::move(base)), option_(std::move(option)) {}
  constant::InboundConfigPtr Config() const override { return option_; }
  const Option& Options() const { return *option_; }

 protected:
  std::shared_ptr<Option> option_;
};

// The constructor of an entry type T: NewBase on the record, then T.
template <typename T, typename Option>
Result<std::shared_ptr<T>> NewEntry(std::shared_ptr<Option> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  return std::make_shared<T>(std::move(option), std::move(*b));
}

}  // namespace veltrane::listener::inbound
