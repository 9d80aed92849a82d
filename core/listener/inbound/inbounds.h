// The listeners entries that run the engine's own port listeners. A
// constructor only parses; Listen opens every socket and Close releases
// what Listen opened, reporting every failure.
#pragma once

#include "core/constant/listener.h"
#include "core/listener/inbound/base.h"
#include "core/listener/inbound/options.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener {
namespace http { class Listener; }
namespace socks { class Listener; class UDPListener; }
namespace mixed { class Listener; }
namespace redir { class Listener; }
namespace tproxy { class Listener; class UDPListener; }
namespace tunnel { class Listener; class PacketConn; }
}  // namespace veltrane::listener

namespace veltrane::listener::inbound {

// The parts every entry shares.
template <typename Option>
class Entry : public constant::InboundListener {
 public:
  explicit Entry(std::shared_ptr<Option> option, Base base) : option_(std::move(option)), base_(std::move(base)) {}
  std::string Name() const override { return base_.Name(); }
  constant::InboundConfigPtr Config() const override { return option_; }
  std::string RawAddress() const override { return base_.RawAddress(); }
  const Option& Options() const { return *option_; }

 protected:
  std::shared_ptr<Option> option_;
  Base base_;
};

class HTTP final : public Entry<HTTPOption> {
 public:
  using Entry::Entry;
  ~HTTP() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<http::Listener>> l_;
};

class Socks final : public Entry<SocksOption> {
 public:
  using Entry::Entry;
  ~Socks() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<socks::Listener>> l_;
  std::vector<std::shared_ptr<socks::UDPListener>> lUDP_;
};

class Mixed final : public Entry<MixedOption> {
 public:
  using Entry::Entry;
  ~Mixed() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<mixed::Listener>> l_;
  std::vector<std::shared_ptr<socks::UDPListener>> lUDP_;
};

class Redir final : public Entry<RedirOption> {
 public:
  using Entry::Entry;
  ~Redir() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<redir::Listener>> l_;
};

class TProxy final : public Entry<TProxyOption> {
 public:
  using Entry::Entry;
  ~TProxy() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<tproxy::Listener>> l_;
  std::vector<std::shared_ptr<tproxy::UDPListener>> lUDP_;
};

class Tunnel final : public Entry<TunnelOption> {
 public:
  using Entry::Entry;
  ~Tunnel() override;
  Error Listen(constant::TunnelPtr tunnel) override;
  std::string Address() const override;
  Error Close() override;

 private:
  std::vector<std::shared_ptr<tunnel::Listener>> l_;
  std::vector<std::shared_ptr<tunnel::PacketConn>> lUDP_;
};

Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> option);
Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> option);
Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> option);
Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> option);

}  // namespace veltrane::listener::inbound
