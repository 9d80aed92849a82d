// The configuration routes (read, patch, reload), restart, the updater
// routes and the debug routes.
#include "core/adapter/inbound/settings.h"
#include "core/common/memory/memory.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/component/updater/updater.h"
#include "core/config/general.h"
#include "core/constant/path.h"
#include "core/hub/executor.h"
#include "core/hub/hub.h"
#include "core/hub/route/jsonbody.h"
#include "core/hub/route/render.h"
#include "core/hub/route/route.h"
#include "core/hub/route/router.h"
#include "core/listener/global/global.h"
#include "core/log/log.h"
#include "core/tunnel/match.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <map>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace veltrane::hub::route {

namespace {

namespace json = boost::json;

// {"status": "ok"}
const json::value& StatusOK() {
  static const json::value v = json::object{{"status", "ok"}};
  return v;
}

// Runs blocking work (parsing, applying, re-creating listeners) on the
// engine's blocking pool, so the worker serving the request stays free.
template <typename F>
asio::awaitable<void> OffWorker(F& fn) {
  auto task = [](F* f) -> asio::awaitable<int> {
    (*f)();
    co_return 0;
  };
  co_await asio::co_spawn(tunnel::BlockingPool(), task(&fn), asio::use_awaitable);
}

// The optional keys of a PATCH body, read before anything changes.
struct Patch {
  std::optional<bool> allowLan, sniffing, tcpConcurrent, ipv6;
  std::optional<adapter::inbound::Prefixes> skipAuth, lanAllowed, lanDisallowed;
  std::optional<std::string> bindAddress, interfaceName;
  // ss-config: the one-line definition, only when sent.
  std::optional<std::string> ssConfig;
  std::optional<std::string> vmessConfig;
  std::optional<int64_t> port, socksPort, redirPort, tproxyPort, mixedPort;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> logLevel;
  std::optional<tunnel::FindProcessMode> findProcessMode;
  std::optional<config::Tun> tun;
  // The last TUIC record with the "tuic-server" object merged, when sent.
  std::optional<listener::config::TuicServer> tuic;
};

// Reads key into out when present and not null; false for a value of the
// wrong type.
bool ReadBool(const json::object& o, std::string_view key, std::optional<bool>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

bool ReadString(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool ReadInt(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

bool ReadPrefixes(const json::object& o, std::string_view key, std::optional<adapter::inbound::Prefixes>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  adapter::inbound::Prefixes list;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return false;
    auto p = netip::Prefix::Parse(std::string_view(item.as_string()));
    if (!p) return false;
    list.push_back(*p);
  }
  out = std::move(list);
  return true;
}

template <typename T>
bool ReadWord(const json::object& o, std::string_view key, std::optional<T>& out) {
  std::optional<std::string> word;
  if (!ReadString(o, key, word)) return false;
  if (!word) return true;
  T v{};
  if (tunnel::UnmarshalText(*word, v)) return false;
  out = v;
  return true;
}

bool ReadLogLevel(const json::object& o, std::optional<log::LogLevel>& out) {
  std::optional<std::string> word;
  if (!ReadString(o, "log-level", word)) return false;
  if (!word) return true;
  log::LogLevel l{};
  if (log::UnmarshalText(l, *word)) return false;
  out = l;
  return true;
}

// The listener objects: "enable" must be a boolean when sent.
bool CheckListenerObject(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  const json::value* e = v->as_object().if_contains("enable");
  return e == nullptr || e->is_null() || e->is_bool();
}

template <typename T>
bool ReadNumber(const json::value& v, T& out) {
  if (v.is_int64()) {
    const int64_t n = v.as_int64();
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        static_cast<uint64_t>(std::max<int64_t>(n, 0)) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    out = static_cast<T>(v.as_uint64());
    return true;
  }
  return false;
}

bool ReadValue(const json::value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}
bool ReadValue(const json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool ReadValue(const json::value& v, T& out) {
  return ReadNumber(v, out);
}
bool ReadValue(const json::value& v, constant::TUNStack& out) {
  std::string word;
  return ReadValue(v, word) && !constant::UnmarshalText(word, out);
}
bool ReadValue(const json::value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  std::map<std::string, std::string> m;
  for (const auto& kv : v.as_object()) {
    if (!kv.value().is_string()) return false;
    m[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  out = std::move(m);
  return true;
}
template <typename T>
bool ReadValue(const json::value& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  std::vector<T> list(v.as_array().size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!ReadValue(v.as_array()[i], list[i])) return false;
  }
  out = std::move(list);
  return true;
}

// A listener object over its record: "enable" always (false when
// missing), then fields(field) names each key that, when sent, replaces
// its member. False on a value of the wrong type.
template <typename Fields>
bool MergeListenerObject(const json::object& o, bool& enable, Fields fields) {
  enable = false;
  if (const json::value* e = o.if_contains("enable"); e && !e->is_null() && !ReadValue(*e, enable)) return false;
  bool ok = true;
  auto field = [&](std::string_view key, auto& member) {
    const json::value* v = o.if_contains(key);
    if (ok && v != nullptr && !v->is_null()) ok = ReadValue(*v, member);
  };
  fields(field);
  return ok;
}

// The tun keys a PATCH cannot change, besides inet4-address (which the
// section takes from the fake-IP range).
constexpr std::string_view kTunKeysFixed[] = {"exclude-src-port", "exclude-src-port-range", "exclude-dst-port",
                                              "exclude-dst-port-range", "disable-icmp-forwarding"};

bool TunKeyFixed(std::string_view key) {
  return std::find(std::begin(kTunKeysFixed), std::end(kTunKeysFixed), key) != std::end(kTunKeysFixed);
}

// The "tun" object over the record in force; the IPv4 address, the port
// exclusions and the ICMP switch cannot be changed this way.
std::optional<config::Tun> MergeTun(const json::object& o, config::Tun t) {
  const bool ok = MergeListenerObject(o, t.Enable, [&t](const auto& field) {
    field("device", t.Device);
    field("stack", t.Stack);
#define VELTRANE_TUN_MERGE(member, key) \
  if (!TunKeyFixed(key)) field(key, t.member);
    VELTRANE_TUN_KEYS_BEFORE_INET4(VELTRANE_TUN_MERGE)
    VELTRANE_TUN_KEYS_AFTER_INET4(VELTRANE_TUN_MERGE)
#undef VELTRANE_TUN_MERGE
  });
  if (!ok) return std::nullopt;
  return t;
}

// The "tuic-server" object over the last TUIC record: client
// authentication, the ECH key, the datagram frame size and the multiplex
// settings cannot be changed this way.
std::optional<listener::config::TuicServer> MergeTuicServer(const json::object& o, listener::config::TuicServer t) {
  const bool ok = MergeListenerObject(o, t.Enable, [&t](const auto& field) {
    field("listen", t.Listen);
    field("token", t.Token);
    field("users", t.Users);
    field("certificate", t.Certificate);
    field("private-key", t.PrivateKey);
    field("congestion-controller", t.CongestionController);
    field("max-idle-time", t.MaxIdleTime);
    field("authentication-timeout", t.AuthenticationTimeout);
    field("alpn", t.ALPN);
    field("max-udp-relay-packet-size", t.MaxUdpRelayPacketSize);
    field("cwnd", t.CWND);
    field("bbr-profile", t.BBRProfile);
  });
  if (!ok) return std::nullopt;
  return t;
}

// The running TUIC server's record in the general settings' form.
config::TuicServer TuicSection(const listener::config::TuicServer& r) {
  config::TuicServer t;
  t.Enable = r.Enable;
  t.Listen = r.Listen;
  t.Token = r.Token;
  t.Users = r.Users;
  t.Certificate = r.Certificate;
  t.PrivateKey = r.PrivateKey;
  t.ClientAuthType = r.ClientAuthType;
  t.ClientAuthCert = r.ClientAuthCert;
  t.EchKey = r.EchKey;
  t.CongestionController = r.CongestionController;
  t.MaxIdleTime = r.MaxIdleTime;
  t.AuthenticationTimeout = r.AuthenticationTimeout;
  t.ALPN = r.ALPN;
  t.MaxUdpRelayPacketSize = r.MaxUdpRelayPacketSize;
  t.MaxDatagramFrameSize = r.MaxDatagramFrameSize;
  t.CWND = r.CWND;
  t.BBRProfile = r.BBRProfile;
  return t;
}

std::optional<Patch> ReadPatch(std::string_view body) {
  auto v = DecodeFirstValue(body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  Patch p;
  std::optional<std::string> ss, vmess;
  const bool ok = ReadBool(o, "allow-lan", p.allowLan) && ReadPrefixes(o, "skip-auth-prefixes", p.skipAuth) &&
                  ReadPrefixes(o, "lan-allowed-ips", p.lanAllowed) &&
                  ReadPrefixes(o, "lan-disallowed-ips", p.lanDisallowed) &&
                  ReadString(o, "bind-address", p.bindAddress) && ReadBool(o, "sniffing", p.sniffing) &&
                  ReadBool(o, "tcp-concurrent", p.tcpConcurrent) &&
                  ReadString(o, "interface-name", p.interfaceName) && ReadInt(o, "port", p.port) &&
                  ReadInt(o, "socks-port", p.socksPort) && ReadInt(o, "redir-port", p.redirPort) &&
                  ReadInt(o, "tproxy-port", p.tproxyPort) && ReadInt(o, "mixed-port", p.mixedPort) &&
                  CheckListenerObject(o, "tun") && ReadString(o, "ss-config", ss) &&
                  ReadString(o, "vmess-config", vmess) && CheckListenerObject(o, "tuic-server") &&
                  ReadWord(o, "mode", p.mode) && ReadLogLevel(o, p.logLevel) && ReadBool(o, "ipv6", p.ipv6) &&
                  ReadWord(o, "find-process-mode", p.findProcessMode);
  if (!ok) return std::nullopt;
  p.ssConfig = std::move(ss);
  p.vmessConfig = std::move(vmess);
  if (const json::value* t = o.if_contains("tun"); t && t->is_object()) {
    p.tun = MergeTun(t->as_object(), config::TunInForce());
    if (!p.tun) return std::nullopt;
  }
  if (const json::value* t = o.if_contains("tuic-server"); t && t->is_object()) {
    p.tuic = MergeTuicServer(t->as_object(), listener::LastTuicConf());
    if (!p.tuic) return std::nullopt;
  }
  return p;
}

// A port outside 0-65535 would close the running listener and open none;
// the message names the first such key.
std::optional<std::string> PortOutOfRange(const Patch& p) {
  const std::pair<std::string_view, const std::optional<int64_t>*> ports[] = {
      {"port", &p.port},
      {"socks-port", &p.socksPort},
      {"redir-port", &p.redirPort},
      {"tproxy-port", &p.tproxyPort},
      {"mixed-port", &p.mixedPort},
  };
  for (const auto& [key, v] : ports) {
    if (*v && (**v < 0 || **v > 65535)) return fmt::format("{}: {} is out of range 0 to 65535", key, **v);
  }
  return std::nullopt;
}

void ApplyPatch(const Patch& p) {
  if (p.allowLan) listener::SetAllowLan(*p.allowLan);
  if (p.skipAuth) adapter::inbound::SetSkipAuthPrefixes(*p.skipAuth);
  if (p.lanAllowed) adapter::inbound::SetAllowedIPs(*p.lanAllowed);
  if (p.lanDisallowed) adapter::inbound::SetDisAllowedIPs(*p.lanDisallowed);
  if (p.bindAddress) listener::SetBindAddress(*p.bindAddress);
  if (p.sniffing) tunnel::SetSniffing(*p.sniffing);
  if (p.tcpConcurrent) dialer::GlobalTCPConcurrent.Store(*p.tcpConcurrent);
  if (p.interfaceName) dialer::GlobalInterface.Store(*p.interfaceName);

  // Every global listener is re-created with the value sent or the one in
  // force; an unchanged one keeps running.
  const listener::Ports ports = listener::GetPorts();
  auto t = tunnel::DefaultTunnel();
  auto pick = [](const std::optional<int64_t>& v, int running) { return v ? static_cast<int>(*v) : running; };
  listener::ReCreateHTTP(pick(p.port, ports.Port), t);
  listener::ReCreateSocks(pick(p.socksPort, ports.SocksPort), t);
  listener::ReCreateRedir(pick(p.redirPort, ports.RedirPort), t);
  listener::ReCreateTProxy(pick(p.tproxyPort, ports.TProxyPort), t);
  listener::ReCreateMixed(pick(p.mixedPort, ports.MixedPort), t);
  // The running server's text is its record, not a definition, so only a
  // definition sent replaces it.
  if (p.ssConfig) listener::ReCreateShadowSocks(*p.ssConfig, t);
  if (p.vmessConfig) listener::ReCreateVmess(*p.vmessConfig, t);
  if (p.tun) {
    // The TUN step of a configuration application, with the merged record.
    config::Config cfg;
    cfg.general.Tun = *p.tun;
    EngineSteps().UpdateTun(cfg);
  }
  // The TUIC server last: the last record, merged when an object was sent
  // (an unchanged record keeps the running server).
  if (p.tuic) {
    listener::ReCreateTuic(*p.tuic, t);
  } else {
    listener::ReCreateTuic(listener::LastTuicConf(), t);
  }

  if (p.mode) tunnel::SetMode(*p.mode);
  if (p.findProcessMode) tunnel::SetFindProcessMode(*p.findProcessMode);
  if (p.logLevel) log::SetLevel(*p.logLevel);
  if (p.ipv6) resolver::GlobalDisableIPv6.Store(!*p.ipv6);
}

asio::awaitable<void> patchConfigs(Request& req, ResponseWriter& w) {
  auto body = co_await req.ReadBody(kMaxBodyBytes, nullptr);
  std::optional<Patch> p;
  if (body) p = ReadPatch(*body);
  if (!p) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  if (auto msg = PortOutOfRange(*p)) {
    co_await SendError(w, 400, *msg);
    co_return;
  }
  auto apply = [&p] { ApplyPatch(*p); };
  co_await OffWorker(apply);
  co_await SendNoContent(w);
}

asio::awaitable<void> getConfigs(Request&, ResponseWriter& w) {
  config::General g = config::GetGeneral();
  g.TuicServer = TuicSection(listener::GetTuicConf());
  const std::string body = GeneralJSON(g);
  co_await SendJSON(w, 200, body);
}

asio::awaitable<void> updateConfigs(Request& req, ResponseWriter& w) {
  auto raw = co_await req.ReadBody(kMaxBodyBytes, nullptr);
  std::optional<json::value> v;
  if (raw) v = DecodeFirstValue(*raw);
  std::optional<std::string> path, payload;
  if (!v || !v->is_object() || !ReadString(v->as_object(), "path", path) ||
      !ReadString(v->as_object(), "payload", payload)) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  const bool force = req.Query("force") == "true";
  std::string file = path.value_or("");
  if ((!payload || payload->empty()) && !file.empty()) {
    if (file.front() != '/') {
      co_await SendError(w, 400, "path is not a absolute path");
      co_return;
    }
    if (!constant::Path().IsSafePath(file)) {
      const std::string msg = constant::Path().ErrNotSafePath(file).Message();
      co_await SendError(w, 400, msg);
      co_return;
    }
  }
  if (file.empty()) file = constant::Path().Config();
  Error failed;
  auto reload = [&] {
    auto cfg = payload && !payload->empty() ? config::Parse(*payload) : ParseWithPath(file);
    if (!cfg) {
      failed = cfg.error();
      return;
    }
    ApplyConfig(*cfg, force);
  };
  co_await OffWorker(reload);
  if (failed) {
    co_await SendError(w, 400, failed.Message());
    co_return;
  }
  co_await SendNoContent(w);
}

// The running program, taken at the first configuration: after an update
// /proc/self/exe may name a file moved away.
struct Executable {
  std::mutex mu;
  std::string path;
  Error pathErr;
  std::vector<std::string> args;  // without the program name
};

Executable& Self() {
  static Executable e;
  return e;
}

// The running program's path, or nothing after answering 500.
asio::awaitable<std::optional<std::string>> RunningPath(ResponseWriter& w) {
  std::string path;
  Error err;
  {
    std::lock_guard lk(Self().mu);
    path = Self().path;
    err = Self().pathErr;
  }
  if (!err) co_return path;
  const std::string msg = "getting path: " + err.Message();
  co_await SendError(w, 500, msg);
  co_return std::nullopt;
}

asio::awaitable<void> restart(Request&, ResponseWriter& w) {
  auto path = co_await RunningPath(w);
  if (!path) co_return;
  co_await SendValue(w, 200, StatusOK());
  std::thread(restartExecutable, *path).detach();
}

Updaters& Installed() {
  static Updaters u;
  return u;
}
std::mutex& UpdatersMu() {
  static std::mutex mu;
  return mu;
}

Updaters CurrentUpdaters() {
  std::lock_guard lk(UpdatersMu());
  return Installed();
}

// Runs an updater off the worker; an updater the build lacks is an error
// that says so.
asio::awaitable<Error> RunUpdater(const std::function<Error()>& fn, std::string_view name) {
  if (!fn) co_return Error::Format("the {} updater is not part of this build", name);
  Error err;
  auto run = [&] { err = fn(); };
  co_await OffWorker(run);
  co_return err;
}

asio::awaitable<void> updateGeoDatabases(Request&, ResponseWriter& w) {
  const std::function<Error()> geo = CurrentUpdaters().Geo;
  if (Error err = co_await RunUpdater(geo, "geodata")) {
    log::Errorln("[GEO] update GEO databases failed: {}", err.Message());
    co_await SendError(w, 500, err.Message());
    co_return;
  }
  co_await SendNoContent(w);
}

asio::awaitable<void> upgradeCore(Request& req, ResponseWriter& w) {
  // A restart that an earlier request asked for waits for this answer.
  updater::UpgradeTicket ticket;
  log::Infoln("start update");
  auto path = co_await RunningPath(w);
  if (!path) co_return;
  const std::string channel = req.Query("channel");
  const bool force = req.Query("force") == "true";
  const auto core = CurrentUpdaters().Core;
  std::function<Error()> update;
  if (core) update = [&] { return core(*path, channel, force); };
  if (Error err = co_await RunUpdater(update, "engine")) {
    log::Warnln("{}", err.Message());
    co_await SendError(w, 500, err.Message());
    co_return;
  }
  co_await SendValue(w, 200, StatusOK());
  std::thread(restartExecutable, *path).detach();
}

asio::awaitable<void> updateUI(Request&, ResponseWriter& w) {
  const std::function<Error()> ui = CurrentUpdaters().UI;
  if (Error err = co_await RunUpdater(ui, "external UI")) {
    log::Warnln("{}", err.Message());
    co_await SendError(w, 500, err.Message());
    co_return;
  }
  co_await SendValue(w, 200, StatusOK());
}

asio::awaitable<void> debugGC(Request&, ResponseWriter& w) {
  memory::ReleaseFree();
  co_await w.Send(200, {});
}

std::string ReadProcFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

asio::awaitable<void> debugIndex(Request&, ResponseWriter& w) {
  co_await SendText(w, 200, "/debug/gc (PUT): return freed memory to the system\n/debug/status: process status\n");
}

asio::awaitable<void> debugStatus(Request&, ResponseWriter& w) {
  const std::string text = ReadProcFile("/proc/self/status");
  co_await SendText(w, 200, text);
}

}  // namespace

void SetUpdaters(Updaters u) {
  std::lock_guard lk(UpdatersMu());
  Installed() = std::move(u);
}

void CaptureExecutable() {
  std::lock_guard lk(Self().mu);
  if (!Self().path.empty() || Self().pathErr) return;
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) {
    Self().pathErr = Error(std::error_code(errno, std::system_category()));
  } else {
    buf.resize(static_cast<size_t>(n));
    Self().path = std::move(buf);
  }
  const std::string cmdline = ReadProcFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t at = 0;
  while (at < cmdline.size()) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  Self().args = std::move(args);
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  static const std::string_view kSecret[] = {"secret", "age-secret-key", "config"};
  auto secretFlag = [](std::string_view a, bool& inlineValue) {
    if (a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    auto eq = a.find('=');
    inlineValue = eq != std::string_view::npos;
    std::string_view name = a.substr(0, eq);
    return std::find(std::begin(kSecret), std::end(kSecret), name) != std::end(kSecret);
  };
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    bool inlineValue = false;
    if (!secretFlag(args[i], inlineValue)) {
      out.push_back(args[i]);
      continue;
    }
    if (inlineValue) {
      out.push_back(args[i].substr(0, args[i].find('=') + 1) + "[redacted]");
      continue;
    }
    out.push_back(args[i]);
    if (i + 1 < args.size()) {
      out.push_back("[redacted]");
      ++i;
    }
  }
  return out;
}

void restartExecutable(std::string path) {
  // A second upgrade request may still be writing the program.
  updater::FreezeCoreUpdates();
  Shutdown();
  std::vector<std::string> args;
  {
    std::lock_guard lk(Self().mu);
    args = Self().args;
  }
  std::vector<std::string> quoted;
  for (const auto& a : RedactArgs(args)) quoted.push_back(textfmt::Quote(a));
  log::Infoln("restarting: {} {}", textfmt::Quote(path), textfmt::ListV(quoted));
  // The new program takes this process's place (and its id, which the
  // desktop application watches); nothing but the standard streams goes
  // across.
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::close_range(3, ~0U, 0);
  ::execv(path.c_str(), argv.data());
  log::Fatalln("restarting: {}", Error(std::error_code(errno, std::system_category())).Message());
}

void AddConfigRoutes(RouteTable& t) {
  t.Add("GET", "/configs", getConfigs);
  t.Add("PUT", "/configs", updateConfigs);
  t.Add("PATCH", "/configs", patchConfigs);
  t.Add("POST", "/configs/geo", updateGeoDatabases);
  t.Add("POST", "/restart", restart);
  t.Add("POST", "/upgrade", upgradeCore);
  t.Add("POST", "/upgrade/ui", updateUI);
  t.Add("POST", "/upgrade/geo", updateGeoDatabases);
}

void AddDebugRoutes(RouteTable& t) {
  t.Add("PUT", "/debug/gc", debugGC);
  t.Add("GET", "/debug", debugIndex);
  t.Add("GET", "/debug/status", debugStatus);
}

}  // namespace veltrane::hub::route
