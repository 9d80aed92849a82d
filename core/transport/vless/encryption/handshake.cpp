#include "core/common/base64/base64.h"
#include "core/common/crypto/blake3.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/x25519.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/vless/encryption/encryption.h"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace veltrane::vless::encryption {
namespace {

namespace mlkem = crypto::mlkem768;
namespace x25519 = crypto::x25519;

constexpr size_t kX25519 = 32;
constexpr size_t kKeyShare = mlkem::kEncapsulationKeySize + kX25519;       // 1216
constexpr size_t kServerShare = mlkem::kCiphertextSize + kX25519;          // 1120
constexpr size_t kSealedKeyShare = kKeyShare + crypto::kAeadTagSize;       // 1232
constexpr size_t kSealedServerShare = kServerShare + crypto::kAeadTagSize; // 1136
constexpr size_t kSealedLen = 2 + crypto::kAeadTagSize;                    // 18
constexpr size_t kSealedTicket = 16 + crypto::kAeadTagSize;                // 32

std::array<uint8_t, 32> Hash32(std::span<const uint8_t> pub) {
  std::array<uint8_t, 32> h{};
  crypto::Blake3Hash(pub, h);
  return h;
}

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBE16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

template <size_t N>
std::array<uint8_t, N> RandArray() {
  std::array<uint8_t, N> a{};
  Rand(a);
  return a;
}

// Wipes a secret when it goes out of scope.
struct Wipe {
  std::span<uint8_t> b;
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

Error AuthFailed() { return Error(make_error_code(Errc::auth_failed)); }

std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

Error FinishKeys(std::vector<ChainKey>& keys, size_t& rl) {
  rl = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) rl += 32;
    rl += keys[i].mlkem ? mlkem::kCiphertextSize : kX25519;
    keys[i].hash = Hash32(keys[i].pub);
  }
  return {};
}

}  // namespace

size_t RelaysLength(const std::vector<ChainKey>& keys) {
  size_t rl = 0;
  for (size_t i = 0; i < keys.size(); i++) rl += (i ? 32 : 0) + (keys[i].mlkem ? mlkem::kCiphertextSize : kX25519);
  return rl;
}

// ---- client ----

Error ClientInstance::Init(const std::vector<std::vector<uint8_t>>& keys, XorMode mode, int64_t seconds,
                           std::string_view padding) {
  if (!keys_.empty()) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  std::vector<ChainKey> parsed;
  for (const auto& k : keys) {
    ChainKey c;
    if (k.size() == kX25519) {
      c.pub = k;
    } else if (k.size() == mlkem::kEncapsulationKeySize) {
      // The encapsulation key's own checks (coefficients below q).
      auto probe = mlkem::Encapsulate(k);
      if (!probe) return probe.error();
      c.mlkem = true;
      c.pub = k;
    } else {
      return Error::Format("invalid public key length: {}", k.size());
    }
    parsed.push_back(std::move(c));
  }
  auto plan = ParsePadding(padding);
  if (!plan) return plan.error();
  FinishKeys(parsed, relaysLength_);
  keys_ = std::move(parsed);
  mode_ = mode;
  seconds_ = seconds;
  padding_ = std::move(*plan);
  return {};
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(mu_);
  return Now() < expire_;
}

std::array<uint8_t, 16> ClientInstance::TicketForTest() const {
  std::shared_lock lk(mu_);
  return ticket_;
}

void ClientInstance::DropTicket(std::span<const uint8_t> unitedKey) {
  std::unique_lock lk(mu_);
  if (!pfsKey_.empty() && unitedKey.size() >= pfsKey_.size() &&
      std::equal(pfsKey_.begin(), pfsKey_.end(), unitedKey.begin()))
    expire_ = Now();
}

asio::awaitable<Result<CommonConnPtr>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  const bool useAES = AESHardware() && !forceChaCha_;
  const size_t rl = relaysLength_;
  DrawnPadding pad = CreatPadding(padding_);
  const size_t P = pad.total;
  if (P < 35 || P > 65553) co_return Error::New("invalid padding plan");  // parsed plans never are
  std::vector<uint8_t> msg(rl + 1266 + P);
  std::span<uint8_t> random(msg.data(), 16);
  Rand(random);

  // The chain block.
  std::array<uint8_t, 32> S{};
  Wipe wipeS{S};
  {
    size_t at = 16;
    std::unique_ptr<crypto::Keystream> prev;
    for (size_t i = 0; i < keys_.size(); i++) {
      const ChainKey& k = keys_[i];
      size_t n = k.mlkem ? mlkem::kCiphertextSize : kX25519;
      uint8_t* entry = msg.data() + at;
      if (k.mlkem) {
        auto m = RandArray<32>();
        auto e = mlkem::EncapsulateWith(k.pub, m);
        OPENSSL_cleanse(m.data(), m.size());
        if (!e) co_return e.error();
        std::memcpy(entry, e->ciphertext.data(), n);
        S = e->secret;
        OPENSSL_cleanse(e->secret.data(), e->secret.size());
      } else {
        auto priv = RandArray<32>();
        Wipe wp{priv};
        auto pub = x25519::PublicFromPrivate(priv);
        std::memcpy(entry, pub.data(), n);
        auto s = x25519::Shared(priv, std::span<const uint8_t, 32>(k.pub.data(), 32));
        if (!s) co_return s.error();
        S = *s;
      }
      if (mode_ != XorMode::kNative) NewCTR(k.pub, random)->Xor(entry, entry, n);
      if (prev) prev->Xor(entry, entry, 32);
      at += n;
      if (i + 1 < keys_.size()) {
        prev = NewCTR(S, random);
        prev->Xor(msg.data() + at, keys_[i + 1].hash.data(), 32);
        at += 32;
      }
    }
  }
  Aead C(random, S, useAES);

  // Resumption: the hello rides with the first record.
  if (seconds_ != 0) {
    std::shared_lock lk(mu_);
    if (Now() < expire_) {
      auto cc = std::make_shared<CommonConn>(conn, useAES);
      cc->client_ = shared_from_this();
      cc->unitedKey_ = Concat(pfsKey_, S);
      uint8_t* p = msg.data() + 16 + rl;
      uint8_t len[2];
      PutBE16(len, kSealedTicket);
      C.Seal(p, nullptr, len);
      C.Seal(p + kSealedLen, nullptr, ticket_);
      lk.unlock();
      cc->preWrite_.assign(msg.begin(), msg.begin() + rl + 66);
      cc->aead_ = std::make_unique<Aead>(std::span<const uint8_t>(p + kSealedLen, kSealedTicket), cc->unitedKey_, useAES);
      if (mode_ == XorMode::kRandom) {
        auto x = std::make_shared<XorConn>(conn, NewCTR(cc->unitedKey_, random), nullptr, rl + 66, 16);
        cc->conn_ = x;
        cc->xor_ = x;
      }
      co_return cc;
    }
  }

  // Full handshake.
  uint8_t* p = msg.data() + 16 + rl;
  PutBE16(p, kSealedKeyShare);
  C.Seal(p, nullptr, {p, 2});
  auto seed = RandArray<mlkem::kSeedSize>();
  Wipe wipeSeed{seed};
  auto kp = mlkem::KeyGen(seed);
  Wipe wipeDk{kp.dk};
  auto xpriv = RandArray<32>();
  Wipe wipeX{xpriv};
  auto xpub = x25519::PublicFromPrivate(xpriv);
  std::vector<uint8_t> share(kKeyShare);
  std::memcpy(share.data(), kp.ek.data(), mlkem::kEncapsulationKeySize);
  std::memcpy(share.data() + mlkem::kEncapsulationKeySize, xpub.data(), kX25519);
  C.Seal(p + kSealedLen, nullptr, share);
  uint8_t* q = p + kSealedLen + kSealedKeyShare;
  PutBE16(q, P - kSealedLen);
  C.Seal(q, nullptr, {q, 2});
  std::memset(q + kSealedLen, 0, P - 34);
  C.Seal(q + kSealedLen, nullptr, {q + kSealedLen, P - 34});
  if (auto e = co_await SendByPlan(*conn, msg, pad, rl + 1266)) co_return e;

  std::array<uint8_t, kSealedServerShare> sh{};
  if (auto ec = co_await net::ReadFull(*conn, sh)) co_return Error(ec);
  if (!C.Open(sh.data(), &kAllOnes, sh)) co_return AuthFailed();
  auto ss = mlkem::Decapsulate(kp.dk, std::span<const uint8_t>(sh.data(), mlkem::kCiphertextSize));
  if (!ss) co_return ss.error();
  auto xs = x25519::Shared(xpriv, std::span<const uint8_t, 32>(sh.data() + mlkem::kCiphertextSize, 32));
  if (!xs) co_return xs.error();
  std::vector<uint8_t> pfs = Concat(*ss, *xs);
  auto cc = std::make_shared<CommonConn>(conn, useAES);
  cc->unitedKey_ = Concat(pfs, S);
  cc->aead_ = std::make_unique<Aead>(share, cc->unitedKey_, useAES);
  cc->peerAead_ = std::make_unique<Aead>(std::span<const uint8_t>(sh.data(), kServerShare), cc->unitedKey_, useAES);

  std::array<uint8_t, kSealedTicket> t{};
  if (auto ec = co_await net::ReadFull(*conn, t)) co_return Error(ec);
  if (!cc->peerAead_->Open(t.data(), nullptr, t)) co_return AuthFailed();
  std::array<uint8_t, 16> ticket{};
  std::memcpy(ticket.data(), t.data(), 16);
  if (seconds_ != 0 && BE16(ticket.data()) != 0) {
    std::unique_lock lk(mu_);
    expire_ = Now() + std::chrono::seconds(BE16(ticket.data()));
    pfsKey_ = pfs;
    ticket_ = ticket;
  }
  OPENSSL_cleanse(pfs.data(), pfs.size());

  std::array<uint8_t, kSealedLen> l{};
  if (auto ec = co_await net::ReadFull(*conn, l)) co_return Error(ec);
  if (!cc->peerAead_->Open(l.data(), nullptr, l)) co_return AuthFailed();
  size_t Q = BE16(l.data());
  cc->peerPadding_.resize(Q);
  cc->hasPeerPadding_ = true;
  if (mode_ == XorMode::kRandom) {
    auto x = std::make_shared<XorConn>(conn, NewCTR(cc->unitedKey_, random), NewCTR(cc->unitedKey_, ticket), 0, Q);
    cc->conn_ = x;
    cc->xor_ = x;
  }
  co_return cc;
}

// ---- server ----

ServerInstance::~ServerInstance() {
  if (timer_) asio::post(timerEx_, [t = timer_] { t->cancel(); });
}

Error ServerInstance::Init(const std::vector<std::vector<uint8_t>>& keys, XorMode mode, int64_t secondsFrom,
                           int64_t secondsTo, std::string_view padding, asio::any_io_executor ex) {
  if (!keys_.empty()) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  std::vector<ChainKey> parsed;
  for (const auto& k : keys) {
    ChainKey c;
    if (k.size() == kX25519) {
      c.secret = k;
      auto pub = x25519::PublicFromPrivate(std::span<const uint8_t, 32>(k.data(), 32));
      c.pub.assign(pub.begin(), pub.end());
    } else if (k.size() == mlkem::kSeedSize) {
      auto kp = mlkem::KeyGen(std::span<const uint8_t, mlkem::kSeedSize>(k.data(), k.size()));
      c.mlkem = true;
      c.pub = std::move(kp.ek);
      c.secret = std::move(kp.dk);
    } else {
      return Error::Format("invalid private key length: {}", k.size());
    }
    parsed.push_back(std::move(c));
  }
  auto plan = ParsePadding(padding);
  if (!plan) return plan.error();
  FinishKeys(parsed, relaysLength_);
  keys_ = std::move(parsed);
  mode_ = mode;
  secondsFrom_ = secondsFrom;
  secondsTo_ = secondsTo;
  padding_ = std::move(*plan);
  if (secondsFrom_ > 0 || secondsTo_ > 0) {
    timerEx_ = ex ? ex : runtime::BackgroundExecutor();
    timer_ = std::make_shared<asio::steady_timer>(timerEx_);
    std::weak_ptr<ServerInstance> self = weak_from_this();
    auto loop = [](std::weak_ptr<ServerInstance> w, std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
      for (;;) {
        t->expires_after(std::chrono::seconds(60));
        auto [ec] = co_await t->async_wait(use_nothrow);
        if (ec) co_return;
        auto s = w.lock();
        if (!s || !s->CleanupOnce()) co_return;
      }
    };
    asio::co_spawn(timerEx_, loop(self, timer_), asio::detached);
  }
  return {};
}

void ServerInstance::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
}

bool ServerInstance::CleanupOnce() {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  int64_t m = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count() / 60;
  auto it = lasts_.find(m);
  std::string last;
  bool found = it != lasts_.end();
  if (found) last = it->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (found) {
    while (!tickets_.empty()) {
      std::string t = std::move(tickets_.front());
      tickets_.pop_front();
      sessions_.erase(t);
      if (t == last) break;
    }
  }
  return true;
}

size_t ServerInstance::TicketCountForTest() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

int64_t ServerInstance::FiledMinuteForTest(std::span<const uint8_t> ticket) const {
  std::shared_lock lk(mu_);
  std::string t(ticket.begin(), ticket.end());
  for (const auto& [m, v] : lasts_)
    if (v == t) return m;
  return -1;
}

asio::awaitable<Result<CommonConnPtr>> ServerInstance::Handshake(net::ConnPtr conn, std::vector<uint8_t>* consumed) {
  if (keys_.empty()) co_return Error::New("uninitialized");
  const size_t rl = relaysLength_;
  auto keep = [&](std::span<const uint8_t> b) {
    if (consumed) consumed->insert(consumed->end(), b.begin(), b.end());
  };
  std::vector<uint8_t> hello(16 + rl);
  if (auto ec = co_await net::ReadFull(*conn, hello)) co_return Error(ec);
  keep(hello);
  std::span<const uint8_t> random(hello.data(), 16);

  std::array<uint8_t, 32> S{};
  Wipe wipeS{S};
  {
    size_t at = 16;
    std::unique_ptr<crypto::Keystream> prev;
    for (size_t i = 0; i < keys_.size(); i++) {
      const ChainKey& k = keys_[i];
      size_t n = k.mlkem ? mlkem::kCiphertextSize : kX25519;
      uint8_t* entry = hello.data() + at;
      if (prev) prev->Xor(entry, entry, 32);
      if (mode_ != XorMode::kNative) NewCTR(k.pub, random)->Xor(entry, entry, n);
      if (k.mlkem) {
        auto s = mlkem::Decapsulate(k.secret, std::span<const uint8_t>(entry, n));
        if (!s) co_return s.error();
        S = *s;
      } else {
        if (entry[31] & 0x80)
          co_return Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
        auto s = x25519::Shared(std::span<const uint8_t, 32>(k.secret.data(), 32), std::span<const uint8_t, 32>(entry, 32));
        if (!s) co_return s.error();
        S = *s;
      }
      at += n;
      if (i + 1 < keys_.size()) {
        prev = NewCTR(S, random);
        uint8_t* h = hello.data() + at;
        prev->Xor(h, h, 32);
        if (std::memcmp(h, keys_[i + 1].hash.data(), 32) != 0)
          co_return Error::Format("unexpected hash32: [{}]", fmt::join(std::span<const uint8_t>(h, 32), " "));
        at += 32;
      }
    }
  }

  std::array<uint8_t, kSealedLen> lb{};
  if (auto ec = co_await net::ReadFull(*conn, lb)) co_return Error(ec);
  keep(lb);
  bool useAES = true;
  auto C = std::make_unique<Aead>(random, S, true);
  std::array<uint8_t, kSealedLen> tmp = lb;
  if (!C->Open(tmp.data(), nullptr, tmp)) {
    useAES = false;
    C = std::make_unique<Aead>(random, S, false);
    tmp = lb;
    if (!C->Open(tmp.data(), nullptr, tmp)) co_return AuthFailed();
  }
  if (consumed) consumed->clear();
  size_t length = BE16(tmp.data());

  if (length == kSealedTicket) {
    if (secondsFrom_ == 0 && secondsTo_ == 0) co_return Error::New("0-RTT is not allowed");
    std::array<uint8_t, kSealedTicket> sealed{};
    if (auto ec = co_await net::ReadFull(*conn, sealed)) co_return Error(ec);
    std::array<uint8_t, kSealedTicket> t = sealed;
    if (!C->Open(t.data(), nullptr, t)) co_return AuthFailed();
    std::string ticket(t.begin(), t.begin() + 16);
    std::shared_ptr<Session> s;
    {
      std::shared_lock lk(mu_);
      auto it = sessions_.find(ticket);
      if (it != sessions_.end()) s = it->second;
    }
    if (!s) {
      // Noise that never starts like a record, so the client fails on the
      // header at once instead of waiting.
      std::vector<uint8_t> noise(size_t(RandBetween(1279, 2279)));
      do {
        Rand(noise);
      } while (!DecodeHeader(std::span<const uint8_t, kHeaderSize>(noise.data(), kHeaderSize)).second);
      co_await conn->Write(noise);
      co_return Error::New("expired ticket");
    }
    {
      std::lock_guard lk(s->mu);
      if (!s->used.insert(std::string(S.begin(), S.end())).second) co_return Error::New("replay detected");
    }
    auto cc = std::make_shared<CommonConn>(conn, useAES);
    cc->unitedKey_ = Concat(s->pfsKey, S);
    auto srand = RandArray<16>();
    cc->preWrite_.assign(srand.begin(), srand.end());
    cc->aead_ = std::make_unique<Aead>(srand, cc->unitedKey_, useAES);
    cc->peerAead_ = std::make_unique<Aead>(sealed, cc->unitedKey_, useAES);
    if (mode_ == XorMode::kRandom) {
      auto x = std::make_shared<XorConn>(conn, NewCTR(cc->unitedKey_, srand), NewCTR(cc->unitedKey_, random), 16, 0);
      cc->conn_ = x;
      cc->xor_ = x;
    }
    co_return cc;
  }
  if (length < kSealedKeyShare) co_return Error::New("too short length");

  std::vector<uint8_t> share(length);
  if (auto ec = co_await net::ReadFull(*conn, share)) co_return Error(ec);
  if (!C->Open(share.data(), nullptr, share)) co_return AuthFailed();
  auto m = RandArray<32>();
  auto enc = mlkem::EncapsulateWith(std::span<const uint8_t>(share.data(), mlkem::kEncapsulationKeySize), m);
  OPENSSL_cleanse(m.data(), m.size());
  if (!enc) co_return enc.error();
  auto xpriv = RandArray<32>();
  Wipe wipeX{xpriv};
  auto xpub = x25519::PublicFromPrivate(xpriv);
  auto xs = x25519::Shared(xpriv, std::span<const uint8_t, 32>(share.data() + mlkem::kEncapsulationKeySize, 32));
  if (!xs) co_return xs.error();
  std::vector<uint8_t> pfs = Concat(enc->secret, *xs);
  auto cc = std::make_shared<CommonConn>(conn, useAES);
  cc->unitedKey_ = Concat(pfs, S);
  std::vector<uint8_t> sshare = Concat(enc->ciphertext, xpub);
  cc->aead_ = std::make_unique<Aead>(sshare, cc->unitedKey_, useAES);
  cc->peerAead_ = std::make_unique<Aead>(std::span<const uint8_t>(share.data(), kKeyShare), cc->unitedKey_, useAES);

  auto ticket = RandArray<16>();
  int64_t L = secondsTo_ != 0 ? RandBetween(secondsFrom_, secondsTo_) : RandBetween(50, 100) * secondsFrom_ / 100;
  PutBE16(ticket.data(), size_t(L) & 0xffff);
  if (L > 0) {
    std::string t(ticket.begin(), ticket.end());
    auto sess = std::make_shared<Session>();
    sess->pfsKey = pfs;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    std::unique_lock lk(mu_);
    lasts_[(now + std::max(secondsFrom_, secondsTo_)) / 60 + 2] = t;
    tickets_.push_back(t);
    sessions_[t] = std::move(sess);
  }
  OPENSSL_cleanse(pfs.data(), pfs.size());

  DrawnPadding pad = CreatPadding(padding_);
  const size_t P = pad.total;
  if (P < 35 || P > 65553) co_return Error::New("invalid padding plan");
  std::vector<uint8_t> out(1168 + P);
  C->Seal(out.data(), &kAllOnes, sshare);
  cc->aead_->Seal(out.data() + kSealedServerShare, nullptr, ticket);
  uint8_t* q = out.data() + 1168;
  PutBE16(q, P - kSealedLen);
  cc->aead_->Seal(q, nullptr, {q, 2});
  std::memset(q + kSealedLen, 0, P - 34);
  cc->aead_->Seal(q + kSealedLen, nullptr, {q + kSealedLen, P - 34});
  if (auto e = co_await SendByPlan(*conn, out, pad, 1168)) co_return e;

  std::array<uint8_t, kSealedLen> jl{};
  if (auto ec = co_await net::ReadFull(*conn, jl)) co_return Error(ec);
  if (!C->Open(jl.data(), nullptr, jl)) co_return AuthFailed();
  std::vector<uint8_t> junk(BE16(jl.data()));
  if (auto ec = co_await net::ReadFull(*conn, junk)) co_return Error(ec);
  if (!C->Open(junk.data(), nullptr, junk)) co_return AuthFailed();
  if (mode_ == XorMode::kRandom) {
    auto x = std::make_shared<XorConn>(conn, NewCTR(cc->unitedKey_, ticket), NewCTR(cc->unitedKey_, random), 0, 0);
    cc->conn_ = x;
    cc->xor_ = x;
  }
  co_return cc;
}

// ---- option texts ----

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t p = 0;;) {
    size_t d = s.find(sep, p);
    out.push_back(s.substr(p, d == std::string_view::npos ? std::string_view::npos : d - p));
    if (d == std::string_view::npos) return out;
    p = d + 1;
  }
}

struct Parsed {
  XorMode mode{};
  std::string_view third;
  std::vector<std::vector<uint8_t>> keys;
  std::string padding;
};

// Common grammar of both texts; sizes are the key lengths accepted.
std::optional<Parsed> ParseOption(std::string_view text, size_t small, size_t large) {
  auto parts = Split(text, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return std::nullopt;
  Parsed p;
  if (parts[1] == "native")
    p.mode = XorMode::kNative;
  else if (parts[1] == "xorpub")
    p.mode = XorMode::kXorPub;
  else if (parts[1] == "random")
    p.mode = XorMode::kRandom;
  else
    return std::nullopt;
  p.third = parts[2];
  for (size_t i = 3; i < parts.size(); i++) {
    if (parts[i].size() >= 20) {
      auto d = base64::Decode(parts[i], base64::Alphabet::kURL, base64::Padding::kUnpadded);
      if (!d || (d->size() != small && d->size() != large)) {
        if (d) OPENSSL_cleanse(d->data(), d->size());
        return std::nullopt;
      }
      p.keys.emplace_back(d->begin(), d->end());
      OPENSSL_cleanse(d->data(), d->size());
    } else {
      if (!p.padding.empty()) p.padding += '.';
      p.padding += parts[i];
    }
  }
  return p;
}

std::string Redacted(std::string_view text) {
  std::string out;
  for (auto part : Split(text, '.')) {
    if (!out.empty()) out += '.';
    out += part.size() >= 20 ? std::string_view("<key>") : part;
  }
  return out;
}

bool ParseInt(std::string_view s, int64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view option) {
  if (option.empty() || option == "none") return std::shared_ptr<ClientInstance>();
  auto bad = [&] { return Error::Format("invaild vless encryption value: {}", option); };
  auto p = ParseOption(option, kX25519, mlkem::kEncapsulationKeySize);
  if (!p) return bad();
  int64_t seconds;
  if (p->third == "1rtt")
    seconds = 0;
  else if (p->third == "0rtt")
    seconds = 1;
  else
    return bad();
  auto c = std::make_shared<ClientInstance>();
  if (auto e = c->Init(p->keys, p->mode, seconds, p->padding)) return Error::Wrap("failed to use encryption", e);
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view option, asio::any_io_executor ex) {
  if (option.empty() || option == "none") return std::shared_ptr<ServerInstance>();
  // The text holds private keys: they are left out of the message.
  auto bad = [&] { return Error::Format("invaild vless decryption value: {}", Redacted(option)); };
  auto p = ParseOption(option, kX25519, mlkem::kSeedSize);
  if (!p) return bad();
  std::string_view w = p->third;
  if (!w.empty() && w.back() == 's') w.remove_suffix(1);
  int64_t from = 0, to = 0;
  size_t dash = w.find('-');
  if (!ParseInt(w.substr(0, dash), from)) return bad();
  if (dash != std::string_view::npos && !ParseInt(w.substr(dash + 1), to)) return bad();
  if (from < 0 || to < 0) return bad();
  auto s = std::make_shared<ServerInstance>();
  if (auto e = s->Init(p->keys, p->mode, from, to, p->padding, std::move(ex)))
    return Error::Wrap("failed to use decryption", e);
  for (auto& k : p->keys) OPENSSL_cleanse(k.data(), k.size());
  return s;
}

}  // namespace veltrane::vless::encryption
