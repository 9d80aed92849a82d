#include "core/listener/global/global.h"

#include "core/common/netip/netip.h"
#include "core/listener/base/multi.h"
#include "core/listener/base/server.h"
#include "core/listener/http/server.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/sing_shadowsocks/shadowsocks.h"
#include "core/listener/sing_shadowsocks/ssurl.h"
#include "core/listener/sing_vmess/vmess.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/listener/tuic/tuic.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <tuple>

namespace veltrane::listener {
namespace {

std::atomic<bool> g_allowLan{false};
std::mutex g_bindMu;
std::string g_bind = "*";

// One global port kind: how its parts start and what it logs.
struct Kind {
  enum class UDPNeed { kNone, kRequired, kOptional };
  using TCPStart = Result<std::shared_ptr<StreamListener>> (*)(const std::string&, const constant::TunnelPtr&);
  using UDPStart = Result<std::shared_ptr<PacketListener>> (*)(const std::string&, const constant::TunnelPtr&);
  TCPStart tcp;
  UDPNeed udpPart;
  UDPStart udp;
  const char* failMsg;
  const char* udpFailMsg;  // kOptional only
  const char* okMsg;
};

template <typename L, typename Make>
Result<std::shared_ptr<L>> Widen(Make made) {
  if (!made) return made.error();
  return std::shared_ptr<L>(std::move(*made));
}
// The start functions of the kinds, on every worker.
template <auto New>
Result<std::shared_ptr<StreamListener>> StartTCP(const std::string& a, const constant::TunnelPtr& t) {
  return Widen<StreamListener>(New(WorkerExecutors(), a, t, {}));
}
template <auto New>
Result<std::shared_ptr<PacketListener>> StartUDP(const std::string& a, const constant::TunnelPtr& t) {
  return Widen<PacketListener>(New(WorkerExecutors(), a, t, {}));
}

enum KindIndex : size_t { kHTTP, kSocks, kRedir, kTProxy, kMixed, kKinds };

// Kinds with a SOCKS UDP part need both parts running; the redirect and
// transparent-proxy kinds keep their TCP part when the UDP part fails.
const Kind kKindTable[kKinds] = {
    {StartTCP<&http::Listener::New>, Kind::UDPNeed::kNone, nullptr, "Start HTTP server error: {}", nullptr,
     "HTTP proxy listening at: {}"},
    {StartTCP<&socks::Listener::New>, Kind::UDPNeed::kRequired, StartUDP<&socks::NewUDP>,
     "Start SOCKS server error: {}", nullptr, "SOCKS proxy listening at: {}"},
    {StartTCP<&redir::New>, Kind::UDPNeed::kOptional, StartUDP<&tproxy::NewUDP>, "Start Redir server error: {}",
     "Failed to start Redir UDP Listener: {}", "Redirect proxy listening at: {}"},
    {StartTCP<&tproxy::New>, Kind::UDPNeed::kOptional, StartUDP<&tproxy::NewUDP>,
     "Start TProxy server error: {}", "Failed to start TProxy UDP Listener: {}", "TProxy server listening at: {}"},
    {StartTCP<&mixed::Listener::New>, Kind::UDPNeed::kRequired, StartUDP<&socks::NewUDP>,
     "Start Mixed(http+socks) server error: {}", nullptr, "Mixed(http+socks) proxy listening at: {}"},
};

// What runs of one kind (its TCP part, then its UDP part when it has one
// running), under the kind's own lock.
struct Slot {
  std::mutex mu;
  MultiAddrListenerPtr l;
  std::string addr;  // the address text it was made with
};
Slot g_slots[kKinds];

void CloseSlot(Slot& s) {
  if (s.l) s.l->Close();
  s.l = nullptr;
  s.addr.clear();
}

std::string CurrentAddr(int port) { return genAddr(BindAddress(), port, AllowLan()); }

int PortOf(const std::string& addr) {
  std::string_view h, p;
  if (!netip::SplitHostPort(addr, h, p)) return 0;
  int v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v;
}

int PortOfKind(KindIndex k) {
  std::lock_guard lock(g_slots[k].mu);
  const auto& l = g_slots[k].l;
  return l && !l->TCP().empty() ? PortOf(l->TCP().front()->Address()) : 0;
}

void ReCreate(KindIndex k, int port, const constant::TunnelPtr& tunnel) {
  const Kind& kind = kKindTable[k];
  Slot& slot = g_slots[k];
  std::lock_guard lock(slot.mu);
  const std::string addr = CurrentAddr(port);
  // A kind whose UDP part is required runs only with both parts.
  if (slot.l && slot.addr == addr) return;
  CloseSlot(slot);
  if (portIsZero(addr)) return;
  auto t = kind.tcp(addr, tunnel);
  if (!t) {
    log::Errorln(fmt::runtime(kind.failMsg), t.error().Message());
    return;
  }
  auto l = std::make_shared<MultiAddrListener>();
  l->Add(*t);
  if (kind.udpPart != Kind::UDPNeed::kNone) {
    auto u = kind.udp(addr, tunnel);
    if (u) {
      l->Add(std::shared_ptr<MultiAddrListener::PacketGroup>(*u));
    } else if (kind.udpPart == Kind::UDPNeed::kRequired) {
      l->Close();
      log::Errorln(fmt::runtime(kind.failMsg), u.error().Message());
      return;
    } else {
      log::Warnln(fmt::runtime(kind.udpFailMsg), u.error().Message());
    }
  }
  slot.l = std::move(l);
  slot.addr = addr;
  log::Infoln(fmt::runtime(kind.okMsg), (*t)->Address());
}

std::mutex inboundMu;
std::map<std::string, InboundListenerPtr> inbounds;

struct TunnelKey {
  std::string network, addr, target, proxy;
  friend bool operator==(const TunnelKey&, const TunnelKey&) = default;
  friend bool operator<(const TunnelKey& a, const TunnelKey& b) {
    return std::tie(a.network, a.addr, a.target, a.proxy) < std::tie(b.network, b.addr, b.target, b.proxy);
  }
};
std::mutex tunnelMu;
// One forwarding port per key (its network among it).
std::map<TunnelKey, MultiAddrListenerPtr> tunnelPorts;

void DropUnwanted(std::map<TunnelKey, MultiAddrListenerPtr>& running, const std::vector<TunnelKey>& wanted) {
  for (auto it = running.begin(); it != running.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
      it->second->Close();
      it = running.erase(it);
    } else {
      ++it;
    }
  }
}

template <typename L>
void KeepTunnel(std::map<TunnelKey, MultiAddrListenerPtr>& running, const TunnelKey& k, Result<std::shared_ptr<L>> made,
                const char* listening) {
  if (!made) {
    log::Errorln("Start tunnel {} error: {}", k.target, made.error().Message());
    return;
  }
  auto l = std::make_shared<MultiAddrListener>();
  l->Add(*made);
  running[k] = std::move(l);
  log::Infoln(fmt::runtime(listening), k.target, k.proxy, (*made)->Address());
}

}  // namespace

void SetAllowLan(bool allow) { g_allowLan.store(allow); }
bool AllowLan() { return g_allowLan.load(); }
void SetBindAddress(std::string host) {
  std::lock_guard lock(g_bindMu);
  g_bind = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lock(g_bindMu);
  return g_bind;
}

std::string genAddr(const std::string& host, int port, bool allowLan) {
  if (allowLan) {
    if (host == "*") return fmt::format(":{}", port);
    return fmt::format("{}:{}", host, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

bool portIsZero(const std::string& addr) {
  std::string_view h, p;
  if (!netip::SplitHostPort(addr, h, p)) return true;
  return p.empty() || p == "0";
}

void ReCreateHTTP(int port, constant::TunnelPtr tunnel) { ReCreate(kHTTP, port, tunnel); }
void ReCreateSocks(int port, constant::TunnelPtr tunnel) { ReCreate(kSocks, port, tunnel); }
void ReCreateRedir(int port, constant::TunnelPtr tunnel) { ReCreate(kRedir, port, tunnel); }
void ReCreateTProxy(int port, constant::TunnelPtr tunnel) { ReCreate(kTProxy, port, tunnel); }
void ReCreateMixed(int port, constant::TunnelPtr tunnel) { ReCreate(kMixed, port, tunnel); }

namespace {

// The global Shadowsocks server, under its own lock.
std::mutex g_ssMu;
MultiAddrListenerPtr g_ss;

}  // namespace

void ReCreateShadowSocks(const std::string& definition, constant::TunnelPtr tunnel) {
  std::lock_guard lock(g_ssMu);
  config::ShadowsocksServer want;
  if (auto u = sing_shadowsocks::ParseSSURL(definition); u && !definition.empty()) {
    want.Enable = true;
    want.Listen = u->addr;
    want.Cipher = u->cipher;
    want.Password = u->password;
    want.Udp = true;
  }
  if (g_ss) {
    if (g_ss->Config() == want.String()) return;
    g_ss->Close();
    g_ss.reset();
  }
  if (!want.Enable) return;
  auto l = sing_shadowsocks::New(WorkerExecutors(), nullptr, want, std::move(tunnel));
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error().Message());
    return;
  }
  g_ss = *l;
  for (const auto& a : g_ss->AddrList()) log::Infoln("ShadowSocks proxy listening at: {}", a.String());
}

namespace {

// The global VMess server, under its own lock.
std::mutex g_vmessMu;
MultiAddrListenerPtr g_vmess;

}  // namespace

void ReCreateVmess(const std::string& definition, constant::TunnelPtr tunnel) {
  std::lock_guard lock(g_vmessMu);
  config::VmessServer want;
  if (auto u = sing_vmess::ParseVmessURL(definition); u && !definition.empty()) {
    want.Enable = true;
    want.Listen = u->addr;
    want.Users = std::vector<config::VmessUser>{{u->username, u->password, 1}};
  }
  if (g_vmess) {
    if (g_vmess->Config() == want.String()) return;
    g_vmess->Close();
    g_vmess.reset();
  }
  if (!want.Enable) return;
  auto l = sing_vmess::New(WorkerExecutors(), nullptr, want, std::move(tunnel));
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error().Message());
    return;
  }
  g_vmess = *l;
  for (const auto& a : g_vmess->AddrList()) log::Infoln("Vmess proxy listening at: {}", a.String());
}

std::mutex g_tuicMu;
MultiAddrListenerPtr g_tuic;
config::TuicServer g_tuicRecord;  // running
config::TuicServer g_lastTuic;    // the last one asked for, started or not

void ReCreateTuic(const config::TuicServer& record, constant::TunnelPtr tunnel) {
  std::lock_guard lock(g_tuicMu);
  bool kept = false;
  if (g_tuic) {
    if (g_tuic->Config() == record.String()) {
      kept = true;
    } else {
      g_tuic->Close();
      g_tuic.reset();
      g_tuicRecord = {};
    }
  }
  if (!kept && record.Enable) {
    auto l = tuic::New(WorkerExecutors(), nullptr, record, std::move(tunnel));
    if (!l) {
      log::Errorln("Start Tuic server error: {}", l.error().Message());
    } else {
      g_tuic = *l;
      g_tuicRecord = record;
      for (const auto& a : g_tuic->AddrList()) log::Infoln("Tuic proxy listening at: {}", a.String());
    }
  }
  g_lastTuic = record;
}

config::TuicServer GetTuicConf() {
  std::lock_guard lock(g_tuicMu);
  return g_tuic ? g_tuicRecord : config::TuicServer{};
}

config::TuicServer LastTuicConf() {
  std::lock_guard lock(g_tuicMu);
  return g_lastTuic;
}

Ports GetPorts() {
  Ports p;
  {
    std::lock_guard lock(g_ssMu);
    if (g_ss) p.ShadowSocksConfig = g_ss->Config();
  }
  {
    std::lock_guard lock(g_vmessMu);
    if (g_vmess) p.VmessConfig = g_vmess->Config();
  }
  p.Port = PortOfKind(kHTTP);
  p.SocksPort = PortOfKind(kSocks);
  p.RedirPort = PortOfKind(kRedir);
  p.TProxyPort = PortOfKind(kTProxy);
  p.MixedPort = PortOfKind(kMixed);
  return p;
}

void PatchInboundListeners(std::map<std::string, InboundListenerPtr> newListeners, constant::TunnelPtr tunnel,
                           bool dropOld) {
  std::lock_guard lock(inboundMu);
  for (auto& [name, in] : newListeners) {
    if (auto it = inbounds.find(name); it != inbounds.end()) {
      if (it->second->Config()->Equal(*in->Config())) continue;
      it->second->Close();
      inbounds.erase(it);
    }
    if (auto err = in->Listen(tunnel)) {
      log::Errorln("Listener {} listen err: {}", name, err.Message());
      // Whatever it opened before failing is released.
      in->Close();
      continue;
    }
    inbounds[name] = in;
  }
  if (!dropOld) return;
  for (auto it = inbounds.begin(); it != inbounds.end();) {
    if (newListeners.count(it->first) == 0) {
      it->second->Close();
      it = inbounds.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<std::string, InboundListenerPtr> GetInbounds() {
  std::lock_guard lock(inboundMu);
  return inbounds;
}

void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::TunnelPtr t) {
  std::lock_guard lock(tunnelMu);
  std::vector<TunnelKey> wanted;
  for (const auto& e : tunnels) {
    for (const auto& n : e.Network) wanted.push_back({n, e.Address, e.Target, e.Proxy});
  }
  DropUnwanted(tunnelPorts, wanted);
  // Computed before any start, so a wanted element listed twice is opened
  // twice (and the second fails on the address in use).
  std::vector<TunnelKey> open;
  for (const auto& k : wanted) {
    if (!tunnelPorts.count(k)) open.push_back(k);
  }
  for (const auto& k : open) {
    if (k.network == "tcp") {
      KeepTunnel(tunnelPorts, k, tunnel::New(WorkerExecutors(), k.addr, k.target, k.proxy, nullptr, t),
                 "Tunnel(tcp/{}) proxy {} listening at: {}");
    } else {
      KeepTunnel(tunnelPorts, k, tunnel::NewUDP(WorkerExecutors(), k.addr, k.target, k.proxy, nullptr, t),
                 "Tunnel(udp/{}) proxy {} listening at: {}");
    }
  }
}

void CloseAll() {
  {
    std::lock_guard lock(g_ssMu);
    if (g_ss) g_ss->Close();
    g_ss.reset();
  }
  {
    std::lock_guard lock(g_vmessMu);
    if (g_vmess) g_vmess->Close();
    g_vmess.reset();
  }
  {
    std::lock_guard lock(g_tuicMu);
    if (g_tuic) g_tuic->Close();
    g_tuic.reset();
    g_tuicRecord = {};
  }
  for (auto& slot : g_slots) {
    std::lock_guard lock(slot.mu);
    CloseSlot(slot);
  }
  {
    std::lock_guard lock(inboundMu);
    for (auto& [n, in] : inbounds) in->Close();
    inbounds.clear();
  }
  std::lock_guard lock(tunnelMu);
  DropUnwanted(tunnelPorts, {});
}

}  // namespace veltrane::listener
