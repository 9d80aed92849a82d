#include "core/component/tls/reality.h"

#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"
#include "core/common/crypto/x25519.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/clock.h"
#include "core/log/log.h"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

namespace veltrane::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// What one REALITY attempt learns on the way.
struct Attempt {
  std::string server_name;
  std::array<uint8_t, 32> auth_key{};
  bool have_key = false;
  bool verified = false;
  bool hybrid = false;  // the server's share is X25519MLKEM768
  ~Attempt() { OPENSSL_cleanse(auth_key.data(), auth_key.size()); }
};

Error VerifyServer(Attempt& a, const ConnectionState& st) {
  if (st.PeerCertificates.empty()) return Error::New("tls: no peer certificates");
  const X509Certificate& leaf = st.PeerCertificates.front();
  EVP_PKEY* pub = X509_get0_pubkey(leaf.Native());
  if (a.have_key && pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
    std::array<uint8_t, 32> raw{};
    size_t n = raw.size();
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf.Native());
    if (EVP_PKEY_get_raw_public_key(pub, raw.data(), &n) == 1 && n == 32 && sig && ASN1_STRING_length(sig) == 64) {
      auto want = RealityCertificateSignature(a.auth_key, raw);
      if (CRYPTO_memcmp(want.data(), ASN1_STRING_get0_data(sig), 64) == 0) {
        a.verified = true;
        return {};
      }
    }
  }
  // A real site: its chain must hold for the name, against the system's roots.
  VerifyOptions o;
  o.DNSName = a.server_name;
  o.Intermediates.assign(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
  o.CurrentTime = [] { return ca::Now(); };
  auto chains = Verify(leaf, o);
  if (!chains.ok()) return chains.error();
  return {};
}

uint64_t UnixNow() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(ca::Now().time_since_epoch()).count());
}

struct H2;
std::shared_ptr<H2> NewRequest(const std::string& server_name, const std::string& user_agent);
asio::awaitable<Error> Flush(H2& h, TLSConn& conn);
asio::awaitable<Error> FinishFallback(std::shared_ptr<H2> h, TLSConnPtr conn, std::chrono::milliseconds linger);

}  // namespace

std::array<uint8_t, 16> RealitySessionPlaintext(uint64_t t, const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  for (int i = 0; i < 8; ++i) p[size_t(i)] = uint8_t(t >> (56 - 8 * i));
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

Result<std::array<uint8_t, 32>> RealityAuthKey(std::span<const uint8_t, 32> shared, std::span<const uint8_t> random) {
  if (std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; })) return Error::New("nil auth_key");
  if (random.size() < 20) return Error::New("nil auth_key");
  Bytes prk = crypto::HKDFExtract(crypto::Hash::kSHA256, random.first(20), shared);
  std::array<uint8_t, 32> key{};
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  crypto::HKDFExpand(crypto::Hash::kSHA256, prk, kInfo, key);
  OPENSSL_cleanse(prk.data(), prk.size());
  return key;
}

Error RealitySealSessionID(std::span<const uint8_t, 32> auth_key, std::span<const uint8_t, 16> plaintext,
                           std::vector<uint8_t>& hello) {
  if (hello.size() < kRealitySessionIDOffset + 32 || hello[kRealitySessionIDOffset - 1] != 32)
    return Error::New("REALITY needs a ClientHello with a 32-byte session ID");
  crypto::Aead aead(crypto::AeadKind::kAES256GCM, auth_key);
  std::array<uint8_t, 32> sealed{};
  aead.Seal(std::span<const uint8_t, 12>(hello.data() + 4 + 2 + 20, 12), hello, plaintext, sealed.data());
  std::copy(sealed.begin(), sealed.end(), hello.begin() + kRealitySessionIDOffset);
  return {};
}

std::optional<std::array<uint8_t, 16>> RealityOpenSessionID(std::span<const uint8_t, 32> auth_key,
                                                            std::span<const uint8_t> hello) {
  if (hello.size() < kRealitySessionIDOffset + 32 || hello[kRealitySessionIDOffset - 1] != 32) return std::nullopt;
  Bytes aad(hello.begin(), hello.end());
  std::array<uint8_t, 32> sealed{};
  std::copy_n(hello.begin() + kRealitySessionIDOffset, 32, sealed.begin());
  std::fill_n(aad.begin() + kRealitySessionIDOffset, 32, 0);
  crypto::Aead aead(crypto::AeadKind::kAES256GCM, auth_key);
  std::array<uint8_t, 16> plain{};
  if (!aead.Open(std::span<const uint8_t, 12>(hello.data() + 4 + 2 + 20, 12), aad, sealed, plain.data()))
    return std::nullopt;
  return plain;
}

std::array<uint8_t, 64> RealityCertificateSignature(std::span<const uint8_t, 32> auth_key,
                                                    std::span<const uint8_t> public_key) {
  std::array<uint8_t, 64> out{};
  unsigned n = 0;
  HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), public_key.data(), public_key.size(), out.data(), &n);
  return out;
}

asio::awaitable<Result<TLSConnPtr>> GetRealityConn(Context::Ptr ctx, net::ConnPtr conn, std::string server_name,
                                                   const RealityConfig& reality, const ClientHelloID& fingerprint) {
  auto layout = HelloLayout(fingerprint);
  if (!layout) co_return layout.error();
  if (!layout->p.session_id)
    co_return Error::Format("REALITY needs a ClientHello with a 32-byte session ID, which fingerprint {} does not send",
                            fingerprint.Name);
  if (!reality.SupportX25519MLKEM768) BuildRemovedX25519MLKEM768HandshakeState(*layout);
  const bool any_share = std::any_of(layout->p.key_shares.begin(), layout->p.key_shares.end(),
                                     [](uint16_t g) { return !own::hello::IsGrease(g); });
  if (!any_share) co_return Error::New("nil keyShareKeys");
  const bool x_share = std::any_of(layout->p.key_shares.begin(), layout->p.key_shares.end(),
                                   [](uint16_t g) { return g == X25519 || g == X25519MLKEM768; });
  if (!x_share) co_return Error::New("nil ecdheKey");

  auto attempt = std::make_shared<Attempt>();
  attempt->server_name = server_name;
  auto cfg = std::make_shared<Config>();
  cfg->Time = [] { return ca::Now(); };
  cfg->ServerName = server_name;
  cfg->InsecureSkipVerify = true;
  cfg->SessionTicketsDisabled = true;
  cfg->VerifyConnection = [attempt, local = conn->LocalAddr()](const ConnectionState& st) -> Error {
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}", local.String(),
                 attempt->hybrid);
    return VerifyServer(*attempt, st);
  };

  own::HelloOptions opts;
  opts.OnServerKeyShare = [attempt](uint16_t group) { attempt->hybrid = group == X25519MLKEM768; };
  opts.SealHello = [attempt, reality](Bytes& hello, std::span<const own::HelloOptions::X25519Key> keys) -> Error {
    if (hello.size() < kRealitySessionIDOffset + 32 || hello[kRealitySessionIDOffset - 1] != 32)
      return Error::New("REALITY needs a ClientHello with a 32-byte session ID");
    std::fill_n(hello.begin() + kRealitySessionIDOffset, 32, 0);
    const own::HelloOptions::X25519Key* key = nullptr;
    for (const auto& k : keys)
      if (k.group == X25519) key = &k;
    if (!key)
      for (const auto& k : keys)
        if (k.group == X25519MLKEM768) key = &k;
    if (!key) return Error::New("nil ecdheKey");
    auto shared = crypto::x25519::Shared(key->key, reality.PublicKey);
    if (!shared) return shared.error();
    auto auth = RealityAuthKey(*shared, std::span<const uint8_t>(hello).subspan(6, 32));
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!auth) return auth.error();
    attempt->auth_key = *auth;
    attempt->have_key = true;
    auto plain = RealitySessionPlaintext(UnixNow(), reality.ShortID);
    return RealitySealSessionID(attempt->auth_key, plain, hello);
  };
  auto tls = UClient(conn, cfg, std::move(*layout), std::move(opts));
  if (Error err = co_await tls->HandshakeContext(ctx)) co_return err;
  log::Debugln("REALITY Authentication: {}, AEAD: {}", attempt->verified, "AES-256-GCM");
  if (attempt->verified) co_return TLSConnPtr(tls);

  // A real site answered: look like the browser that asked, then go.
  std::mt19937_64 rng(std::random_device{}());
  auto linger = std::chrono::seconds(std::uniform_int_distribution<int>(5, 14)(rng));
  // The request goes out before the error returns; its answer and the
  // linger run on their own.
  auto h2 = NewRequest(server_name, fingerprint.Client);
  if (Error err = co_await Flush(*h2, *tls)) {
    tls->Close();
  } else {
    runtime::Spawn(tls->GetExecutor(), FinishFallback(std::move(h2), tls, linger), "reality fallback");
  }
  co_return Error::New("REALITY authentication failed");
}

namespace {

// nghttp2 over one TLS connection: outgoing bytes gathered, incoming fed.
struct H2 {
  nghttp2_session* session = nullptr;
  Bytes out;
  bool answered = false;
  bool failed = false;
  ~H2() {
    if (session) nghttp2_session_del(session);
  }
};

nghttp2_nv Header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::shared_ptr<H2> NewRequest(const std::string& server_name, const std::string& user_agent) {
  auto h = std::make_shared<H2>();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
        auto* self = static_cast<H2*>(user);
        self->out.insert(self->out.end(), data, data + len);
        return ssize_t(len);
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        auto* self = static_cast<H2*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == 1) self->answered = true;
        if (frame->hd.type == NGHTTP2_GOAWAY) self->failed = true;
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t stream, uint32_t, void* user) -> int {
        auto* self = static_cast<H2*>(user);
        if (stream == 1 && !self->answered) self->failed = true;
        return 0;
      });
  nghttp2_session_client_new(&h->session, cbs, h.get());
  nghttp2_session_callbacks_del(cbs);

  std::mt19937_64 rng(std::random_device{}());
  const std::string cookie = "padding=" + std::string(std::uniform_int_distribution<size_t>(30, 61)(rng), '0');
  const std::string method = ":method", get = "GET", scheme = ":scheme", https = "https", authority = ":authority",
                    path = ":path", slash = "/", ua = "user-agent", ck = "cookie";
  nghttp2_nv nva[] = {Header(method, get), Header(scheme, https), Header(authority, server_name),
                      Header(path, slash), Header(ua, user_agent), Header(ck, cookie)};
  nghttp2_submit_settings(h->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  nghttp2_submit_request(h->session, nullptr, nva, std::size(nva), nullptr, nullptr);
  return h;
}

asio::awaitable<Error> Flush(H2& h, TLSConn& conn) {
  while (nghttp2_session_want_write(h.session)) {
    if (nghttp2_session_send(h.session) != 0) co_return Error::New("http2: send failed");
    if (h.out.empty()) break;
    auto w = co_await conn.Write(h.out);
    h.out.clear();
    if (w.ec) co_return Error(w.ec);
  }
  co_return Error{};
}

// The rest of the request once its first flight is out: the answer (30 s
// at most), the linger, the close.
asio::awaitable<Error> FinishFallback(std::shared_ptr<H2> h, TLSConnPtr conn, std::chrono::milliseconds linger) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, std::chrono::seconds(30));
  auto exchange = [&]() -> asio::awaitable<Error> {
    std::array<uint8_t, 16384> buf{};
    for (;;) {
      if (Error err = co_await Flush(*h, *conn)) co_return err;
      if (h->answered) co_return Error{};
      if (h->failed) co_return Error::New("http2: the request failed");
      auto r = co_await conn->Read(buf);
      if (r.n > 0 && nghttp2_session_mem_recv(h->session, buf.data(), r.n) < 0)
        co_return Error::New("http2: malformed frames");
      if (r.ec && !h->answered) co_return Error(r.ec);
    }
  };
  auto result = co_await (exchange() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  Error err = result.index() == 0 ? std::get<0>(result) : Error::New("http2: the request timed out");
  if (!err) {
    asio::steady_timer wait(ex, linger);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  conn->Close();
  co_return err;
}

}  // namespace

asio::awaitable<Error> RealityFallback(TLSConnPtr conn, std::string server_name, std::string user_agent,
                                       std::chrono::milliseconds linger) {
  auto h = NewRequest(server_name, user_agent);
  if (Error err = co_await Flush(*h, *conn)) {
    conn->Close();
    co_return err;
  }
  co_return co_await FinishFallback(std::move(h), std::move(conn), linger);
}

}  // namespace veltrane::tls
