#include "core/transport/vless/encryption/common.h"

#include "core/common/buf/buf.h"
#include "core/common/crypto/blake3.h"
#include "core/transport/vless/encryption/encryption.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace veltrane::vless::encryption {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "vless-encryption"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::invalid_header: return "invalid header";
      case Errc::new_handshake_needed: return "new handshake needed";
      case Errc::auth_failed: return "cipher: message authentication failed";
    }
    return "vless encryption error";
  }
};

std::mutex& HooksMu() {
  static std::mutex m;
  return m;
}
Hooks& TheHooks() {
  static Hooks h;
  return h;
}

bool DetectAES() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

bool AESHardware() {
  static const bool v = DetectAES();
  return v;
}

void SetHooksForTest(Hooks h) {
  std::lock_guard lk(HooksMu());
  TheHooks() = std::move(h);
}

void Rand(std::span<uint8_t> b) {
  std::function<void(std::span<uint8_t>)> f;
  {
    std::lock_guard lk(HooksMu());
    f = TheHooks().rand;
  }
  if (f) return f(b);
  crypto::RandomBytes(b);
}

std::chrono::system_clock::time_point Now() {
  std::function<std::chrono::system_clock::time_point()> f;
  {
    std::lock_guard lk(HooksMu());
    f = TheHooks().now;
  }
  return f ? f() : std::chrono::system_clock::now();
}

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  uint64_t r = 0;
  crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return lo + static_cast<int64_t>(r % static_cast<uint64_t>(hi - lo));
}

// ---- ciphers ----

namespace {
std::array<uint8_t, 32> Derive(std::span<const uint8_t> context, std::span<const uint8_t> key) {
  std::array<uint8_t, 32> k{};
  crypto::Blake3DeriveKey(context, key, k);
  return k;
}
}  // namespace

Aead::Aead(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES)
    : aead_(useAES ? crypto::AeadKind::kAES256GCM : crypto::AeadKind::kChaCha20Poly1305, Derive(context, key)) {}

void Aead::Next() {
  for (size_t i = nonce_.size(); i-- > 0;)
    if (++nonce_[i] != 0) break;
}

bool Aead::AtAllOnes() const { return nonce_ == kAllOnes; }

void Aead::Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> pt, std::span<const uint8_t> aad) {
  if (!nonce) {
    Next();
    nonce = &nonce_;
  }
  aead_.Seal(*nonce, aad, pt, out);
}

bool Aead::Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> ct, std::span<const uint8_t> aad) {
  if (!nonce) {
    Next();
    nonce = &nonce_;
  }
  if (ct.size() < crypto::kAeadTagSize) return false;
  return aead_.Open(*nonce, aad, ct, out);
}

std::unique_ptr<crypto::Keystream> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  static constexpr uint8_t kCtx[] = {'V', 'L', 'E', 'S', 'S'};
  auto k = Derive(kCtx, key);
  return crypto::NewKeystream(crypto::StreamAlg::kAESCTR, k, iv, false);
}

std::pair<size_t, Error> DecodeHeader(std::span<const uint8_t, kHeaderSize> h) {
  size_t len = 0;
  bool typeOK = h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03;
  if (typeOK) len = size_t(h[3]) << 8 | h[4];
  if (typeOK && len >= kMinRecord && len <= kMaxRecord) return {len, {}};
  static const Error kInvalid = Error(make_error_code(Errc::invalid_header));
  return {len, Error::WithCause(fmt::format("invalid header: [{} {} {} {} {}]", h[0], h[1], h[2], h[3], h[4]), kInvalid)};
}

// ---- padding ----

Result<PaddingPlan> ParsePadding(std::string_view text) {
  PaddingPlan plan;
  if (text.empty()) return plan;
  int64_t sum = 0;
  size_t pos = 0;
  for (size_t idx = 0;; idx++) {
    size_t dot = text.find('.', pos);
    std::string_view group = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::vector<std::string_view> f;
    for (size_t s = 0;;) {
      size_t d = group.find('-', s);
      f.push_back(group.substr(s, d == std::string_view::npos ? std::string_view::npos : d - s));
      if (d == std::string_view::npos) break;
      s = d + 1;
    }
    if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty())
      return Error::Format("invalid padding lenth/gap parameter: {}", group);
    int64_t v[3];
    for (int i = 0; i < 3; i++) {
      auto s = f[i];
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
      if (ec == std::errc::result_out_of_range)
        return Error::Format("strconv.Atoi: parsing \"{}\": value out of range", f[i]);
      if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        return Error::Format("strconv.Atoi: parsing \"{}\": invalid syntax", f[i]);
    }
    PaddingGroup g{v[0], v[1], v[2]};
    if (idx == 0 && (g.p < 100 || g.a < 35 || g.b < 35))
      return Error::New("first padding length must not be smaller than 35");
    if (idx % 2 == 0) {
      plan.lens.push_back(g);
      sum += std::max(g.a, g.b);
      if (sum > 65553) return Error::New("total padding length must not be larger than 65553");
    } else {
      plan.gaps.push_back(g);
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return plan;
}

DrawnPadding CreatPadding(const PaddingPlan& plan) {
  static const PaddingPlan kBuiltIn{{{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}};
  const PaddingPlan& p = plan.lens.empty() ? kBuiltIn : plan;
  DrawnPadding d;
  for (const auto& g : p.lens) {
    int64_t v = g.p >= RandBetween(0, 100) ? RandBetween(g.a, g.b) : 0;
    if (v < 0) v = 0;
    d.lens.push_back(size_t(v));
    d.total += size_t(v);
  }
  for (const auto& g : p.gaps) {
    int64_t v = g.p >= RandBetween(0, 100) ? RandBetween(g.a, g.b) : 0;
    d.gaps.push_back(std::chrono::milliseconds(std::max<int64_t>(v, 0)));
  }
  return d;
}

asio::awaitable<Error> SendByPlan(net::Conn& c, std::span<const uint8_t> msg, const DrawnPadding& d, size_t front) {
  size_t at = 0;
  for (size_t k = 0; k < std::max(d.lens.size(), d.gaps.size()); k++) {
    if (k < d.lens.size()) {
      size_t n = std::min(d.lens[k] + (k == 0 ? front : 0), msg.size() - at);
      if (n > 0) {
        auto r = co_await c.Write(msg.subspan(at, n));
        if (r.ec) co_return Error(r.ec);
        at += n;
      }
    }
    if (k < d.gaps.size() && d.gaps[k].count() > 0) {
      asio::steady_timer t(c.GetExecutor(), d.gaps[k]);
      auto [ec] = co_await t.async_wait(use_nothrow);
      if (ec) co_return Error(ec);
    }
  }
  // Whatever the plan left over (never with a plan drawn for this message).
  if (at < msg.size()) {
    auto r = co_await c.Write(msg.subspan(at));
    if (r.ec) co_return Error(r.ec);
  }
  co_return Error{};
}

// ---- XorConn ----

XorConn::XorConn(net::ConnPtr c, std::unique_ptr<crypto::Keystream> ctr, std::unique_ptr<crypto::Keystream> peerCTR,
                 size_t outSkip, size_t inSkip)
    : net::WrapperConn(std::move(c)), ctr_(std::move(ctr)), peerCTR_(std::move(peerCTR)), outSkip_(outSkip), inSkip_(inSkip) {}

void XorConn::Mask(std::span<uint8_t> b, size_t& skip, std::array<uint8_t, 5>& hdr, size_t& hdrLen,
                   crypto::Keystream* ks, bool incoming) {
  size_t i = 0;
  while (i < b.size()) {
    if (skip > 0) {
      size_t n = std::min(skip, b.size() - i);
      skip -= n;
      i += n;
      continue;
    }
    uint8_t plain;
    if (incoming) {
      if (ks) ks->Xor(&b[i], &b[i], 1);
      plain = b[i];
    } else {
      plain = b[i];
      if (ks) ks->Xor(&b[i], &b[i], 1);
    }
    hdr[hdrLen++] = plain;
    i++;
    if (hdrLen == kHeaderSize) {
      skip = DecodeHeader(hdr).first;
      hdrLen = 0;
    }
  }
}

asio::awaitable<net::IoResult> XorConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  scratch_.assign(b.begin(), b.end());
  co_return co_await WriteInPlace(scratch_);
}

asio::awaitable<net::IoResult> XorConn::WriteInPlace(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  Mask(b, outSkip_, outHeader_, outLen_, ctr_.get(), false);
  co_return co_await conn_->Write(b);
}

asio::awaitable<net::IoResult> XorConn::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->Read(b);
  if (r.n > 0) Mask(b.first(r.n), inSkip_, inHeader_, inLen_, peerCTR_.get(), true);
  co_return r;
}

// ---- CommonConn ----

CommonConnPtr CommonConn::NewForTest(net::ConnPtr c, bool useAES, std::span<const uint8_t> unitedKey,
                                     std::span<const uint8_t, 16> sendContext, std::span<const uint8_t, 16> recvContext,
                                     bool xorRandom) {
  auto cc = std::make_shared<CommonConn>(c, useAES);
  cc->unitedKey_.assign(unitedKey.begin(), unitedKey.end());
  cc->aead_ = std::make_unique<Aead>(sendContext, unitedKey, useAES);
  cc->peerAead_ = std::make_unique<Aead>(recvContext, unitedKey, useAES);
  if (xorRandom) {
    cc->xor_ = std::make_shared<XorConn>(c, NewCTR(unitedKey, sendContext), NewCTR(unitedKey, recvContext), 0, 0);
    cc->conn_ = cc->xor_;
  }
  return cc;
}

std::span<uint8_t> CommonConn::TakeAhead(size_t n) {
  if (aheadEnd_ - aheadAt_ < n) return {};
  std::span<uint8_t> s(ahead_.get() + aheadAt_, n);
  aheadAt_ += n;
  return s;
}

asio::awaitable<std::error_code> CommonConn::ReadFullInner(std::span<uint8_t> b, bool exact) {
  size_t got = std::min(b.size(), aheadEnd_ - aheadAt_);
  if (got) {
    std::memcpy(b.data(), ahead_.get() + aheadAt_, got);
    aheadAt_ += got;
  }
  while (got < b.size()) {
    // Exact reads, and large remainders, go straight into b.
    if (exact || exact_ || b.size() - got >= kReadAhead) co_return co_await net::ReadFull(*conn_, b.subspan(got));
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
    aheadAt_ = aheadEnd_ = 0;
    auto r = co_await conn_->Read(std::span<uint8_t>(ahead_.get(), kReadAhead));
    aheadEnd_ = r.n;
    size_t n = std::min(b.size() - got, aheadEnd_);
    std::memcpy(b.data() + got, ahead_.get(), n);
    aheadAt_ = n;
    got += n;
    if (r.ec && got < b.size()) co_return r.ec;
  }
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> CommonConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  // Up to kBatch records go out in one inner write.
  constexpr size_t kBatch = 8;
  const size_t records = std::min(kBatch, (b.size() + kMaxPlain - 1) / kMaxPlain);
  buf::Buffer scratch = buf::Buffer::NewSize(preWrite_.size() + records * kMaxRecordWrite);
  for (size_t at = 0; at < b.size();) {
    size_t pre = preWrite_.size();
    std::span<uint8_t> area = scratch.FreeBytes();
    if (pre) std::memcpy(area.data(), preWrite_.data(), pre);
    size_t used = pre;
    for (size_t k = 0; k < kBatch && at < b.size(); k++) {
      size_t n = std::min(kMaxPlain, b.size() - at);
      uint8_t* rec = area.data() + used;
      size_t clen = n + crypto::kAeadTagSize;
      rec[0] = 0x17;
      rec[1] = 0x03;
      rec[2] = 0x03;
      rec[3] = uint8_t(clen >> 8);
      rec[4] = uint8_t(clen);
      bool wrap = aead_->AtAllOnes();
      aead_->Seal(rec + kHeaderSize, nullptr, b.subspan(at, n), {rec, kHeaderSize});
      if (wrap) aead_ = std::make_unique<Aead>(std::span<const uint8_t>(rec, kHeaderSize + clen), unitedKey_, useAES_);
      used += kHeaderSize + clen;
      at += n;
    }
    std::span<uint8_t> out(area.data(), used);
    net::IoResult r;
    if (xor_)
      r = co_await xor_->WriteInPlace(out);
    else
      r = co_await conn_->Write(out);
    if (r.ec) co_return net::IoResult{0, r.ec};
    preWrite_.clear();
  }
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::IoResult> CommonConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  auto fail = [this](Error e) {
    readErr_ = e;
    std::error_code ec = e.Code();
    return net::IoResult{0, ec ? ec : make_error_code(Errc::invalid_header)};
  };
  if (!peerAead_) {
    std::array<uint8_t, 16> random{};
    // In mode "random" the bytes behind the server's random are unmasked
    // by the key it brings, so none are read before it.
    if (auto ec = co_await ReadFullInner(random, xor_ != nullptr)) co_return fail(Error(ec));
    peerAead_ = std::make_unique<Aead>(random, unitedKey_, useAES_);
    if (xor_) xor_->SetPeerCTR(NewCTR(unitedKey_, random));
  }
  if (hasPeerPadding_) {
    if (auto ec = co_await ReadFullInner(peerPadding_)) co_return fail(Error(ec));
    if (!peerAead_->Open(peerPadding_.data(), nullptr, peerPadding_))
      co_return fail(Error(make_error_code(Errc::auth_failed)));
    hasPeerPadding_ = false;
    peerPadding_ = {};
  }
  if (inputAt_ < input_.size()) {
    size_t n = std::min(b.size(), input_.size() - inputAt_);
    std::memcpy(b.data(), input_.data() + inputAt_, n);
    inputAt_ += n;
    if (inputAt_ == input_.size()) {
      input_.clear();
      inputAt_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  std::array<uint8_t, kHeaderSize> hdr{};
  if (auto ec = co_await ReadFullInner(hdr)) co_return fail(Error(ec));
  auto [len, herr] = DecodeHeader(hdr);
  if (herr) {
    if (client_) {
      auto c = std::move(client_);
      c->DropTicket(unitedKey_);
      co_return fail(Error(make_error_code(Errc::new_handshake_needed)));
    }
    co_return fail(herr);
  }
  client_.reset();
  // A record already read ahead is opened where it lies.
  std::span<uint8_t> ct = TakeAhead(len);
  if (ct.empty()) {
    if (rawInput_.size() < len) rawInput_.resize(len);
    ct = std::span<uint8_t>(rawInput_.data(), len);
    if (auto ec = co_await ReadFullInner(ct)) co_return fail(Error(ec));
  }
  std::unique_ptr<Aead> next;
  if (peerAead_->AtAllOnes()) {
    std::vector<uint8_t> ctx(hdr.begin(), hdr.end());
    ctx.insert(ctx.end(), ct.begin(), ct.end());
    next = std::make_unique<Aead>(ctx, unitedKey_, useAES_);
  }
  size_t plain = len - crypto::kAeadTagSize;
  bool direct = b.size() >= plain;
  uint8_t* out = direct ? b.data() : ct.data();
  bool ok = peerAead_->Open(out, nullptr, ct, hdr);
  if (next) peerAead_ = std::move(next);
  if (!ok) co_return fail(Error(make_error_code(Errc::auth_failed)));
  if (direct) co_return net::IoResult{plain, {}};
  std::memcpy(b.data(), ct.data(), b.size());
  input_.assign(ct.begin() + b.size(), ct.begin() + plain);
  inputAt_ = 0;
  co_return net::IoResult{b.size(), {}};
}

}  // namespace veltrane::vless::encryption
