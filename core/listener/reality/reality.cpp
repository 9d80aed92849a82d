#include "core/listener/reality/reality.h"

#include "core/common/base64/base64.h"
#include "core/common/binio/wire.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/x25519.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/conn_context.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/hello.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/reality.h"
#include "core/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace veltrane::listener::reality {
namespace {

using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<uint8_t>;
namespace hello = tls::own::hello;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A self-signed Ed25519 certificate; its signature is replaced per client.
Error MakeCertificate(Settings& s) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1)
    return Error::New("reality: key generation failed");
  s.CertKey = tls::PrivateKey::Adopt(key);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::New("reality: certificate generation failed");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), key, nullptr) <= 0) return Error::New("reality: certificate generation failed");
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 64) return Error::New("reality: certificate generation failed");
  s.CertDER.resize(size_t(n));
  unsigned char* p = s.CertDER.data();
  i2d_X509(x.get(), &p);
  return {};
}

bool ConstantTimeMember(const std::vector<std::array<uint8_t, 8>>& set, std::span<const uint8_t> id) {
  // Every entry is compared, so the time says nothing about which matched.
  unsigned found = 0;
  for (const auto& s : set) found |= unsigned(CRYPTO_memcmp(s.data(), id.data(), 8) == 0);
  return found != 0;
}

// A token bucket per direction: the first after bytes pass freely.
class Limiter {
 public:
  explicit Limiter(const LimitFallback& l) : l_(l), tokens_(double(std::max(l.BurstBytesPerSec, l.BytesPerSec))) {}
  asio::awaitable<void> Take(size_t n) {
    if (l_.BytesPerSec == 0) co_return;
    if (passed_ < l_.AfterBytes) {
      uint64_t free = std::min<uint64_t>(n, l_.AfterBytes - passed_);
      passed_ += free;
      n -= size_t(free);
    }
    if (n == 0) co_return;
    const double cap = double(std::max(l_.BurstBytesPerSec, l_.BytesPerSec));
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(cap, tokens_ + std::chrono::duration<double>(now - last_).count() * double(l_.BytesPerSec));
    last_ = now;
    tokens_ -= double(n);
    if (tokens_ < 0) {
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(-tokens_ / double(l_.BytesPerSec))));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  LimitFallback l_;
  double tokens_;
  uint64_t passed_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

asio::awaitable<void> Copy(net::ConnPtr from, net::ConnPtr to, LimitFallback limit) {
  Limiter l(limit);
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    auto r = co_await from->Read(buf);
    if (r.n > 0) {
      co_await l.Take(r.n);
      auto w = co_await to->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) {
      if (r.ec == NetErrc::eof && to->CanCloseWrite()) {
        to->CloseWrite();
        co_return;
      }
      break;
    }
  }
  from->Close();
  to->Close();
}

// The client's bytes go on to the real site as they came.
asio::awaitable<Error> Relay(net::ConnPtr client, net::ConnPtr dest, std::span<const uint8_t> first, const Settings& s) {
  Limiter up(s.Upload);
  co_await up.Take(first.size());
  auto w = co_await dest->Write(first);
  if (!w.ec) {
    LimitFallback rest = s.Upload;
    rest.AfterBytes = rest.AfterBytes > first.size() ? rest.AfterBytes - first.size() : 0;
    co_await (Copy(client, dest, rest) && Copy(dest, client, s.Download));
  }
  client->Close();
  dest->Close();
  co_return Error::New("reality: the client was relayed to dest");
}

}  // namespace

Settings::~Settings() { OPENSSL_cleanse(PrivateKey.data(), PrivateKey.size()); }

Result<std::shared_ptr<Builder>> Build(const Config& c, DialFn dial) {
  auto s = std::make_shared<Settings>();
  s->Dest = c.Dest;
  s->ServerNames = c.ServerNames;
  // The key text is never quoted.
  auto key = base64::Decode(c.PrivateKey, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  if (!key) return Error::Format("decode private key: {}", key.error().Message());
  if (key->size() != 32) return Error::New("invalid private key");
  std::copy(key->begin(), key->end(), s->PrivateKey.begin());
  OPENSSL_cleanse(key->data(), key->size());
  s->MaxTimeDifference = std::chrono::microseconds(c.MaxTimeDifference);
  for (size_t i = 0; i < c.ShortID.size(); ++i) {
    const std::string& t = c.ShortID[i];
    if (t.size() / 2 > 8) return Error::Format("invalid short_id[{}]: {}", i, t);
    std::array<uint8_t, 8> id{};
    if (t.size() % 2 != 0) return Error::Format("decode short_id[{}] '{}': encoding/hex: odd length hex string", i, t);
    for (size_t k = 0; k < t.size(); k += 2) {
      int hi = HexDigit(t[k]), lo = HexDigit(t[k + 1]);
      if (hi < 0 || lo < 0) {
        size_t bad = hi < 0 ? k : k + 1;
        return Error::Format("decode short_id[{}] '{}': encoding/hex: invalid byte: U+{:04X} '{}'", i, t,
                             unsigned(uint8_t(t[bad])), t[bad]);
      }
      id[k / 2] = uint8_t(hi << 4 | lo);
    }
    s->ShortIDs.push_back(id);
  }
  s->Dial = std::move(dial);
  s->Upload = c.LimitFallbackUpload;
  s->Download = c.LimitFallbackDownload;
  s->HandshakeTimeout = c.HandshakeTimeout;
  if (Error err = MakeCertificate(*s)) return err;
  return std::make_shared<Builder>(std::move(s));
}

Result<std::optional<ClientHelloView>> ReadClientHello(std::span<const uint8_t> in, size_t* consumed) {
  // The handshake message may span records; records are taken whole.
  Bytes msg;
  size_t at = 0;
  for (;;) {
    if (in.size() - at < 5) return std::optional<ClientHelloView>{};
    if (in[at] != 22) return Error::New("reality: not a TLS handshake");
    size_t len = size_t(in[at + 3]) << 8 | in[at + 4];
    if (len == 0 || len > 16384) return Error::New("reality: bad record length");
    if (in.size() - at - 5 < len) return std::optional<ClientHelloView>{};
    msg.insert(msg.end(), in.begin() + long(at + 5), in.begin() + long(at + 5 + len));
    at += 5 + len;
    if (msg.size() >= 4) {
      if (msg[0] != 1) return Error::New("reality: not a ClientHello");
      size_t want = 4 + (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]);
      if (want > 65536) return Error::New("reality: ClientHello too large");
      if (msg.size() > want) return Error::New("reality: data after the ClientHello");
      if (msg.size() == want) break;
    }
  }
  if (consumed) *consumed = at;
  ClientHelloView v;
  v.message = std::move(msg);
  const auto& m = v.message;
  if (m.size() < 4 + 2 + 32 + 1) return Error::New("reality: malformed ClientHello");
  v.random = std::span<const uint8_t>(m).subspan(6, 32);
  if (auto sni = hello::FindExtension(m, hello::kExtServerName)) {
    binio::WireReader r(std::span<const uint8_t>(m).subspan(sni->first, sni->second));
    std::span<const uint8_t> list, name;
    uint8_t type = 0;
    if (r.V16(list)) {
      binio::WireReader l(list);
      if (l.U8(type) && type == 0 && l.V16(name)) v.server_name.assign(name.begin(), name.end());
    }
  }
  if (auto sv = hello::FindExtension(m, hello::kExtSupportedVersions)) {
    binio::WireReader r(std::span<const uint8_t>(m).subspan(sv->first, sv->second));
    std::span<const uint8_t> list;
    if (r.V8(list))
      for (binio::WireReader l(list); !l.Empty();) {
        uint16_t ver = 0;
        if (!l.U16(ver)) break;
        if (ver == tls::VersionTLS13) v.tls13 = true;
      }
  }
  if (auto ks = hello::FindExtension(m, hello::kExtKeyShare)) {
    binio::WireReader r(std::span<const uint8_t>(m).subspan(ks->first, ks->second));
    std::span<const uint8_t> list;
    std::optional<std::array<uint8_t, 32>> hybrid;
    if (r.V16(list))
      for (binio::WireReader l(list); !l.Empty();) {
        uint16_t g = 0;
        std::span<const uint8_t> k;
        if (!l.U16(g) || !l.V16(k)) break;
        std::array<uint8_t, 32> x{};
        if (g == tls::X25519 && k.size() == 32 && !v.x25519) {
          std::copy(k.begin(), k.end(), x.begin());
          v.x25519 = x;
        } else if (g == tls::X25519MLKEM768 && k.size() == crypto::mlkem768::kEncapsulationKeySize + 32 && !hybrid) {
          std::copy(k.end() - 32, k.end(), x.begin());
          hybrid = x;
        }
      }
    if (!v.x25519) v.x25519 = hybrid;
  }
  return std::optional<ClientHelloView>(std::move(v));
}

namespace {

// Whether the hello proves a client of ours; its key when it does.
std::optional<std::array<uint8_t, 32>> Authenticate(const ClientHelloView& v, const Settings& s) {
  if (!v.tls13 || !v.x25519) return std::nullopt;
  if (std::find(s.ServerNames.begin(), s.ServerNames.end(), v.server_name) == s.ServerNames.end()) return std::nullopt;
  if (v.message.size() < tls::kRealitySessionIDOffset + 32 || v.message[tls::kRealitySessionIDOffset - 1] != 32)
    return std::nullopt;
  auto shared = crypto::x25519::Shared(s.PrivateKey, *v.x25519);
  if (!shared) return std::nullopt;
  auto key = tls::RealityAuthKey(*shared, v.random);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!key) return std::nullopt;
  auto plain = tls::RealityOpenSessionID(*key, v.message);
  if (!plain) return std::nullopt;
  if (s.MaxTimeDifference.count() != 0) {
    uint64_t t = 0;
    for (int i = 3; i < 8; ++i) t = t << 8 | (*plain)[size_t(i)];
    auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(int64_t(t)));
    auto diff = ca::Now() - sent;
    if (diff < std::chrono::nanoseconds(0)) diff = -diff;
    if (diff > s.MaxTimeDifference) return std::nullopt;
  }
  if (!ConstantTimeMember(s.ShortIDs, std::span<const uint8_t>(*plain).subspan(8, 8))) return std::nullopt;
  return *key;
}

std::shared_ptr<const tls::Config> ProvenConfig(const Settings& s, const std::array<uint8_t, 32>& key) {
  Bytes der = s.CertDER;
  std::array<uint8_t, 32> pub{};
  size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(s.CertKey.Native(), pub.data(), &n);
  auto sig = tls::RealityCertificateSignature(key, pub);
  std::copy(sig.begin(), sig.end(), der.end() - 64);
  auto cert = tls::ParseCertificate(der);
  if (!cert.ok()) return nullptr;
  auto cfg = std::make_shared<tls::Config>();
  cfg->Time = [] { return ca::Now(); };
  cfg->SessionTicketsDisabled = true;
  cfg->Certificates = {tls::Certificate{{std::move(*cert)}, s.CertKey}};
  return cfg;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Serve(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Settings> s) {
  // Until the decision the client has HandshakeTimeout; a relay, once
  // started, is the real site's business and has none.
  auto [hctx, cancel] = Context::WithTimeout(ctx, s->HandshakeTimeout, raw->GetExecutor());
  auto finish = net::SetupContextForConn(hctx, raw);
  auto dest = co_await s->Dial(hctx, s->Dest);
  if (!dest) {
    co_await finish();
    cancel();
    raw->Close();
    co_return dest.error();
  }
  Bytes first;
  std::optional<ClientHelloView> view;
  Error err;
  std::array<uint8_t, 4096> buf{};
  while (!view && !err) {
    auto r = co_await raw->Read(buf);
    first.insert(first.end(), buf.begin(), buf.begin() + long(r.n));
    if (r.n > 0) {
      auto v = ReadClientHello(first, nullptr);
      if (!v) break;  // not ours to judge: the real site answers it
      view = std::move(*v);
    }
    if (r.ec && !view) err = Error(r.ec);
    if (first.size() > 70000) break;
  }
  co_await finish(&err);
  cancel();
  if (err) {
    (*dest)->Close();
    raw->Close();
    co_return err;
  }
  std::optional<std::array<uint8_t, 32>> key;
  if (view) key = Authenticate(*view, *s);
  if (!key) co_return co_await Relay(raw, *dest, first, *s);

  (*dest)->Close();
  auto cfg = ProvenConfig(*s, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!cfg) co_return Error::New("reality: certificate failed");
  tls::own::HelloOptions opts;
  opts.ServerAnySignatureScheme = true;
  auto held = std::make_shared<Bytes>(std::move(first));
  auto replay = net::NewCachedConn(raw, buf::Buffer::AsShared(*held, held));
  auto tls = tls::own::Conn::Server(replay, cfg, std::move(opts));
  auto [tctx, tcancel] = Context::WithTimeout(ctx, s->HandshakeTimeout, raw->GetExecutor());
  Error herr = co_await tls->HandshakeContext(tctx);
  tcancel();
  if (herr) {
    raw->Close();
    co_return herr;
  }
  co_return net::ConnPtr(std::make_shared<RealityConnWrapper>(tls));
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  auto s = s_;
  return net::NewHandleContextListener(
      Context::Background(), std::move(l),
      [s](Context::Ptr ctx, net::ConnPtr raw) -> asio::awaitable<Result<net::ConnPtr>> {
        co_return co_await Serve(std::move(ctx), std::move(raw), s);
      },
      [](const Error& failure) { log::Errorln("reality server panic: {}\n{}", failure.Message(), ""); });
}

}  // namespace veltrane::listener::reality
