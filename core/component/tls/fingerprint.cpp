#include "core/component/tls/fingerprint.h"

#include "core/common/once/once.h"
#include "core/component/tls/tlsconn.h"
#include "core/log/log.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>

namespace veltrane::tls {
namespace {

uint64_t SystemRandom64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

ClientHelloID IDOf(std::string_view name) {
  ClientHelloID id;
  if (name == "randomized") {
    // One seed per process, drawn at start.
    static const uint64_t seed = SystemRandom64();
    id.Name = "randomized";
    id.Client = "Randomized";
    id.Version = "0";
    id.Seed = seed;
    return id;
  }
  if (const auto* p = own::hello::FindProfile(name)) {
    id.Name = std::string(name);
    id.Client = p->client;
    id.Version = p->version;
  }
  return id;
}

}  // namespace

std::string_view RandomProfileName(unsigned draw) {
  if (draw < 6) return "chrome";
  if (draw < 9) return "safari";
  if (draw < 11) return "ios";
  return "firefox";
}

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  if (name.empty() || name == "none") return {ClientHelloID{}, false};
  if (name == "random") {
    static auto initial = once::OnceValue([] {
      std::string_view chosen = RandomProfileName(unsigned(SystemRandom64() % 12));
      ClientHelloID id = IDOf(chosen);
      if (id.Empty()) {
        log::Warnln("error in initial random HelloID:{}", chosen);
      } else {
        log::Debugln("initial random HelloID:{}", chosen);
      }
      return id;
    });
    ClientHelloID id = initial();
    log::Debugln("use initial random HelloID:{}", id.Client);
    return {id, true};
  }
  ClientHelloID id = IDOf(name);
  if (!id.Empty()) {
    log::Debugln("use specified fingerprint:{}", id.Client);
    return {id, true};
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  return {ClientHelloID{}, false};
}

Result<own::hello::Layout> HelloLayout(const ClientHelloID& id) {
  thread_local std::mt19937_64 rng(SystemRandom64());
  if (id.Name == "randomized") {
    static std::mutex mu;
    static std::optional<std::pair<uint64_t, own::hello::Profile>> cached;
    uint64_t seed = id.Seed.value_or(0);
    own::hello::Profile p;
    {
      std::lock_guard lock(mu);
      if (!cached || cached->first != seed) cached.emplace(seed, own::hello::Randomized(seed));
      p = cached->second;
    }
    return own::hello::Instantiate(p, rng);
  }
  const auto* p = own::hello::FindProfile(id.Name);
  if (!p) return Error::Format("tls: no ClientHello profile {}", id.Str());
  return own::hello::Instantiate(*p, rng);
}

Certificate UCertificate(const Certificate& c) { return c; }

std::shared_ptr<Config> UConfig(const Config& c) {
  auto u = std::make_shared<Config>();
  u->Time = c.Time;
  for (const auto& cert : c.Certificates) u->Certificates.push_back(UCertificate(cert));
  u->GetClientCertificate = c.GetClientCertificate;
  u->GetCertificate = c.GetCertificate;
  u->VerifyPeerCertificate = c.VerifyPeerCertificate;
  u->RootCAs = c.RootCAs;
  u->NextProtos = c.NextProtos;
  u->ServerName = c.ServerName;
  u->ClientAuth = c.ClientAuth;
  u->ClientCAs = c.ClientCAs;
  u->InsecureSkipVerify = c.InsecureSkipVerify;
  u->CipherSuites = c.CipherSuites;
  u->MinVersion = c.MinVersion;
  u->MaxVersion = c.MaxVersion;
  u->CurvePreferences.assign(c.CurvePreferences.begin(), c.CurvePreferences.end());
  u->SessionTicketsDisabled = c.SessionTicketsDisabled;
  u->KeyLogWriter = c.KeyLogWriter;
  u->VerifyConnection = c.VerifyConnection;
  u->EncryptedClientHelloConfigList = c.EncryptedClientHelloConfigList;
  u->EncryptedClientHelloRejectionVerify = c.EncryptedClientHelloRejectionVerify;
  u->EncryptedClientHelloKeys = c.EncryptedClientHelloKeys;
  return u;
}

std::shared_ptr<own::Conn> Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  return own::Conn::Client(std::move(raw), std::move(cfg));
}

std::shared_ptr<own::Conn> UClient(net::ConnPtr raw, std::shared_ptr<const Config> cfg, own::hello::Layout layout,
                                   own::HelloOptions opts) {
  opts.Layout = std::make_shared<const own::hello::Layout>(std::move(layout));
  return own::Conn::Client(std::move(raw), std::move(cfg), std::move(opts));
}

void BuildWebsocketHandshakeState(own::hello::Layout& l) { own::hello::OnlyHTTP11(l); }
void BuildRemovedX25519MLKEM768HandshakeState(own::hello::Layout& l) { own::hello::RemoveGroup(l, X25519MLKEM768); }

ConnectionState GetTLSConnectionState(const net::ConnPtr& c) {
  if (auto t = std::dynamic_pointer_cast<TLSConn>(c)) return t->State();
  return {};
}

}  // namespace veltrane::tls
