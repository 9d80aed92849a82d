#include "core/component/ca/ca.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/own_conn.h"
#include "core/log/log.h"
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace veltrane::transport::shadowtls {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// What the handshake operation keeps: the completed settings, the version
// and the browser profile's name.
struct Handshaker {
  std::shared_ptr<tls::Config> cfg;
  int version = 0;
  std::string clientFingerprint;
};

asio::awaitable<Error> RunHandshake(std::shared_ptr<const Handshaker> h, Context::Ptr ctx, net::ConnPtr conn,
                                    TLSSessionIDGeneratorFunc gen) {
  auto u = tls::UConfig(*h->cfg);
  tls::own::HelloOptions opts;
  opts.ExactRecordReads = true;
  if (gen) {
    opts.SealHello = [gen](tls::own::Bytes& hello, std::span<const tls::own::HelloOptions::X25519Key>) -> Error {
      if (hello.size() <= 70 || hello[38] != 32)
        return gen(hello, std::span<uint8_t>(hello.data() + std::min<size_t>(hello.size(), 39), 0));
      return gen(hello, std::span<uint8_t>(hello.data() + 39, 32));
    };
  }
  std::shared_ptr<tls::own::Conn> c;
  std::pair<tls::ClientHelloID, bool> fp{};
  if (h->version != 1) fp = tls::GetFingerprint(h->clientFingerprint);
  if (!fp.second) {
    if (h->version == 1) u->MaxVersion = tls::VersionTLS12;
    c = tls::own::Conn::Client(conn, std::move(u), std::move(opts));
  } else {
    auto layout = tls::HelloLayout(fp.first);
    if (!layout) co_return layout.error();
    if (u->NextProtos.size() == 1 && u->NextProtos[0] == "http/1.1") tls::BuildWebsocketHandshakeState(*layout);
    if (h->version == 2) tls::BuildRemovedX25519MLKEM768HandshakeState(*layout);
    c = tls::UClient(conn, std::move(u), std::move(*layout), std::move(opts));
  }
  Error err = co_await c->HandshakeContext(std::move(ctx));
  co_return err;
}

struct ClientHook {
  std::mutex mu;
  ClientFn fn;
};
ClientHook& Hook() {
  static ClientHook h;
  return h;
}

asio::awaitable<Result<net::ConnPtr>> DefaultClient(Context::Ptr ctx, net::ConnPtr conn, const ShadowTLSOption& option) {
  auto hs = NewHandshakeFunc(option);
  if (!hs) co_return hs.error();
  auto client = Client::New(option.Version, option.Password, false, std::move(*hs));
  if (!client) co_return client.error();
  co_return co_await (*client)->DialContextConn(std::move(ctx), std::move(conn));
}

}  // namespace

asio::awaitable<net::IoResult> StreamWrapper::Read(std::span<uint8_t> b) {
  if (pendingOff_ >= pending_.size()) {
    auto rec = co_await readFrame(*conn_);
    if (!rec) co_return net::IoResult{0, rec.error().Code()};
    Bytes r = std::move(*rec);
    if (auto sr = serverRandom(r); sr && !readHMAC_) {
      serverRandom_ = *sr;
      readHMAC_.emplace(password_);
      readHMAC_->Update(serverRandom_);
      readHMACKey_ = kdf(password_, serverRandom_);
      isTLS13_ = isServerHelloSupportTLS13(r);
      authorized_ = !isTLS13_;
    } else if (r[0] == kApplicationData) {
      authorized_ = false;
      if (r.size() > kTaggedHeaderLen && readHMAC_) {
        readHMAC_->Update(std::span<const uint8_t>(r).subspan(kTaggedHeaderLen));
        auto sum = readHMAC_->Sum();
        if (CRYPTO_memcmp(sum.data(), r.data() + kHeaderLen, kTagLen) != 0)
          co_return net::IoResult{0, make_error_code(Errc::hmac_mismatch)};
        // The record without its tag: the body moves four bytes down.
        std::copy(r.begin() + kTaggedHeaderLen, r.end(), r.begin() + kHeaderLen);
        r.resize(r.size() - kTagLen);
        Bytes& plain = r;
        const size_t len = plain.size() - kHeaderLen;
        plain[3] = uint8_t(len >> 8);
        plain[4] = uint8_t(len);
        xorMask(std::span<uint8_t>(plain).subspan(kHeaderLen), readHMACKey_);
        authorized_ = true;
      }
    }
    pending_ = std::move(r);
    pendingOff_ = 0;
  }
  const size_t n = std::min(b.size(), pending_.size() - pendingOff_);
  std::copy_n(pending_.begin() + long(pendingOff_), n, b.begin());
  pendingOff_ += n;
  co_return net::IoResult{n, {}};
}

Result<std::shared_ptr<const Config>> NewConfig(std::string password, int version) {
  if (version == 0) version = 2;
  if (Error err = checkVersion(version)) return err;
  return std::make_shared<const Config>(Config{std::move(password), version});
}

const std::vector<std::string>& DefaultALPN() {
  static const std::vector<std::string> alpn = {"h2", "http/1.1"};
  return alpn;
}

Result<std::shared_ptr<const Client>> Client::New(int version, std::string password, bool strictMode,
                                                  TLSHandshakeFunc handshake) {
  if (Error err = checkVersion(version)) return err;
  std::shared_ptr<Client> c(new Client());
  c->version_ = version;
  c->password_ = std::move(password);
  c->strictMode_ = strictMode;
  c->tlsHandshake_ = std::move(handshake);
  return std::shared_ptr<const Client>(std::move(c));
}

TLSSessionIDGeneratorFunc generateSessionID(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> hello, std::span<uint8_t> sid) -> Error {
    if (hello.size() <= 70 || sid.size() < 32) return Error::New("shadow-tls: unexpected ClientHello length");
    if (RAND_bytes(sid.data(), 28) != 1) return Error::New("shadow-tls: random source failed");
    std::fill(sid.begin() + 28, sid.begin() + 32, 0);
    auto tag = sessionIDTag(password, hello, sid);
    std::copy(tag.begin(), tag.end(), sid.begin() + 28);
    return {};
  };
}

asio::awaitable<Result<net::ConnPtr>> Client::DialContextConn(Context::Ptr ctx, net::ConnPtr conn) const {
  if (!conn || !tlsHandshake_) co_return Error::New("shadow-tls: connection and TLS handshake are required");
  if (version_ == 1) {
    Error err = co_await tlsHandshake_(std::move(ctx), conn, nullptr);
    if (err) co_return err;
    log::Debugln("[ShadowTLS] client handshake finished");
    co_return conn;
  }
  if (version_ == 2) {
    auto hash = std::make_shared<HashReadConn>(conn, Mac(password_));
    Error err = co_await tlsHandshake_(std::move(ctx), hash, nullptr);
    if (err) co_return err;
    log::Debugln("[ShadowTLS] client handshake finished");
    co_return net::ConnPtr(std::make_shared<ClientConn>(conn, std::move(hash)));
  }
  auto w = std::make_shared<StreamWrapper>(conn, password_);
  Error err = co_await tlsHandshake_(std::move(ctx), w, generateSessionID(password_));
  if (err) co_return err;
  log::Debugln("[ShadowTLS] handshake success");
  if (strictMode_ && !w->isTLS13()) co_return Error::New("shadow-tls: TLS 1.3 is not supported");
  if (!w->authorized()) co_return Error::New("shadow-tls: traffic hijacked");
  const auto& sr = w->serverRandomBytes();
  if (log::Level() == log::LogLevel::kDebug) log::Debugln("[ShadowTLS] authorized, server random extracted: {}", Hex(sr));
  Mac add(password_), verify(password_);
  hmacReset(add, sr, 'C');
  hmacReset(verify, sr, 'S');
  co_return net::ConnPtr(std::make_shared<VerifiedConn>(conn, std::move(add), std::move(verify), w->takeReadHMAC()));
}

Result<TLSHandshakeFunc> NewHandshakeFunc(const ShadowTLSOption& option) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->NextProtos = option.ALPN;
  cfg->MinVersion = tls::VersionTLS12;
  cfg->InsecureSkipVerify = option.SkipCertVerify;
  cfg->ServerName = option.Host;
  ca::Option o;
  o.TLSConfig = cfg;
  o.Fingerprint = option.Fingerprint;
  o.NameCertVerify = option.NameCertVerify;
  o.ZeroTrust = false;
  o.Certificate = option.Certificate;
  o.PrivateKey = option.PrivateKey;
  auto full = ca::GetTLSConfig(std::move(o));
  if (!full) return full.error();
  if (option.Version == 1) (*full)->MaxVersion = tls::VersionTLS12;
  auto h = std::make_shared<const Handshaker>(Handshaker{*full, option.Version, option.ClientFingerprint});
  return TLSHandshakeFunc([h](Context::Ptr ctx, net::ConnPtr conn, TLSSessionIDGeneratorFunc gen) {
    return RunHandshake(h, std::move(ctx), std::move(conn), std::move(gen));
  });
}

void SetClient(ClientFn fn) {
  std::lock_guard lock(Hook().mu);
  Hook().fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(Context::Ptr ctx, net::ConnPtr conn, const ShadowTLSOption& option) {
  ClientFn fn;
  {
    std::lock_guard lock(Hook().mu);
    fn = Hook().fn;
  }
  if (fn) co_return co_await fn(std::move(ctx), std::move(conn), option);
  if (Error err = checkVersion(option.Version)) co_return err;
  co_return co_await DefaultClient(std::move(ctx), std::move(conn), option);
}

}  // namespace veltrane::transport::shadowtls
