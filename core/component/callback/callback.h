// Connection wrappers that report an event on a connection handed on to
// others: the outcome of its first write, or its close.
#pragma once

#include "core/constant/adapters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace veltrane::callback {

// Reports the error of the first completed write (none on success) to
// callback, once; later writes only forward. Reads may bypass it always,
// writes only after the first one.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const std::error_code&)> callback);

// Runs fn once, on the first Close, before closing the wrapped connection;
// every Close still reaches the wrapped connection.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn);

// Forwards every operation of a proxied stream, chains included, to the
// wrapped one; both directions may bypass it.
class ForwardingConn : public net::WrapperConnT<constant::Conn> {
 public:
  using WrapperConnT::WrapperConnT;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
};

// Runs fn once however many callers close at the same time; the others
// wait until it has finished. A mutex rather than call_once: glibc wakes
// the once flag's waiters with a system call even when there are none, one
// per closed connection.
template <typename Fn>
class CloseOnce {
 public:
  explicit CloseOnce(Fn fn) : fn_(std::move(fn)) {}
  void Run() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if constexpr (std::is_same_v<Fn, std::function<void()>>) {
      if (!fn_) return;
    }
    fn_();
  }

 private:
  Fn fn_;
  std::mutex mu_;
  bool done_ = false;
};

// NewCloseCallbackConn with fn kept in the wrapper itself rather than in a
// std::function of its own: for wrappers every connection gets.
template <typename Fn>
class CloseHookConn final : public ForwardingConn {
 public:
  CloseHookConn(constant::ConnPtr c, Fn fn) : ForwardingConn(std::move(c)), once_(std::move(fn)) {}
  std::error_code Close() override {
    once_.Run();
    return conn_->Close();
  }

 private:
  CloseOnce<Fn> once_;
};
template <typename Fn>
constant::ConnPtr NewCloseHookConn(constant::ConnPtr conn, Fn fn) {
  return std::make_shared<CloseHookConn<Fn>>(std::move(conn), std::move(fn));
}

}  // namespace veltrane::callback
