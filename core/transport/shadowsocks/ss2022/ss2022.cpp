#include "core/transport/shadowsocks/ss2022/ss2022.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/blake3.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::shadowsocks::ss2022 {
namespace {

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ss2022"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::bad_header_type: return "bad header type";
      case Errc::bad_timestamp: return "timestamp out of window";
      case Errc::salt_replayed: return "salt not unique";
      case Errc::bad_request_salt: return "bad request salt in response";
      case Errc::bad_header: return "bad request header";
      case Errc::bad_padding: return "padding too long";
      case Errc::packet_replayed: return "packet id replayed";
      case Errc::bad_session: return "bad client session id";
      case Errc::open_failed: return "cipher: message authentication failed";
      case Errc::short_packet: return "short packet";
      case Errc::unknown_user: return "unknown user identity";
    }
    return "ss2022 error";
  }
};

struct MethodInfo {
  std::string_view name;
  size_t keySize;
  crypto::AeadAlg alg;
  bool udpChaCha;
  crypto::AeadAlg udpAlg;
};

constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", 16, crypto::AeadAlg::kAESGCM, false, crypto::AeadAlg::kAESGCM},
    {"2022-blake3-aes-256-gcm", 32, crypto::AeadAlg::kAESGCM, false, crypto::AeadAlg::kAESGCM},
    {"2022-blake3-chacha20-poly1305", 32, crypto::AeadAlg::kChaCha20Poly1305, true,
     crypto::AeadAlg::kXChaCha20Poly1305},
    {"2022-blake3-chacha8-poly1305", 32, crypto::AeadAlg::kChaCha8Poly1305, true, crypto::AeadAlg::kXChaCha8Poly1305},
    {"2022-blake3-aes-128-ccm", 16, crypto::AeadAlg::kAESCCM, false, crypto::AeadAlg::kAESCCM},
    {"2022-blake3-aes-256-ccm", 32, crypto::AeadAlg::kAESCCM, false, crypto::AeadAlg::kAESCCM},
};

const MethodInfo* Find(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

constexpr std::string_view kSubkeyContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

std::array<uint8_t, 16> PskHash(std::span<const uint8_t> psk) {
  std::array<uint8_t, 16> h;
  crypto::Blake3Hash(psk, h);
  return h;
}

// The AES key of a stream's identity header: BLAKE3-derive-key over the
// identity PSK and the salt.
std::unique_ptr<crypto::AesBlock> IdentityBlock(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  std::vector<uint8_t> material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  uint8_t sub[32];
  crypto::Blake3DeriveKey({reinterpret_cast<const uint8_t*>(kIdentityContext.data()), kIdentityContext.size()},
                          material, {sub, psk.size()});
  auto b = std::make_unique<crypto::AesBlock>(std::span<const uint8_t>(sub, psk.size()));
  std::fill(material.begin(), material.end(), 0);
  std::memset(sub, 0, sizeof sub);
  return b;
}
constexpr size_t kTag = crypto::kTagSize;
// A relay's 32 KiB write as one chunk, with its length, fits whole.
constexpr size_t kReadBufferSize = 2 + kTag + 32768 + kTag;

void Increment(uint8_t* n) { shadowaead::Increment(n, 12); }

uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void StoreBE16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const CategoryImpl cat;
  return cat;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

bool IsMethod(std::string_view name) { return Find(name) != nullptr; }

Result<std::shared_ptr<Cipher>> Cipher::make(std::string_view name, std::string_view password, TimeFunc now,
                                             RandFunc rand) {
  const MethodInfo* m = Find(name);
  if (!m) return Error::New("unknown method: " + std::string(name));
  if (password.empty()) return Error::New("missing psk");
  auto key = base64::Decode(password);
  if (!key) return Error::WithCause("decode psk: " + key.error().Message(), key.error());
  if (key->size() != m->keySize) {
    std::fill(key->begin(), key->end(), '\0');
    return shadowaead::KeySizeError(m->keySize);
  }
  std::shared_ptr<Cipher> c(new Cipher());
  c->psk_.assign(key->begin(), key->end());
  std::fill(key->begin(), key->end(), '\0');
  c->alg_ = m->alg;
  c->udpAlg_ = m->udpAlg;
  c->udpChaCha_ = m->udpChaCha;
  if (!m->udpChaCha) c->block_ = std::make_unique<crypto::AesBlock>(c->psk_);
  c->now_ = now ? std::move(now) : TimeFunc([] { return std::chrono::system_clock::now(); });
  c->rand_ = rand ? std::move(rand) : RandFunc([](std::span<uint8_t> b) { crypto::RandomBytes(b); });
  return c;
}

Result<std::shared_ptr<const Cipher>> Cipher::New(std::string_view name, std::string_view password, TimeFunc now,
                                                  RandFunc rand) {
  auto c = make(name, password, std::move(now), std::move(rand));
  if (!c) return c.error();
  return std::shared_ptr<const Cipher>(std::move(*c));
}

Result<std::shared_ptr<const Cipher>> Cipher::NewClient(std::string_view name, std::string_view password,
                                                        TimeFunc now, RandFunc rand) {
  auto colon = password.rfind(':');
  if (colon == std::string_view::npos) return New(name, password, std::move(now), std::move(rand));
  auto c = make(name, password.substr(colon + 1), now, rand);
  if (!c) return c.error();
  if ((*c)->udpChaCha_) return Error::New("identity headers need an AES method, not " + std::string(name));
  std::vector<std::shared_ptr<Cipher>> hops;
  for (std::string_view rest = password.substr(0, colon);;) {
    auto at = rest.find(':');
    auto hop = make(name, rest.substr(0, at), now, rand);
    if (!hop) return hop.error();
    hops.push_back(std::move(*hop));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 1);
  }
  for (size_t i = 0; i < hops.size(); i++) {
    Identity id;
    id.psk = hops[i]->psk_;
    id.next = PskHash(i + 1 < hops.size() ? std::span<const uint8_t>(hops[i + 1]->psk_) : (*c)->psk_);
    id.block = std::move(hops[i]->block_);
    (*c)->ids_.push_back(std::move(id));
  }
  return std::shared_ptr<const Cipher>(std::move(*c));
}

Result<std::shared_ptr<const Cipher>> Cipher::NewWithUsers(std::string_view name, std::string_view password,
                                                           const std::vector<std::string>& users, TimeFunc now,
                                                           RandFunc rand) {
  auto c = make(name, password, now, rand);
  if (!c) return c.error();
  if ((*c)->udpChaCha_) return Error::New("identity headers need an AES method, not " + std::string(name));
  for (const auto& u : users) {
    auto user = New(name, u, now, rand);
    if (!user) return user.error();
    (*c)->users_[PskHash((*user)->psk_)] = std::move(*user);
  }
  return std::shared_ptr<const Cipher>(std::move(*c));
}

void Cipher::AppendIdentities(std::vector<uint8_t>& out, std::span<const uint8_t> salt) const {
  for (const auto& id : ids_) {
    uint8_t h[16];
    IdentityBlock(id.psk, salt)->Encrypt(id.next.data(), h);
    out.insert(out.end(), h, h + 16);
  }
}

std::shared_ptr<const Cipher> Cipher::UserOf(std::span<const uint8_t> salt, const uint8_t header[16]) const {
  std::array<uint8_t, 16> h;
  IdentityBlock(psk_, salt)->Decrypt(header, h.data());
  auto it = users_.find(h);
  return it == users_.end() ? nullptr : it->second;
}

Cipher::~Cipher() { std::fill(psk_.begin(), psk_.end(), 0); }

std::unique_ptr<crypto::SessionAead> Cipher::SessionAead(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> material(psk_);
  material.insert(material.end(), salt.begin(), salt.end());
  uint8_t sub[32];
  crypto::Blake3DeriveKey({reinterpret_cast<const uint8_t*>(kSubkeyContext.data()), kSubkeyContext.size()}, material,
                          {sub, psk_.size()});
  auto a = crypto::NewSessionAead(alg_, {sub, psk_.size()});
  std::fill(material.begin(), material.end(), 0);
  std::memset(sub, 0, sizeof sub);
  return a;
}

int64_t Cipher::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

bool Cipher::InWindow(uint64_t ts) const {
  // Unsigned: a stamp from the wire may be anything.
  uint64_t now = uint64_t(Now());
  uint64_t d = now > ts ? now - ts : ts - now;
  return d <= uint64_t(kTimeWindow);
}

void Cipher::Rand(std::span<uint8_t> b) const { rand_(b); }

size_t Cipher::PaddingLength() const {
  uint8_t r[2];
  rand_(r);
  return 1 + LoadBE16(r) % kMaxPadding;
}

Result<size_t> Cipher::PackPacket(std::span<uint8_t> out, uint64_t session, uint64_t packet,
                                  std::optional<uint64_t> clientSession, socks5::AddrView addr,
                                  std::span<const uint8_t> payload, size_t padding, crypto::SessionAead* key) const {
  size_t main = 1 + 8 + (clientSession ? 8 : 0) + 2 + padding + addr.size() + payload.size();
  // A client with identity PSKs puts their headers behind the separate one.
  const bool identities = !clientSession && !ids_.empty();
  size_t front = udpChaCha_ ? kUDPNonceSize + kSeparateHeaderSize
                            : kSeparateHeaderSize + (identities ? IdentityHeadersSize() : 0);
  size_t total = front + main + kTag;
  if (out.size() < total) return Error(NetErrc::short_buffer);
  uint8_t* body = out.data() + front;  // the main header
  uint8_t* p = body;
  *p++ = clientSession ? kServerType : kClientType;
  StoreBE64(p, uint64_t(Now()));
  p += 8;
  if (clientSession) {
    StoreBE64(p, *clientSession);
    p += 8;
  }
  StoreBE16(p, padding);
  p += 2;
  if (padding) Rand({p, padding});
  p += padding;
  std::memcpy(p, addr.data(), addr.size());
  p += addr.size();
  // payload may already sit in place (a caller that left room in front).
  if (payload.data() != p) std::memmove(p, payload.data(), payload.size());
  if (udpChaCha_) {
    uint8_t* nonce = out.data();
    uint8_t* sep = nonce + kUDPNonceSize;
    Rand({nonce, kUDPNonceSize});
    StoreBE64(sep, session);
    StoreBE64(sep + 8, packet);
    auto aead = crypto::NewSessionAead(udpAlg_, psk_);
    aead->Seal(nonce, {sep, kSeparateHeaderSize + main}, sep);
  } else {
    uint8_t* sep = out.data();
    StoreBE64(sep, session);
    StoreBE64(sep + 8, packet);
    key->Seal(sep + 4, {body, main}, body);
    if (identities) {
      for (size_t i = 0; i < ids_.size(); i++) {
        uint8_t* h = sep + kSeparateHeaderSize + 16 * i;
        for (int b = 0; b < 16; b++) h[b] = ids_[i].next[size_t(b)] ^ sep[b];
        ids_[i].block->Encrypt(h, h);
      }
      ids_[0].block->Encrypt(sep, sep);
    } else {
      block_->Encrypt(sep, sep);
    }
  }
  return total;
}

Result<Cipher::Packet> Cipher::OpenPacket(std::span<uint8_t> pkt, bool fromServer, const KeyLookup& lookup) const {
  Packet out;
  std::span<uint8_t> main;
  if (udpChaCha_) {
    if (pkt.size() < kUDPNonceSize + kSeparateHeaderSize + kTag) return Error(Errc::short_packet);
    uint8_t* sep = pkt.data() + kUDPNonceSize;
    auto aead = crypto::NewSessionAead(udpAlg_, psk_);
    if (!aead->Open(pkt.data(), pkt.subspan(kUDPNonceSize), sep)) return Error(Errc::open_failed);
    out.session = LoadBE64(sep);
    out.packet = LoadBE64(sep + 8);
    main = pkt.subspan(kUDPNonceSize + kSeparateHeaderSize, pkt.size() - kUDPNonceSize - kSeparateHeaderSize - kTag);
  } else {
    if (pkt.size() < kSeparateHeaderSize + kTag) return Error(Errc::short_packet);
    uint8_t* sep = pkt.data();
    uint8_t nonce[12];
    block_->Decrypt(sep, sep);
    out.session = LoadBE64(sep);
    out.packet = LoadBE64(sep + 8);
    std::memcpy(nonce, sep + 4, 12);
    size_t head = kSeparateHeaderSize;
    if (!fromServer && !users_.empty()) {
      // Our identity header: the user's PSK hash under our PSK, XOR the
      // separate header.
      head += 16;
      if (pkt.size() < head + kTag) return Error(Errc::short_packet);
      std::array<uint8_t, 16> h;
      block_->Decrypt(sep + kSeparateHeaderSize, h.data());
      for (size_t b = 0; b < 16; b++) h[b] ^= sep[b];
      auto it = users_.find(h);
      if (it == users_.end()) return Error(Errc::unknown_user);
      out.user = it->second;
    }
    crypto::SessionAead* key = lookup ? lookup(out.session) : nullptr;
    if (!key) {
      out.key = (out.user ? out.user.get() : this)->SessionAead({sep, 8});
      key = out.key.get();
    }
    if (!key->Open(nonce, pkt.subspan(head), pkt.data() + head)) return Error(Errc::open_failed);
    main = pkt.subspan(head, pkt.size() - head - kTag);
  }
  size_t fixed = 1 + 8 + (fromServer ? 8 : 0) + 2;
  if (main.size() < fixed) return Error(Errc::short_packet);
  const uint8_t* p = main.data();
  if (p[0] != (fromServer ? kServerType : kClientType)) return Error(Errc::bad_header_type);
  if (!InWindow(LoadBE64(p + 1))) return Error(Errc::bad_timestamp);
  p += 9;
  if (fromServer) {
    out.clientSession = LoadBE64(p);
    p += 8;
  }
  size_t padding = LoadBE16(p);
  if (padding > main.size() - fixed) return Error(Errc::short_packet);
  auto rest = main.subspan(fixed + padding);
  out.addr = socks5::SplitAddr(rest);
  if (out.addr.empty()) return Error(Errc::short_packet);
  out.payload = rest.subspan(out.addr.size());
  return out;
}

bool SaltFilter::Add(std::span<const uint8_t> salt, int64_t now) {
  std::lock_guard lk(mu_);
  if (now >= nextSweep_) {
    for (auto it = seen_.begin(); it != seen_.end();) it = it->second <= now ? seen_.erase(it) : std::next(it);
    nextSweep_ = now + 1;
  }
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto [it, fresh] = seen_.try_emplace(std::move(key), now + kSaltLifetime.count());
  // A salt whose time is up may come back: its stream's time stamp would
  // be out of the window by then anyway.
  if (!fresh && it->second <= now) {
    it->second = now + kSaltLifetime.count();
    return true;
  }
  return fresh;
}

bool ReplayWindow::Accept(uint64_t id) {
  auto bit = [this](uint64_t v) -> std::pair<uint64_t&, uint64_t> {
    return {bits_[(v % kBits) / 64], uint64_t(1) << (v % 64)};
  };
  if (!any_) {
    any_ = true;
    last_ = id;
    auto [w, m] = bit(id);
    w |= m;
    return true;
  }
  if (id > last_) {
    uint64_t diff = id - last_;
    if (diff >= kBits) {
      bits_.fill(0);
    } else {
      for (uint64_t v = last_ + 1; v <= id; v++) {
        auto [w, m] = bit(v);
        w &= ~m;
      }
    }
    last_ = id;
    auto [w, m] = bit(id);
    w |= m;
    return true;
  }
  if (last_ - id >= kBits) return false;
  auto [w, m] = bit(id);
  if (w & m) return false;
  w |= m;
  return true;
}

asio::awaitable<std::error_code> Reader::Fill(size_t n) {
  if (wpos_ - rpos_ >= n) co_return std::error_code{};
  if (!buf_) {
    // The buffer is taken once bytes are there, so an idle reader waits
    // without one.
    if (r_->WaitsReadable()) {
      if (auto ec = co_await r_->WaitReadable()) co_return ec;
    }
    cap_ = std::max(n, kReadBufferSize);
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    rpos_ = wpos_ = 0;
  }
  if (cap_ - rpos_ < n) {
    const size_t held = wpos_ - rpos_;
    if (cap_ < n) {
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
      if (held > 0) std::memcpy(grown.get(), buf_.get() + rpos_, held);
      buf_ = std::move(grown);
      cap_ = n;
    } else if (held > 0) {
      std::memmove(buf_.get(), buf_.get() + rpos_, held);
    }
    rpos_ = 0;
    wpos_ = held;
  }
  while (wpos_ - rpos_ < n) {
    auto r = co_await r_->Read({buf_.get() + wpos_, cap_ - wpos_});
    wpos_ += r.n;
    if (wpos_ - rpos_ >= n) break;
    if (r.ec) {
      if (IsEOFCode(r.ec) && (wpos_ > rpos_ || midMessage_)) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  co_return std::error_code{};
}

bool Reader::Open(size_t n) {
  bool ok = aead_->Open(nonce_, {Data(), n}, Data());
  Increment(nonce_);
  if (!ok) failed_ = true;
  return ok;
}

void Reader::Hand(size_t off, size_t n, size_t tail) {
  pendOff_ = rpos_ + off;
  pendLen_ = n;
  rpos_ += off + n + tail;
}

asio::awaitable<net::IoResult> Reader::ReadChunk(std::span<uint8_t> b) {
  if (failed_) co_return net::IoResult{0, make_error_code(Errc::open_failed)};
  if (b.empty()) co_return net::IoResult{};
  while (pendLen_ == 0) {
    if (payloadLen_ == 0) {
      if (auto ec = co_await Fill(2 + kTag)) co_return net::IoResult{0, ec};
      if (!Open(2 + kTag)) co_return net::IoResult{0, make_error_code(Errc::open_failed)};
      size_t len = LoadBE16(Data());
      Consume(2 + kTag);
      if (len == 0) co_return net::IoResult{0, shadowaead::ErrChunkLengthZero};
      payloadLen_ = len;
      midMessage_ = true;
    }
    if (auto ec = co_await Fill(payloadLen_ + kTag)) co_return net::IoResult{0, ec};
    if (!Open(payloadLen_ + kTag)) co_return net::IoResult{0, make_error_code(Errc::open_failed)};
    Hand(0, payloadLen_, kTag);
    payloadLen_ = 0;
    midMessage_ = false;
  }
  size_t n = std::min(b.size(), pendLen_);
  std::memcpy(b.data(), buf_.get() + pendOff_, n);
  pendOff_ += n;
  pendLen_ -= n;
  // Everything read is handed out: the room goes back until bytes come.
  if (pendLen_ == 0 && rpos_ == wpos_) {
    buf_.reset();
    cap_ = rpos_ = wpos_ = 0;
  }
  co_return net::IoResult{n, {}};
}

void Writer::Seal(std::vector<uint8_t>& out, std::span<const uint8_t> pt) {
  size_t at = out.size();
  out.resize(at + pt.size() + kTag);
  if (!pt.empty() && pt.data() != out.data() + at) std::memmove(out.data() + at, pt.data(), pt.size());
  aead_->Seal(nonce_, {out.data() + at, pt.size()}, out.data() + at);
  Increment(nonce_);
}

void Writer::Chunks(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  while (!b.empty()) {
    size_t n = std::min(b.size(), kMaxPayload);
    uint8_t len[2];
    StoreBE16(len, n);
    Seal(out, len);
    Seal(out, b.first(n));
    b = b.subspan(n);
  }
}

ClientConn::ClientConn(net::ConnPtr c, CipherPtr cipher, socks5::Addr dest)
    : net::WrapperConn(c), cipher_(std::move(cipher)), dest_(std::move(dest)), r_(c) {}

asio::awaitable<net::IoResult> ClientConn::sendHeader(std::span<const uint8_t> payload) {
  const size_t ks = cipher_->KeySize();
  salt_.resize(ks);
  cipher_->Rand(salt_);
  w_ = std::make_unique<Writer>(cipher_->SessionAead(salt_));
  size_t padding = payload.empty() ? cipher_->PaddingLength() : 0;
  size_t room = kMaxPayload - dest_.size() - 2 - padding;
  size_t first = std::min(payload.size(), room);
  std::vector<uint8_t> var(dest_);
  var.resize(dest_.size() + 2 + padding);
  StoreBE16(var.data() + dest_.size(), padding);
  if (padding) cipher_->Rand({var.data() + dest_.size() + 2, padding});
  var.insert(var.end(), payload.begin(), payload.begin() + long(first));

  std::vector<uint8_t> out(salt_);
  out.reserve(ks + cipher_->IdentityHeadersSize() + 11 + var.size() + 2 * kTag + (payload.size() - first) + 64);
  cipher_->AppendIdentities(out, salt_);
  uint8_t fixed[11];
  fixed[0] = kClientType;
  StoreBE64(fixed + 1, uint64_t(cipher_->Now()));
  StoreBE16(fixed + 9, var.size());
  w_->Seal(out, fixed);
  w_->Seal(out, var);
  w_->Chunks(out, payload.subspan(first));
  auto r = co_await conn_->Write(out);
  if (r.ec) co_return net::IoResult{0, r.ec};
  sent_.store(true, std::memory_order_release);
  co_return net::IoResult{payload.size(), {}};
}

asio::awaitable<std::error_code> ClientConn::WriteHeader() {
  co_await mu_.Lock();
  net::AsyncLockGuard g(mu_);
  if (sent_.load(std::memory_order_acquire)) co_return std::error_code{};
  co_return (co_await sendHeader({})).ec;
}

asio::awaitable<net::IoResult> ClientConn::Write(std::span<const uint8_t> b) {
  if (!sent_.load(std::memory_order_acquire)) {
    co_await mu_.Lock();
    net::AsyncLockGuard g(mu_);
    if (!sent_.load(std::memory_order_acquire)) co_return co_await sendHeader(b);
  }
  if (b.empty()) co_return net::IoResult{};
  std::vector<uint8_t> out;
  out.reserve(b.size() + (b.size() / kMaxPayload + 1) * (2 + 2 * kTag));
  w_->Chunks(out, b);
  auto r = co_await conn_->Write(out);
  co_return net::IoResult{r.ec ? 0 : b.size(), r.ec};
}

asio::awaitable<std::error_code> ClientConn::WaitReadable() {
  if (!sent_.load(std::memory_order_acquire)) {
    if (auto ec = co_await WriteHeader()) co_return ec;
  }
  if (r_.Holds()) co_return std::error_code{};
  co_return co_await conn_->WaitReadable();
}

asio::awaitable<std::error_code> ServerConn::WaitReadable() {
  if (r_->Holds()) co_return std::error_code{};
  co_return co_await conn_->WaitReadable();
}

asio::awaitable<net::IoResult> ClientConn::Read(std::span<uint8_t> b) {
  if (!sent_.load(std::memory_order_acquire)) {
    if (auto ec = co_await WriteHeader()) co_return net::IoResult{0, ec};
  }
  const size_t ks = cipher_->KeySize();
  while (stage_ != Stage::kChunks) {
    switch (stage_) {
      case Stage::kSalt: {
        if (auto ec = co_await r_.Fill(ks)) co_return net::IoResult{0, ec};
        r_.SetAead(cipher_->SessionAead({r_.Data(), ks}));
        r_.Consume(ks);
        stage_ = Stage::kFixed;
        break;
      }
      case Stage::kFixed: {
        const size_t n = 1 + 8 + ks + 2 + kTag;
        if (auto ec = co_await r_.Fill(n)) co_return net::IoResult{0, ec};
        if (!r_.Open(n)) co_return net::IoResult{0, make_error_code(Errc::open_failed)};
        const uint8_t* p = r_.Data();
        if (p[0] != kServerType) co_return net::IoResult{0, make_error_code(Errc::bad_header_type)};
        if (!cipher_->InWindow(LoadBE64(p + 1))) co_return net::IoResult{0, make_error_code(Errc::bad_timestamp)};
        if (std::memcmp(p + 9, salt_.data(), ks) != 0)
          co_return net::IoResult{0, make_error_code(Errc::bad_request_salt)};
        firstLen_ = LoadBE16(p + 9 + ks);
        r_.Consume(n);
        stage_ = Stage::kFirst;
        break;
      }
      case Stage::kFirst: {
        if (auto ec = co_await r_.Fill(firstLen_ + kTag)) co_return net::IoResult{0, ec};
        if (!r_.Open(firstLen_ + kTag)) co_return net::IoResult{0, make_error_code(Errc::open_failed)};
        r_.Hand(0, firstLen_, kTag);
        stage_ = Stage::kChunks;
        break;
      }
      case Stage::kChunks: break;
    }
  }
  co_return co_await r_.ReadChunk(b);
}

asio::awaitable<net::IoResult> ServerConn::Write(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  auto rest = b;
  if (!w_) {
    if (b.empty()) co_return net::IoResult{};
    const size_t ks = cipher_->KeySize();
    out.resize(ks);
    cipher_->Rand(out);
    w_ = std::make_unique<Writer>(cipher_->SessionAead(out));
    size_t first = std::min(b.size(), kMaxPayload);
    std::vector<uint8_t> fixed(1 + 8 + ks + 2);
    fixed[0] = kServerType;
    StoreBE64(fixed.data() + 1, uint64_t(cipher_->Now()));
    std::memcpy(fixed.data() + 9, requestSalt_.data(), ks);
    StoreBE16(fixed.data() + 9 + ks, first);
    w_->Seal(out, fixed);
    w_->Seal(out, b.first(first));
    rest = b.subspan(first);
  }
  if (out.empty() && rest.empty()) co_return net::IoResult{};
  w_->Chunks(out, rest);
  auto r = co_await conn_->Write(out);
  co_return net::IoResult{r.ec ? 0 : b.size(), r.ec};
}

asio::awaitable<Result<std::shared_ptr<ServerConn>>> Accept(net::ConnPtr c, CipherPtr cipher, SaltFilter& salts) {
  const size_t ks = cipher->KeySize();
  auto r = std::make_unique<Reader>(c);
  const size_t head = ks + (cipher->HasUsers() ? 16 : 0);
  if (auto ec = co_await r->Fill(head)) co_return Error(ec);
  std::vector<uint8_t> salt(r->Data(), r->Data() + ks);
  if (cipher->HasUsers()) {
    // From here on the stream is the user's.
    auto user = cipher->UserOf(salt, r->Data() + ks);
    if (!user) co_return Error(Errc::unknown_user);
    cipher = std::move(user);
  }
  r->SetAead(cipher->SessionAead(salt));
  r->Consume(head);
  if (auto ec = co_await r->Fill(11 + kTag)) co_return Error(ec);
  if (!r->Open(11 + kTag)) co_return Error(Errc::open_failed);
  const uint8_t* p = r->Data();
  if (p[0] != kClientType) co_return Error(Errc::bad_header_type);
  if (!cipher->InWindow(LoadBE64(p + 1))) co_return Error(Errc::bad_timestamp);
  // Only a header that opened and is in time marks its salt as used.
  if (!salts.Add(salt, cipher->Now())) co_return Error(Errc::salt_replayed);
  size_t len = LoadBE16(p + 9);
  r->Consume(11 + kTag);
  if (len == 0) co_return Error(Errc::bad_header);
  if (auto ec = co_await r->Fill(len + kTag)) co_return Error(ec);
  if (!r->Open(len + kTag)) co_return Error(Errc::open_failed);
  std::span<const uint8_t> var(r->Data(), len);
  auto addr = socks5::SplitAddr(var);
  if (addr.empty() || var.size() < addr.size() + 2) co_return Error(Errc::bad_header);
  size_t padding = LoadBE16(var.data() + addr.size());
  if (padding > kMaxPadding) co_return Error(Errc::bad_padding);
  size_t off = addr.size() + 2 + padding;
  if (off > len) co_return Error(Errc::bad_header);
  socks5::Addr dest(addr.begin(), addr.end());
  r->Hand(off, len - off, kTag);
  co_return std::make_shared<ServerConn>(std::move(c), std::move(cipher), std::move(r), std::move(salt),
                                         std::move(dest));
}

ClientPacketConn::ClientPacketConn(net::PacketConnPtr c, CipherPtr cipher, net::Address server)
    : WrapperPacketConn(std::move(c)), cipher_(std::move(cipher)), server_(std::move(server)) {
  uint8_t id[8];
  cipher_->Rand(id);
  session_ = LoadBE64(id);
  writeKey_ = cipher_->SessionAead(id);
}

asio::awaitable<std::error_code> ClientPacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.empty()) co_return std::make_error_code(std::errc::invalid_argument);
  std::vector<uint8_t> out(kUDPNonceSize + kSeparateHeaderSize + cipher_->IdentityHeadersSize() + 1 + 8 + 2 +
                           addr.size() + b.size() + kTag);
  Result<size_t> n = size_t(0);
  {
    std::lock_guard lk(writeMu_);
    n = cipher_->PackPacket(out, session_, packet_.fetch_add(1, std::memory_order_relaxed), std::nullopt, addr, b, 0,
                            writeKey_.get());
  }
  if (!n) co_return n.error().Code();
  co_return co_await conn_->WriteTo(std::span<const uint8_t>(out).first(*n), server_);
}

Result<std::pair<std::span<uint8_t>, net::Address>> ClientPacketConn::Receive(std::span<uint8_t> pkt) {
  std::lock_guard lk(readMu_);
  auto pk = cipher_->OpenPacket(pkt, true, [this](uint64_t id) -> crypto::SessionAead* {
    for (auto& r : remotes_)
      if (r.key && r.id == id) return r.key.get();
    return nullptr;
  });
  if (!pk) return pk.error();
  if (pk->clientSession != session_) return Error(Errc::bad_session);
  Remote* remote = nullptr;
  for (auto& r : remotes_)
    if (r.used && r.id == pk->session) remote = &r;
  if (!remote) {
    // A new server session (the first reply, or the server restarted): it
    // takes the place of the older of the two.
    remotes_[1] = std::move(remotes_[0]);
    remotes_[0] = Remote{};
    remotes_[0].used = true;
    remotes_[0].id = pk->session;
    remotes_[0].key = std::move(pk->key);
    remote = &remotes_[0];
  }
  if (!remote->window.Accept(pk->packet)) return Error(Errc::packet_replayed);
  net::Address from = socks5::UDPAddr(pk->addr);
  if (!from.IsValid()) from = net::Address::ParseSocks(socks5::String(pk->addr));
  return std::make_pair(pk->payload, from);
}

asio::awaitable<net::PacketResult> ClientPacketConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto r = co_await conn_->ReadFrom(b);
    if (r.ec) co_return r;
    if (r.from.Port() != server_.Port() || r.from.IP().Unmap() != server_.IP().Unmap()) continue;
    auto got = Receive(b.first(r.n));
    if (!got) continue;
    auto [payload, from] = *got;
    std::memmove(b.data(), payload.data(), payload.size());
    co_return net::PacketResult{payload.size(), from, {}};
  }
}

asio::awaitable<net::Datagram> ClientPacketConn::WaitReadFrom() {
  for (;;) {
    auto d = co_await conn_->WaitReadFrom();
    if (d.ec) co_return d;
    if (d.from.Port() != server_.Port() || d.from.IP().Unmap() != server_.IP().Unmap()) continue;
    auto got = Receive(d.payload.Bytes());
    if (!got) continue;
    auto [payload, from] = *got;
    size_t start = d.payload.Start() + size_t(payload.data() - d.payload.Bytes().data());
    d.payload.Resize(start, start + payload.size());
    co_return net::Datagram{std::move(d.payload), from, {}};
  }
}

}  // namespace veltrane::transport::shadowsocks::ss2022
