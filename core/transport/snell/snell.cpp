#include "core/transport/snell/snell.h"

#include "core/common/pool/pool.h"
#include "core/transport/snell/v4.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace veltrane::transport::snell {
namespace {

namespace aead = shadowsocks::shadowaead;

class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "snell"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::command_not_support: return "command not support";
      case Errc::server_error: return "snell server reported an error";
      case Errc::udp_version: return "unsupport UDP version";
      case Errc::udp_address_too_large: return "snell UDP address too large";
      case Errc::udp_payload_too_large: return "snell UDP payload too large";
      case Errc::udp_address_invalid: return "snell UDP address invalid";
      case Errc::udp_response_address: return "snell UDP response address invalid";
      case Errc::invalid_udp_request: return "snell invalid UDP request";
      case Errc::invalid_udp_domain: return "snell invalid UDP domain request";
      case Errc::invalid_udp_ip: return "snell invalid UDP IP request";
      case Errc::invalid_udp_ipv4: return "snell invalid UDP IPv4 request";
      case Errc::invalid_udp_ipv6: return "snell invalid UDP IPv6 request";
      case Errc::invalid_udp_address_type: return "snell invalid UDP address type";
      case Errc::insufficient_udp: return "insufficient UDP length";
      case Errc::ip_version: return "ip version invalid";
      case Errc::v4_frame_too_large: return "snell v4 frame too large";
      case Errc::v4_zero_chunk_padding: return "snell v4 zero chunk with padding";
      case Errc::v4_invalid_header: return "snell v4 invalid frame header";
      case Errc::v4_padding_bit_count: return "snell v4 invalid padding bit count";
      case Errc::short_write: return "short write";
    }
    return "snell error";
  }
};

class SecureRandomImpl final : public Random {
 public:
  void Bytes(std::span<uint8_t> b) const override { crypto::RandomBytes(b); }
  uint64_t Int(uint64_t n) const override {
    // Rejection keeps it uniform: draws above the last whole multiple of n
    // are thrown away.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      uint64_t v = 0;
      crypto::RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
      if (v < limit) return v % n;
    }
  }
  double Unit() const override { return double(Int(uint64_t(1) << 53)) / double(uint64_t(1) << 53); }
};

class SnellCipher final : public aead::Cipher {
 public:
  SnellCipher(std::span<const uint8_t> psk, size_t keySize, crypto::AeadAlg alg)
      : psk_(psk.begin(), psk.end()), keySize_(keySize), alg_(alg) {}
  ~SnellCipher() override { sodium_memzero(psk_.data(), psk_.size()); }
  Result<std::unique_ptr<aead::AEAD>> Decrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  Result<std::unique_ptr<aead::AEAD>> Encrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Result<std::unique_ptr<aead::AEAD>> make(std::span<const uint8_t> salt) const {
    auto key = DeriveKey(psk_, salt);
    if (!key) return key.error();
    auto a = crypto::NewSessionAead(alg_, std::span<const uint8_t>(key->data(), keySize_));
    sodium_memzero(key->data(), key->size());
    return a;
  }
  std::vector<uint8_t> psk_;
  size_t keySize_;
  crypto::AeadAlg alg_;
};

// One packet as one chunk or frame.
asio::awaitable<net::IoResult> writeOne(net::Conn& w, std::span<const uint8_t> pkt) {
  if (auto* f = dynamic_cast<PacketFrameWriter*>(&w)) co_return co_await f->WritePacketFrame(pkt);
  co_return co_await w.Write(pkt);
}

// A pooled block of one chunk's size.
struct Scratch {
  pool::Slice s = pool::Get(int64_t(kMaxPayload + 1));
  ~Scratch() { (void)pool::Put(s); }
  uint8_t* data() const { return s.data; }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const CategoryImpl cat;
  return cat;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

Error HostTooLong(size_t n) { return Error::Format("snell host too long: {} bytes", n); }

const Random& SecureRandom() {
  static const SecureRandomImpl r;
  return r;
}

Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when no entropy source exists; the hash still runs.
    [[maybe_unused]] const int ready = sodium_init();
  });
  std::array<uint8_t, 32> out{};
  if (salt.size() != crypto_pwhash_SALTBYTES) return Error::Format("snell: salt of {} bytes", salt.size());
  // t=3, 8 KiB, one lane (libsodium's Argon2id always runs one lane).
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()), psk.size(), salt.data(), 3,
                    8192, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Error::New("snell: argon2id key derivation failed");
  return out;
}

aead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  if (version == 1) return std::make_shared<SnellCipher>(psk, 32, crypto::AeadAlg::kChaCha20Poly1305);
  return std::make_shared<SnellCipher>(psk, 16, crypto::AeadAlg::kAESGCM);
}

namespace {
net::ConnPtr streamFor(net::ConnPtr c, std::span<const uint8_t> psk, int version, const StreamOptions& opt) {
  if (version > 3) return std::make_shared<V4Conn>(std::move(c), psk, opt);
  return aead::NewConn(std::move(c), NewCipher(psk, version));
}
}  // namespace

SnellPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int version, const StreamOptions& opt) {
  return std::make_shared<Snell>(streamFor(std::move(c), psk, version, opt), false);
}

SnellPtr ServerStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int version, const StreamOptions& opt) {
  return std::make_shared<Snell>(streamFor(std::move(c), psk, version, opt), true);
}

asio::awaitable<Error> Snell::ReadReply() {
  if (reply_) co_return Error{};
  uint8_t b = 0;
  if (auto ec = co_await net::ReadFull(*conn_, {&b, 1})) co_return Error(ec);
  reply_ = true;
  if (b == ResponseTunnel) co_return Error{};
  if (b != ResponseError) co_return Error(make_error_code(Errc::command_not_support));
  uint8_t head[2] = {};
  if (auto ec = co_await net::ReadFull(*conn_, head)) co_return Error(ec);
  std::string msg(head[1], '\0');
  if (!msg.empty()) {
    if (auto ec = co_await net::ReadFull(*conn_, {reinterpret_cast<uint8_t*>(msg.data()), msg.size()}))
      co_return Error(ec);
  }
  co_return Error::WithCause(fmt::format("server reported code: {}, message: {}", head[0], msg),
                             Error(make_error_code(Errc::server_error)));
}

asio::awaitable<net::IoResult> Snell::Read(std::span<uint8_t> b) {
  if (!reply_) {
    Error e = co_await ReadReply();
    if (e) co_return net::IoResult{0, e.Code() ? e.Code() : make_error_code(Errc::server_error)};
  }
  co_return co_await conn_->Read(b);
}

void Snell::HoldNextWrite() {
  if (auto* v4 = dynamic_cast<V4Conn*>(conn_.get())) v4->HoldNextWrite();
}

asio::awaitable<net::IoResult> Snell::WritePacketFrame(std::span<const uint8_t> packet) {
  if (auto* f = dynamic_cast<PacketFrameWriter*>(conn_.get())) co_return co_await f->WritePacketFrame(packet);
  co_return co_await conn_->Write(packet);
}

asio::awaitable<Error> WriteHeaderWithReuse(net::Conn& c, std::string_view host, unsigned port, int version,
                                            bool reuse) {
  // The length field is one byte: a longer host would corrupt the request.
  if (host.size() > 255) co_return HostTooLong(host.size());
  std::vector<uint8_t> b;
  b.reserve(6 + host.size());
  b.push_back(1);
  b.push_back(version == 2 || reuse ? CommandConnectV2 : CommandConnect);
  b.push_back(0);
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  auto r = co_await c.Write(b);
  co_return Error(r.ec);
}

asio::awaitable<Error> WriteUDPHeader(net::Conn& c, int version) {
  if (version < 3) co_return Error(make_error_code(Errc::udp_version));
  static const uint8_t kHeader[] = {1, CommandUDP, 0};
  auto r = co_await c.Write(kHeader);
  co_return Error(r.ec);
}

asio::awaitable<Result<size_t>> WritePacket(net::Conn& w, socks5::AddrView dst, std::span<const uint8_t> payload) {
  size_t h = 16384;
  if (!dst.empty()) {
    switch (dst[0]) {
      case socks5::AtypIPv4: h = 9; break;
      case socks5::AtypDomainName: h = dst.size() > 1 ? size_t(dst[1]) + 4 : 16384; break;
      case socks5::AtypIPv6: h = 21; break;
      default: break;
    }
  }
  if (h >= kMaxPayload) co_return Error(make_error_code(Errc::udp_address_too_large));
  if (payload.size() > kMaxPayload - h) co_return Error(make_error_code(Errc::udp_payload_too_large));
  Scratch s;
  uint8_t* p = s.data();
  size_t n = 0;
  p[n++] = CommandUDPForward;
  switch (dst[0]) {
    case socks5::AtypIPv4:
      if (dst.size() < 7) co_return Error(make_error_code(Errc::udp_address_invalid));
      p[n++] = 0;
      p[n++] = 4;
      std::memcpy(p + n, dst.data() + 1, 6);
      n += 6;
      break;
    case socks5::AtypDomainName: {
      size_t l = dst[1];
      if (dst.size() < l + 4) co_return Error(make_error_code(Errc::udp_address_invalid));
      std::memcpy(p + n, dst.data() + 1, l + 3);
      n += l + 3;
      break;
    }
    default:  // IPv6
      if (dst.size() < 19) co_return Error(make_error_code(Errc::udp_address_invalid));
      p[n++] = 0;
      p[n++] = 6;
      std::memcpy(p + n, dst.data() + 1, 18);
      n += 18;
      break;
  }
  if (!payload.empty()) std::memcpy(p + n, payload.data(), payload.size());
  n += payload.size();
  auto r = co_await writeOne(w, {p, n});
  if (r.ec) co_return Error(r.ec);
  co_return payload.size();
}

asio::awaitable<Result<size_t>> WritePacketResponse(net::Conn& w, const net::Address& src,
                                                    std::span<const uint8_t> payload) {
  netip::IPAddr ip = src.IP().Unmap();
  if (!src.IsValid() || src.IsFqdn() || !ip.IsValid()) co_return Error(make_error_code(Errc::udp_response_address));
  const size_t h = ip.Is4() ? 7 : 19;
  // Versions 1 to 3 would cut a larger datagram over two chunks, which the
  // client reads as two broken packets; it is dropped here instead.
  if (h + payload.size() > kMaxPayload) co_return Error(make_error_code(Errc::udp_payload_too_large));
  Scratch s;
  uint8_t* p = s.data();
  p[0] = ip.Is4() ? 4 : 6;
  std::memcpy(p + 1, ip.data(), ip.size());
  p[1 + ip.size()] = uint8_t(src.Port() >> 8);
  p[2 + ip.size()] = uint8_t(src.Port());
  if (!payload.empty()) std::memcpy(p + h, payload.data(), payload.size());
  auto r = co_await writeOne(w, {p, h + payload.size()});
  if (r.ec) co_return Error(r.ec);
  co_return payload.size();
}

Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> pkt) {
  if (pkt.size() < 2 || pkt[0] != CommandUDPForward) return Error(make_error_code(Errc::invalid_udp_request));
  UDPRequest out;
  const size_t l = pkt[1];
  if (l > 0) {
    if (pkt.size() <= l + 4) return Error(make_error_code(Errc::invalid_udp_domain));
    out.host.assign(reinterpret_cast<const char*>(pkt.data() + 2), l);
    out.port = uint16_t(pkt[l + 2] << 8 | pkt[l + 3]);
    out.payload = pkt.subspan(l + 4);
    return out;
  }
  if (pkt.size() < 3) return Error(make_error_code(Errc::invalid_udp_ip));
  if (pkt[2] == 4) {
    if (pkt.size() < 9) return Error(make_error_code(Errc::invalid_udp_ipv4));
    out.ip = netip::IPAddr::V4(pkt[3], pkt[4], pkt[5], pkt[6]);
    out.port = uint16_t(pkt[7] << 8 | pkt[8]);
    out.payload = pkt.subspan(9);
    return out;
  }
  if (pkt[2] == 6) {
    if (pkt.size() < 21) return Error(make_error_code(Errc::invalid_udp_ipv6));
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), pkt.data() + 3, 16);
    out.ip = netip::IPAddr::V6(a).Unmap();
    out.port = uint16_t(pkt[19] << 8 | pkt[20]);
    out.payload = pkt.subspan(21);
    return out;
  }
  return Error(make_error_code(Errc::invalid_udp_address_type));
}

asio::awaitable<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<uint8_t> dst) {
  Scratch s;
  // One read is one chunk or frame, and one packet.
  auto rr = co_await r.Read({s.data(), kMaxPayload + 1});
  if (rr.ec) co_return Error(rr.ec);
  const uint8_t* p = s.data();
  if (rr.n == 0) co_return Error(make_error_code(Errc::insufficient_udp));
  size_t h = 0;
  netip::IPAddr ip;
  if (p[0] == 4) {
    if (rr.n < 7) co_return Error(make_error_code(Errc::insufficient_udp));
    h = 7;
    ip = netip::IPAddr::V4(p[1], p[2], p[3], p[4]);
  } else if (p[0] == 6) {
    if (rr.n < 19) co_return Error(make_error_code(Errc::insufficient_udp));
    h = 19;
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), p + 1, 16);
    ip = netip::IPAddr::V6(a);
  } else {
    co_return Error(make_error_code(Errc::ip_version));
  }
  const uint16_t port = uint16_t(p[h - 2] << 8 | p[h - 1]);
  const size_t n = std::min(rr.n - h, dst.size());
  if (n) std::memcpy(dst.data(), p + h, n);
  co_return ReadPacketResult{net::Address::UDP({ip, port}), n};
}

asio::awaitable<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> b) {
  if (auto ec = co_await rMux_.Lock()) co_return net::PacketResult{0, {}, ec};
  auto r = co_await ReadPacket(*conn_, b);
  rMux_.Unlock();
  if (!r) co_return net::PacketResult{0, {}, r.error().Code()};
  co_return net::PacketResult{r->n, r->from, {}};
}

asio::awaitable<std::error_code> PacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (auto ec = co_await wMux_.Lock()) co_return ec;
  auto dst = socks5::ParseAddrToSocksAddr(to);
  auto r = co_await WritePacket(*conn_, dst, b);
  wMux_.Unlock();
  co_return r ? std::error_code{} : r.error().Code();
}

}  // namespace veltrane::transport::snell
