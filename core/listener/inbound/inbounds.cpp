#include "core/listener/inbound/inbounds.h"

#include "core/listener/http/server.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

#include <fmt/format.h>

namespace veltrane::listener::inbound {
namespace {

template <typename L>
std::vector<std::string> Addresses(const std::vector<std::shared_ptr<L>>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l->Address());
  return out;
}

template <typename L>
void CloseAll(const std::vector<std::shared_ptr<L>>& ls, std::string_view kind, std::vector<Error>& errs) {
  for (const auto& l : ls) {
    if (auto err = l->Close()) {
      auto text = fmt::format("close {} listener {} err: {}", kind, l->Address(), err.Message());
      errs.push_back(Error::WithCause(std::move(text), err));
    }
  }
}

Error Joined(const std::vector<Error>& errs) { return errs.empty() ? Error() : Error::Join(errs); }

std::string Join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

template <typename T, typename O>
Result<std::shared_ptr<T>> Make(std::shared_ptr<O> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  return std::make_shared<T>(std::move(option), std::move(*b));
}

}  // namespace

RealitySettings RealityOption::Build() const {
  RealitySettings c;
  c.Dest = Dest;
  c.PrivateKey = PrivateKey;
  c.ShortID = ShortID;
  c.ServerNames = ServerNames;
  c.MaxTimeDifference = MaxTimeDifference;
  c.Proxy = Proxy;
  return c;
}

void RealityLimitFallback::WriteJSON(JSONWriter& w) const {
  w.Begin().Key("AfterBytes").Uint(AfterBytes).Key("BytesPerSec").Uint(BytesPerSec);
  w.Key("BurstBytesPerSec").Uint(BurstBytesPerSec).End();
}

void RealityOption::WriteJSON(JSONWriter& w) const {
  w.Begin().Key("Dest").Str(Dest).Key("PrivateKey").Str(PrivateKey).Key("ShortID").Strs(ShortID);
  w.Key("ServerNames").Strs(ServerNames).Key("MaxTimeDifference").Int(MaxTimeDifference).Key("Proxy").Str(Proxy);
  w.Key("LimitFallbackUpload");
  LimitFallbackUpload.WriteJSON(w);
  w.Key("LimitFallbackDownload");
  LimitFallbackDownload.WriteJSON(w);
  w.End();
}

void TLSKeys::WriteJSON(JSONWriter& w) const {
  w.Key("Certificate").Str(Certificate).Key("PrivateKey").Str(PrivateKey).Key("ClientAuthType").Str(ClientAuthType);
  w.Key("ClientAuthCert").Str(ClientAuthCert).Key("EchKey").Str(EchKey).Key("RealityConfig");
  if (RealityConfig) {
    RealityConfig->WriteJSON(w);
  } else {
    w.Null();
  }
}

AuthServer TLSKeys::Server(const std::string& listen, AuthStorePtr store) const {
  AuthServer s;
  s.Enable = true;
  s.Listen = listen;
  s.AuthStore = std::move(store);
  s.Certificate = Certificate;
  s.PrivateKey = PrivateKey;
  s.ClientAuthType = ClientAuthType;
  s.ClientAuthCert = ClientAuthCert;
  s.EchKey = EchKey;
  if (RealityConfig) s.RealityConfig = RealityConfig->Build();
  return s;
}

std::string HTTPOption::JSON() const {
  JSONWriter w;
  w.Begin();
  base.WriteJSON(w);
  w.Key("Users");
  WriteUsers(w, Users);
  TLSKeys::WriteJSON(w);
  w.End();
  return w.Text();
}

std::string SocksOption::JSON() const {
  JSONWriter w;
  w.Begin();
  base.WriteJSON(w);
  w.Key("Users");
  WriteUsers(w, Users);
  w.Key("UDP").Bool(UDP);
  TLSKeys::WriteJSON(w);
  w.End();
  return w.Text();
}

std::string RedirOption::JSON() const {
  JSONWriter w;
  w.Begin();
  base.WriteJSON(w);
  w.End();
  return w.Text();
}

std::string TProxyOption::JSON() const {
  JSONWriter w;
  w.Begin();
  base.WriteJSON(w);
  w.Key("UDP").Bool(UDP);
  w.End();
  return w.Text();
}

std::string TunnelOption::JSON() const {
  JSONWriter w;
  w.Begin();
  base.WriteJSON(w);
  w.Key("Network").Strs(Network).Key("Target").Str(Target);
  w.End();
  return w.Text();
}

Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> o) { return Make<HTTP>(std::move(o)); }
Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> o) { return Make<Socks>(std::move(o)); }
Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> o) { return Make<Mixed>(std::move(o)); }
Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> o) { return Make<Redir>(std::move(o)); }
Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> o) { return Make<TProxy>(std::move(o)); }
Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> o) { return Make<Tunnel>(std::move(o)); }

// http

HTTP::~HTTP() = default;

Error HTTP::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto server = option_->Server(addr, GetAuthStore(option_->Users));
    auto l = http::Listener::NewWithConfig(PickExecutor(), base_.ListenConfig(), server, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
  }
  log::Infoln("HTTP[{}] proxy listening at: {}", Name(), Address());
  return {};
}

std::string HTTP::Address() const { return Join(Addresses(l_)); }

Error HTTP::Close() {
  std::vector<Error> errs;
  CloseAll(l_, "tcp", errs);
  return Joined(errs);
}

// socks

Socks::~Socks() = default;

Error Socks::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto server = option_->Server(addr, GetAuthStore(option_->Users));
    auto l = socks::Listener::NewWithConfig(PickExecutor(), base_.ListenConfig(), server, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
    if (option_->UDP) {
      auto u =
          socks::UDPListener::NewWithConfig(PickExecutor(), base_.ListenConfig(), server, tunnel, base_.Additions());
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
  }
  log::Infoln("SOCKS[{}] proxy listening at: {}", Name(), Address());
  return {};
}

std::string Socks::Address() const { return Join(Addresses(l_)); }

Error Socks::Close() {
  std::vector<Error> errs;
  CloseAll(l_, "tcp", errs);
  CloseAll(lUDP_, "udp", errs);
  return Joined(errs);
}

// mixed

Mixed::~Mixed() = default;

Error Mixed::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto server = option_->Server(addr, GetAuthStore(option_->Users));
    auto l = mixed::Listener::NewWithConfig(PickExecutor(), base_.ListenConfig(), server, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
    if (option_->UDP) {
      auto u =
          socks::UDPListener::NewWithConfig(PickExecutor(), base_.ListenConfig(), server, tunnel, base_.Additions());
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
  }
  log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", Name(), Address());
  return {};
}

std::string Mixed::Address() const { return Join(Addresses(l_)); }

Error Mixed::Close() {
  std::vector<Error> errs;
  CloseAll(l_, "tcp", errs);
  CloseAll(lUDP_, "udp", errs);
  return Joined(errs);
}

// redir

Redir::~Redir() = default;

Error Redir::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto l = redir::Listener::New(PickExecutor(), addr, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
  }
  log::Infoln("Redir[{}] proxy listening at: {}", Name(), Address());
  return {};
}

std::string Redir::Address() const { return Join(Addresses(l_)); }

Error Redir::Close() {
  std::vector<Error> errs;
  for (const auto& l : l_) {
    if (auto err = l->Close()) {
      auto text = fmt::format("close redir listener {} err: {}", l->Address(), err.Message());
      errs.push_back(Error::WithCause(std::move(text), err));
    }
  }
  return Joined(errs);
}

// tproxy

TProxy::~TProxy() = default;

Error TProxy::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto l = tproxy::Listener::New(PickExecutor(), addr, tunnel, base_.Additions());
    if (!l) return l.error();
    l_.push_back(*l);
    if (option_->UDP) {
      auto u = tproxy::UDPListener::New(PickExecutor(), addr, tunnel, base_.Additions());
      if (!u) return u.error();
      lUDP_.push_back(*u);
    }
  }
  log::Infoln("TProxy[{}] proxy listening at: {}", Name(), Address());
  return {};
}

std::string TProxy::Address() const { return Join(Addresses(l_)); }

Error TProxy::Close() {
  std::vector<Error> errs;
  CloseAll(l_, "tcp", errs);
  CloseAll(lUDP_, "udp", errs);
  return Joined(errs);
}

// tunnel

Tunnel::~Tunnel() = default;

Error Tunnel::Listen(constant::TunnelPtr t) {
  const auto& o = *option_;
  for (const auto& addr : base_.Addresses()) {
    for (const auto& network : o.Network.value_or(std::vector<std::string>{})) {
      if (network == "tcp") {
        auto l = tunnel::New(PickExecutor(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                             base_.Additions());
        if (!l) return l.error();
        l_.push_back(*l);
      } else if (network == "udp") {
        auto u = tunnel::NewUDP(PickExecutor(), addr, o.Target, o.base.SpecialProxy, base_.ListenConfig(), t,
                                base_.Additions());
        if (!u) return u.error();
        lUDP_.push_back(*u);
      } else {
        log::Warnln("unknown network type: {}, passed", network);
      }
    }
  }
  log::Infoln("Tunnel[{}]({})proxy listening at: {}", Name(), o.Target, Address());
  return {};
}

std::string Tunnel::Address() const {
  std::vector<std::string> out;
  for (const auto& l : l_) out.push_back("tcp://" + l->Address());
  for (const auto& u : lUDP_) out.push_back("udp://" + u->Address());
  return Join(out);
}

Error Tunnel::Close() {
  std::vector<Error> errs;
  CloseAll(l_, "tcp", errs);
  CloseAll(lUDP_, "udp", errs);
  return Joined(errs);
}

}  // namespace veltrane::listener::inbound
