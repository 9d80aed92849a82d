#include "core/listener/global/global.h"

#include "core/common/netip/netip.h"
#include "core/listener/base/listen.h"
#include "core/listener/http/server.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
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

template <typename T>
struct Part {
  std::shared_ptr<T> l;
  std::string addr;  // the address text it was made with
};

std::mutex httpMu, socksMu, redirMu, tproxyMu, mixedMu;
Part<http::Listener> httpPart;
Part<socks::Listener> socksPart;
Part<socks::UDPListener> socksUDPPart;
Part<redir::Listener> redirPart;
Part<tproxy::UDPListener> redirUDPPart;
Part<tproxy::Listener> tproxyPart;
Part<tproxy::UDPListener> tproxyUDPPart;
Part<mixed::Listener> mixedPart;
Part<socks::UDPListener> mixedUDPPart;

template <typename T>
void ClosePart(Part<T>& p) {
  if (p.l) p.l->Close();
  p = {};
}

std::string CurrentAddr(int port) { return genAddr(BindAddress(), port, AllowLan()); }

int PortOf(const std::string& addr) {
  std::string_view h, p;
  if (!netip::SplitHostPort(addr, h, p)) return 0;
  int v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v;
}

template <typename T>
int PortOfPart(std::mutex& mu, const Part<T>& p) {
  std::lock_guard lock(mu);
  return p.l ? PortOf(p.l->Address()) : 0;
}

// Kinds with a TCP part and a SOCKS UDP part that must both run.
template <typename TCP, typename MakeTCP>
void ReCreatePair(std::mutex& mu, Part<TCP>& tcp, Part<socks::UDPListener>& udp, int port,
                  const constant::TunnelPtr& tunnel, MakeTCP makeTCP, const char* failMsg, const char* okMsg) {
  std::lock_guard lock(mu);
  const std::string addr = CurrentAddr(port);
  if (tcp.l && udp.l && tcp.addr == addr && udp.addr == addr) return;
  ClosePart(tcp);
  ClosePart(udp);
  if (portIsZero(addr)) return;
  auto t = makeTCP(addr);
  if (!t) {
    log::Errorln(fmt::runtime(failMsg), t.error().Message());
    return;
  }
  auto u = socks::UDPListener::New(PickExecutor(), addr, tunnel);
  if (!u) {
    (*t)->Close();
    log::Errorln(fmt::runtime(failMsg), u.error().Message());
    return;
  }
  tcp = {*t, addr};
  udp = {*u, addr};
  log::Infoln(fmt::runtime(okMsg), (*t)->Address());
}

// Kinds whose UDP part is optional (redirect, transparent proxy).
template <typename TCP, typename MakeTCP>
void ReCreateTCPFirst(std::mutex& mu, Part<TCP>& tcp, Part<tproxy::UDPListener>& udp, int port,
                      const constant::TunnelPtr& tunnel, MakeTCP makeTCP, const char* failMsg, const char* udpMsg,
                      const char* okMsg) {
  std::lock_guard lock(mu);
  const std::string addr = CurrentAddr(port);
  if (tcp.l && tcp.addr == addr) return;
  ClosePart(tcp);
  ClosePart(udp);
  if (portIsZero(addr)) return;
  auto t = makeTCP(addr);
  if (!t) {
    log::Errorln(fmt::runtime(failMsg), t.error().Message());
    return;
  }
  tcp = {*t, addr};
  auto u = tproxy::UDPListener::New(PickExecutor(), addr, tunnel);
  if (!u) {
    log::Warnln(fmt::runtime(udpMsg), u.error().Message());
  } else {
    udp = {*u, addr};
  }
  log::Infoln(fmt::runtime(okMsg), (*t)->Address());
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
std::map<TunnelKey, std::shared_ptr<tunnel::Listener>> tunnelTCP;
std::map<TunnelKey, std::shared_ptr<tunnel::PacketConn>> tunnelUDP;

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

void ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  std::lock_guard lock(httpMu);
  const std::string addr = CurrentAddr(port);
  if (httpPart.l && httpPart.addr == addr) return;
  ClosePart(httpPart);
  if (portIsZero(addr)) return;
  auto l = http::Listener::New(PickExecutor(), addr, tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error().Message());
    return;
  }
  httpPart = {*l, addr};
  log::Infoln("HTTP proxy listening at: {}", (*l)->Address());
}

void ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  ReCreatePair(
      socksMu, socksPart, socksUDPPart, port, tunnel,
      [&](const std::string& a) { return socks::Listener::New(PickExecutor(), a, tunnel); },
      "Start SOCKS server error: {}", "SOCKS proxy listening at: {}");
}

void ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  ReCreatePair(
      mixedMu, mixedPart, mixedUDPPart, port, tunnel,
      [&](const std::string& a) { return mixed::Listener::New(PickExecutor(), a, tunnel); },
      "Start Mixed(http+socks) server error: {}", "Mixed(http+socks) proxy listening at: {}");
}

void ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  ReCreateTCPFirst(
      redirMu, redirPart, redirUDPPart, port, tunnel,
      [&](const std::string& a) { return redir::Listener::New(PickExecutor(), a, tunnel); },
      "Start Redir server error: {}", "Failed to start Redir UDP Listener: {}", "Redirect proxy listening at: {}");
}

void ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  ReCreateTCPFirst(
      tproxyMu, tproxyPart, tproxyUDPPart, port, tunnel,
      [&](const std::string& a) { return tproxy::Listener::New(PickExecutor(), a, tunnel); },
      "Start TProxy server error: {}", "Failed to start TProxy UDP Listener: {}", "TProxy server listening at: {}");
}

Ports GetPorts() {
  Ports p;
  p.Port = PortOfPart(httpMu, httpPart);
  p.SocksPort = PortOfPart(socksMu, socksPart);
  p.RedirPort = PortOfPart(redirMu, redirPart);
  p.TProxyPort = PortOfPart(tproxyMu, tproxyPart);
  p.MixedPort = PortOfPart(mixedMu, mixedPart);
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
  auto isWanted = [&](const TunnelKey& k) { return std::find(wanted.begin(), wanted.end(), k) != wanted.end(); };
  for (auto it = tunnelTCP.begin(); it != tunnelTCP.end();) {
    if (!isWanted(it->first)) {
      it->second->Close();
      it = tunnelTCP.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = tunnelUDP.begin(); it != tunnelUDP.end();) {
    if (!isWanted(it->first)) {
      it->second->Close();
      it = tunnelUDP.erase(it);
    } else {
      ++it;
    }
  }
  // Computed before any start, so a wanted element listed twice is opened
  // twice (and the second fails on the address in use).
  std::vector<TunnelKey> open;
  for (const auto& k : wanted) {
    const bool running = k.network == "tcp" ? tunnelTCP.count(k) != 0 : tunnelUDP.count(k) != 0;
    if (!running) open.push_back(k);
  }
  for (const auto& k : open) {
    if (k.network == "tcp") {
      auto l = tunnel::New(PickExecutor(), k.addr, k.target, k.proxy, nullptr, t);
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", k.target, l.error().Message());
        continue;
      }
      tunnelTCP[k] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", k.target, k.proxy, (*l)->Address());
    } else {
      auto u = tunnel::NewUDP(PickExecutor(), k.addr, k.target, k.proxy, nullptr, t);
      if (!u) {
        log::Errorln("Start tunnel {} error: {}", k.target, u.error().Message());
        continue;
      }
      tunnelUDP[k] = *u;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", k.target, k.proxy, (*u)->Address());
    }
  }
}

void CloseAll() {
  {
    std::lock_guard lock(httpMu);
    ClosePart(httpPart);
  }
  {
    std::lock_guard lock(socksMu);
    ClosePart(socksPart);
    ClosePart(socksUDPPart);
  }
  {
    std::lock_guard lock(redirMu);
    ClosePart(redirPart);
    ClosePart(redirUDPPart);
  }
  {
    std::lock_guard lock(tproxyMu);
    ClosePart(tproxyPart);
    ClosePart(tproxyUDPPart);
  }
  {
    std::lock_guard lock(mixedMu);
    ClosePart(mixedPart);
    ClosePart(mixedUDPPart);
  }
  {
    std::lock_guard lock(inboundMu);
    for (auto& [n, in] : inbounds) in->Close();
    inbounds.clear();
  }
  std::lock_guard lock(tunnelMu);
  for (auto& [k, l] : tunnelTCP) l->Close();
  for (auto& [k, u] : tunnelUDP) u->Close();
  tunnelTCP.clear();
  tunnelUDP.clear();
}

}  // namespace veltrane::listener
