// The engine's listener sets driven by the configuration: the global ports
// (port, socks-port, redir-port, tproxy-port, mixed-port), the named
// inbounds of the listeners section and the tunnel ports of the tunnels
// list. Each keeps what did not change running, with its connections, and
// replaces the rest. Failures are logged, never returned.
#pragma once

#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/config/config.h"
#include "core/listener/tunnel/config.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// The listening address of a global port: "127.0.0.1:<port>" with LAN
// access off, ":<port>" with it on and bind address "*", else
// "<bind>:<port>".
std::string genAddr(const std::string& host, int port, bool allowLan);
// No listener: the address does not split, or its port is empty or "0".
bool portIsZero(const std::string& addr);

void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
void ReCreateSocks(int port, constant::TunnelPtr tunnel);
void ReCreateRedir(int port, constant::TunnelPtr tunnel);
void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
void ReCreateMixed(int port, constant::TunnelPtr tunnel);
// The Shadowsocks server of ss-config (cipher:password@host:port, TCP and
// UDP): kept while its record's text is unchanged, else closed and started
// anew; an empty or unreadable definition leaves none running.
void ReCreateShadowSocks(const std::string& definition, constant::TunnelPtr tunnel);
// The VMess server of vmess-config (scheme://user:uuid@host:port, one user
// with alterId 1), kept the same way.
void ReCreateVmess(const std::string& definition, constant::TunnelPtr tunnel);

// The TUIC server of the tuic-server section (no additions: in-name
// "DEFAULT-TUIC"): kept while its record's text is unchanged, else closed
// and started anew when enabled. The record is kept as the last one asked
// for even when the server fails to start.
void ReCreateTuic(const config::TuicServer& record, constant::TunnelPtr tunnel);
// The running server's record, or the empty record when none runs.
config::TuicServer GetTuicConf();
// The record of the last ReCreateTuic, started or not.
config::TuicServer LastTuicConf();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
Ports GetPorts();

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;
// Keeps running inbounds whose options are Equal, replaces changed ones,
// starts new ones and, with dropOld, closes those whose names are gone.
void PatchInboundListeners(std::map<std::string, InboundListenerPtr> newListeners, constant::TunnelPtr tunnel,
                           bool dropOld);
// The running named inbounds (for the control API and tests).
std::map<std::string, InboundListenerPtr> GetInbounds();

// Opens and closes tunnel ports so that exactly the wanted ones run.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::TunnelPtr tunnel);

// Closes every listener of this file (for an orderly end and for tests).
void CloseAll();

}  // namespace veltrane::listener
