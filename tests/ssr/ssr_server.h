// A test-only ShadowsocksR server from the engine's own units: the server
// side of every obfuscation (the tls1.2 flight with both authenticators,
// the random_head reply, the HTTP response head) and of every protocol
// (the authentication checks, the server's packets and datagrams), over
// the stream cipher of the Shadowsocks units. No ShadowsocksR server is
// packaged, so this one stands in for the curl and UDP tests.
#pragma once

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace ssrserver {

namespace vn = veltrane::net;
namespace obfs = veltrane::transport::ssr::obfs;
namespace proto = veltrane::transport::ssr::protocol;
namespace tools = veltrane::transport::ssr::tools;
namespace ss = veltrane::transport::shadowsocks;
using Bytes = std::vector<uint8_t>;
using veltrane::NetErrc;

inline std::error_code Bad() { return make_error_code(NetErrc::unexpected_eof); }

inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void PutLE16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
inline void PutBE16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
inline Bytes Cat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes o(a.begin(), a.end());
  o.insert(o.end(), b.begin(), b.end());
  return o;
}
inline Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes Rand(size_t n) {
  Bytes b(n);
  veltrane::crypto::RandomBytes(b);
  return b;
}

// A reader that hands out a byte queue filled by a parse step.
class QueueConn : public vn::WrapperConn {
 public:
  using vn::WrapperConn::WrapperConn;
  asio::awaitable<vn::IoResult> Read(std::span<uint8_t> p) override {
    while (out_.Len() == 0) {
      // Straight behind what is kept.
      size_t kept = in_.data.size();
      std::span<uint8_t> into = in_.Grow(32768);
      auto r = co_await conn_->Read(into);
      in_.data.resize(kept + r.n);
      if (r.ec) co_return vn::IoResult{0, r.ec};
      if (auto ec = Parse()) co_return vn::IoResult{0, ec};
    }
    co_return vn::IoResult{out_.Take(p), {}};
  }
  asio::awaitable<std::error_code> ReadBuffer(veltrane::buf::Buffer& b) override { return vn::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(veltrane::buf::Buffer b) override {
    return vn::Conn::WriteBuffer(std::move(b));
  }

 protected:
  // Moves what it can from in_ to out_.
  virtual std::error_code Parse() = 0;
  proto::Buffer in_, out_;
};

// ---------------------------------------------------------------- obfs

class HTTPServer final : public QueueConn {
 public:
  using QueueConn::QueueConn;
  asio::awaitable<vn::IoResult> Write(std::span<const uint8_t> b) override {
    if (!sent_) {
      sent_ = true;
      std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n";
      Bytes all(head.begin(), head.end());
      all.insert(all.end(), b.begin(), b.end());
      auto r = co_await conn_->Write(all);
      co_return vn::IoResult{r.ec ? 0 : b.size(), r.ec};
    }
    co_return co_await conn_->Write(b);
  }

 private:
  std::error_code Parse() override {
    if (done_) {
      out_.Append(in_.View());
      in_.Reset();
      return {};
    }
    auto v = in_.View();
    std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
    size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return s.size() > 65536 ? Bad() : std::error_code{};
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos || s.substr(sp, 2) != " /") return Bad();
    for (size_t i = sp + 2; i + 2 < s.size() && s[i] == '%'; i += 3)
      out_.data.push_back(uint8_t(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    in_.Discard(end + 4);
    done_ = true;
    out_.Append(in_.View());
    in_.Reset();
    return {};
  }
  bool done_ = false, sent_ = false;
};

class RandomHeadServer final : public QueueConn {
 public:
  using QueueConn::QueueConn;
  asio::awaitable<vn::IoResult> Read(std::span<uint8_t> p) override {
    if (!replied_) {
      // The client's head, alone: its CRC identity holds; then our packet.
      uint8_t buf[256];
      auto r = co_await conn_->Read(buf);
      if (r.ec) co_return vn::IoResult{0, r.ec};
      if (r.n < 8) co_return vn::IoResult{0, Bad()};
      size_t n = r.n - 4;
      uint32_t tail = uint32_t(buf[n]) | uint32_t(buf[n + 1]) << 8 | uint32_t(buf[n + 2]) << 16 | uint32_t(buf[n + 3]) << 24;
      if ((uint32_t(crc32(0, buf, uInt(n))) ^ tail) != 0xFFFFFFFFu) co_return vn::IoResult{0, Bad()};
      replied_ = true;
      Bytes reply = Rand(40);
      auto w = co_await conn_->Write(reply);
      if (w.ec) co_return vn::IoResult{0, w.ec};
    }
    co_return co_await conn_->Read(p);
  }
  asio::awaitable<vn::IoResult> Write(std::span<const uint8_t> b) override { return conn_->Write(b); }

 private:
  std::error_code Parse() override { return {}; }
  bool replied_ = false;
};

class TLSServer final : public QueueConn {
 public:
  TLSServer(vn::ConnPtr c, obfs::BasePtr base) : QueueConn(std::move(c)), base_(std::move(base)) {}
  asio::awaitable<vn::IoResult> Read(std::span<uint8_t> p) override {
    while (state_ < 2) {
      uint8_t buf[4096];
      auto r = co_await conn_->Read(buf);
      if (r.ec) co_return vn::IoResult{0, r.ec};
      in_.Append({buf, r.n});
      auto v = in_.View();
      if (state_ == 0) {
        if (v.size() < 5) continue;
        size_t len = BE16(v.data() + 3) + 5;
        if (v.size() < len) continue;
        if (v[0] != 0x16 || len < 76 + 32) co_return vn::IoResult{0, Bad()};
        std::copy(v.begin() + 44, v.begin() + 76, id_.begin());
        auto a = obfs::TicketAuth(*base_, id_, v.subspan(11, 22));
        if (!std::equal(a.begin(), a.end(), v.begin() + 33)) co_return vn::IoResult{0, Bad()};
        in_.Discard(len);
        auto flight = Flight();
        auto w = co_await conn_->Write(flight);
        if (w.ec) co_return vn::IoResult{0, w.ec};
        state_ = 1;
      }
      v = in_.View();
      if (state_ == 1 && v.size() >= 43) {
        if (v[0] != 0x14 || v[6] != 0x16) co_return vn::IoResult{0, Bad()};
        auto a = obfs::TicketAuth(*base_, id_, v.first(33));
        if (!std::equal(a.begin(), a.end(), v.begin() + 33)) co_return vn::IoResult{0, Bad()};
        in_.Discard(43);
        state_ = 2;
        if (auto ec = Parse()) co_return vn::IoResult{0, ec};
      }
    }
    co_return co_await QueueConn::Read(p);
  }
  asio::awaitable<vn::IoResult> Write(std::span<const uint8_t> b) override {
    Bytes out;
    obfs::PackRecords(*base_->Sources, b, out);
    auto r = co_await conn_->Write(out);
    co_return vn::IoResult{r.ec ? 0 : b.size(), r.ec};
  }

 private:
  Bytes Flight() const {
    Bytes rnd = LE32(0);
    Bytes r18 = Rand(18);
    rnd.insert(rnd.end(), r18.begin(), r18.end());
    auto a = obfs::TicketAuth(*base_, id_, rnd);
    rnd.insert(rnd.end(), a.begin(), a.end());
    Bytes hello = {0x03, 0x03};
    hello.insert(hello.end(), rnd.begin(), rnd.end());
    hello.push_back(0x20);
    hello.insert(hello.end(), id_.begin(), id_.end());
    hello.insert(hello.end(), {0xC0, 0x2F, 0x00, 0x00, 0x09, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00});
    Bytes out = {0x16, 0x03, 0x03};
    PutBE16(out, uint32_t(hello.size() + 4));
    out.insert(out.end(), {0x02, 0x00});
    PutBE16(out, uint32_t(hello.size()));
    out.insert(out.end(), hello.begin(), hello.end());
    out.insert(out.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    Bytes r22 = Rand(22);
    out.insert(out.end(), r22.begin(), r22.end());
    a = obfs::TicketAuth(*base_, id_, out);
    out.insert(out.end(), a.begin(), a.end());
    return out;
  }
  std::error_code Parse() override {
    if (state_ < 2) return {};
    while (in_.Len() >= 5) {
      auto v = in_.View();
      if (v[0] != 0x17) return Bad();
      size_t len = BE16(v.data() + 3);
      if (v.size() < len + 5) break;
      out_.Append(v.subspan(5, len));
      in_.Discard(len + 5);
    }
    return {};
  }
  obfs::BasePtr base_;
  obfs::ClientID id_{};
  int state_ = 0;
};

inline vn::ConnPtr ServerObfs(const std::string& name, vn::ConnPtr c, obfs::BasePtr base) {
  if (name == "http_simple" || name == "http_post") return std::make_shared<HTTPServer>(std::move(c));
  if (name == "random_head") return std::make_shared<RandomHeadServer>(std::move(c));
  if (name.starts_with("tls1.2_ticket")) return std::make_shared<TLSServer>(std::move(c), std::move(base));
  return c;
}

// ---------------------------------------------------------------- protocols

struct Keys {
  std::string name;
  Bytes key;      // the cipher key (or the Kdf of the password for none)
  int overhead;   // the obfuscation's plus the protocol's
};

// The server's packets of each protocol, and its reading of the client's.
class ProtoServer final : public QueueConn {
 public:
  ProtoServer(vn::ConnPtr c, Keys k, Bytes iv) : QueueConn(std::move(c)), k_(std::move(k)), iv_(std::move(iv)) {
    sha1_ = k_.name == "auth_sha1_v4";
    chain_ = k_.name.starts_with("auth_chain");
    md5_ = k_.name == "auth_aes128_md5";
    if (chain_) {
      sizes_.b = k_.name == "auth_chain_b";
      sizes_.overhead = k_.overhead;
      if (sizes_.b) proto::ChainDataSizes(k_.key, sizes_.list1, sizes_.list2);
    }
  }
  // As the client's codec: the relay reads whole auth_chain packets' worth.
  size_t WriteChunk() const override { return chain_ ? 2800 : 0; }
  asio::awaitable<vn::IoResult> Write(std::span<const uint8_t> b) override {
    Bytes& out = wbuf_;  // writes come one at a time
    out.clear();
    size_t chunk = chain_ ? 2800 : 8100;
    for (size_t at = 0; at < b.size(); at += chunk) pack(out, b.subspan(at, std::min(chunk, b.size() - at)));
    auto r = co_await conn_->Write(out);
    co_return vn::IoResult{r.ec ? 0 : b.size(), r.ec};
  }

 private:
  Bytes mac(std::span<const uint8_t> key, std::span<const uint8_t> d) const {
    if (chain_ || md5_) return tools::HmacMD5(key, d);
    return tools::HmacSHA1(key, d);
  }
  Bytes packetKey(uint32_t i) const { return Cat(userKey_, LE32(i)); }

  std::unique_ptr<veltrane::crypto::Keystream> rc4(std::span<const uint8_t> m) const {
    std::string pw = veltrane::base64::Encode(userKey_) + veltrane::base64::Encode(m);
    auto key = ss::core::Kdf(pw, 16);
    return veltrane::crypto::NewKeystream(veltrane::crypto::StreamAlg::kRC4, key, {}, false);
  }

  void pack(Bytes& out, std::span<const uint8_t> c) {
    if (sha1_) {
      size_t t = c.size() + 9;
      size_t at = out.size();
      PutBE16(out, uint32_t(t));
      PutLE16(out, uint32_t(crc32(0, out.data() + at, 2)));
      out.push_back(1);
      out.insert(out.end(), c.begin(), c.end());
      auto ad = LE32(uint32_t(adler32(1, out.data() + at, uInt(out.size() - at))));
      out.insert(out.end(), ad.begin(), ad.end());
      return;
    }
    if (!chain_) {
      Bytes k = packetKey(packID_++);
      // Long padding (the three-byte head) where the packet stays below 8192.
      size_t n = c.size() + 211 < 8192 ? 200 : 0, t = c.size() + n + (n ? 11 : 9);
      size_t at = out.size();
      PutLE16(out, uint32_t(t));
      auto m = mac(k, std::span<const uint8_t>(out).subspan(at, 2));
      out.insert(out.end(), m.begin(), m.begin() + 2);
      if (n) {
        out.push_back(0xFF);
        PutLE16(out, uint32_t(n + 3));
      } else {
        out.push_back(1);
      }
      Bytes pad = Rand(n);
      out.insert(out.end(), pad.begin(), pad.end());
      out.insert(out.end(), c.begin(), c.end());
      m = mac(k, std::span<const uint8_t>(out).subspan(at));
      out.insert(out.end(), m.begin(), m.begin() + 4);
      return;
    }
    if (packID_ == 1) {
      // The first packet opens with 2 bytes that the client drops.
      static constexpr uint8_t kLead[2] = {0, 0};
      size_t n = std::min<size_t>(c.size(), 2800 - 2);
      chainPacket(out, kLead, c.first(n));
      c = c.subspan(n);
    }
    for (size_t at = 0; at < c.size(); at += 2800) chainPacket(out, {}, c.subspan(at, std::min<size_t>(2800, c.size() - at)));
  }

  // One auth_chain packet of lead and part, enciphered where it lands in out.
  void chainPacket(Bytes& out, std::span<const uint8_t> lead, std::span<const uint8_t> part) {
    const size_t n = lead.size() + part.size();
    size_t at = out.size();
    PutLE16(out, uint32_t(n) ^ LE16(lastServer_.data() + 14));
    size_t r = proto::ChainRandLength(sizes_, n, lastServer_, genSend_);
    size_t p = r > 0 ? proto::ChainStartPos(r, genSend_) : 0;
    tools::AppendRandBytes(out, int64_t(p));
    size_t body = out.size();
    out.resize(body + n);
    enc_->Xor(out.data() + body, lead.data(), lead.size());
    enc_->Xor(out.data() + body + lead.size(), part.data(), part.size());
    tools::AppendRandBytes(out, int64_t(r - p));
    tools::HmacMD5(chainKey(packID_++), std::span<const uint8_t>(out).subspan(at),
                   std::span<uint8_t, 16>(lastServer_.data(), 16));
    out.insert(out.end(), lastServer_.begin(), lastServer_.begin() + 2);
  }

  // The user key and a packet's number, in a buffer kept for the stream.
  std::span<const uint8_t> chainKey(uint32_t i) {
    chainKey_.assign(userKey_.begin(), userKey_.end());
    for (int s = 0; s < 32; s += 8) chainKey_.push_back(uint8_t(i >> s));
    return chainKey_;
  }

  std::error_code Parse() override {
    for (;;) {
      auto v = in_.View();
      if (!authed_) {
        if (sha1_) {
          if (v.size() < 2) return {};
          size_t t = BE16(v.data());
          if (v.size() < t) return {};
          std::string salt = "auth_sha1_v4";
          Bytes crcIn = Cat(Cat(v.first(2), Bytes(salt.begin(), salt.end())), k_.key);
          if (LE32(uint32_t(crc32(0, crcIn.data(), uInt(crcIn.size())))) != Bytes(v.begin() + 2, v.begin() + 6)) return Bad();
          auto m = tools::HmacSHA1(Cat(iv_, k_.key), v.first(t - 10));
          if (!std::equal(m.begin(), m.begin() + 10, v.begin() + long(t) - 10)) return Bad();
          size_t start = 6 + (v[6] < 255 ? v[6] : BE16(v.data() + 7));
          out_.Append(v.subspan(start + 12, t - 10 - start - 12));
          in_.Discard(t);
        } else if (!chain_) {
          if (v.size() < 31) return {};
          Bytes k = Cat(iv_, k_.key);
          auto m = mac(k, v.first(1));
          if (!std::equal(m.begin(), m.begin() + 6, v.begin() + 1)) return Bad();
          m = mac(k, v.subspan(7, 20));
          if (!std::equal(m.begin(), m.begin() + 4, v.begin() + 27)) return Bad();
          userKey_ = k_.key;  // the tests use no protocol-param
          uint8_t plain[16];
          decrypt(v.subspan(11, 16), md5_ ? "auth_aes128_md5" : "auth_aes128_sha1", plain);
          size_t t = LE16(plain + 12), n = LE16(plain + 14);
          if (v.size() < t) return {};
          m = mac(userKey_, v.first(t - 4));
          if (!std::equal(m.begin(), m.begin() + 4, v.begin() + long(t) - 4)) return Bad();
          out_.Append(v.subspan(31 + n, t - 4 - 31 - n));
          in_.Discard(t);
        } else {
          if (v.size() < 36) return {};
          auto c0 = tools::HmacMD5(Cat(iv_, k_.key), v.first(4));
          if (!std::equal(c0.begin(), c0.begin() + 8, v.begin() + 4)) return Bad();
          userKey_ = k_.key;
          auto s0 = tools::HmacMD5(userKey_, v.subspan(12, 20));
          if (!std::equal(s0.begin(), s0.begin() + 4, v.begin() + 32)) return Bad();
          uint8_t plain[16];
          decrypt(v.subspan(16, 16), k_.name, plain);
          if (LE16(plain + 12) != uint16_t(k_.overhead)) return Bad();
          lastClient_ = c0;
          lastServer_ = s0;
          enc_ = rc4(c0);
          dec_ = rc4(c0);
          in_.Discard(36);
        }
        authed_ = true;
        continue;
      }
      if (v.size() <= 4) return {};
      if (sha1_) {
        size_t t = BE16(v.data());
        if (t < 7 || v.size() < t) return t < 7 ? Bad() : std::error_code{};
        size_t start = 4 + (v[4] < 255 ? v[4] : BE16(v.data() + 5));
        out_.Append(v.subspan(start, t - 4 - start));
        in_.Discard(t);
      } else if (!chain_) {
        size_t t = LE16(v.data());
        if (t < 7 || v.size() < t) return t < 7 ? Bad() : std::error_code{};
        Bytes k = packetKey(recvID_);
        auto m = mac(k, v.first(t - 4));
        if (!std::equal(m.begin(), m.begin() + 4, v.begin() + long(t) - 4)) return Bad();
        recvID_++;
        size_t start = 4 + (v[4] < 255 ? v[4] : LE16(v.data() + 5));
        out_.Append(v.subspan(start, t - 4 - start));
        in_.Discard(t);
      } else {
        size_t c = LE16(v.data()) ^ LE16(lastClient_.data() + 14);
        size_t r = proto::ChainRandLength(sizes_, c, lastClient_, genRecv_);
        if (v.size() < c + r + 4) return {};
        uint8_t h[16];
        tools::HmacMD5(chainKey(recvID_), v.first(c + r + 2), h);
        if (!std::equal(h, h + 2, v.begin() + long(c + r) + 2)) return Bad();
        std::copy(h, h + 16, lastClient_.begin());
        size_t start = 2 + (c > 0 && r > 0 ? proto::ChainStartPos(r, genRecv_) : 0);
        dec_->Xor(out_.Grow(c).data(), v.data() + start, c);
        recvID_++;
        in_.Discard(c + r + 4);
      }
    }
  }

  void decrypt(std::span<const uint8_t> block, std::string_view salt, uint8_t out[16]) const {
    std::string pw = veltrane::base64::Encode(userKey_);
    pw += salt;
    auto key = ss::core::Kdf(pw, 16);
    veltrane::crypto::AesBlock(key).Decrypt(block.data(), out);
  }

  Keys k_;
  Bytes iv_, userKey_;
  bool sha1_ = false, chain_ = false, md5_ = false, authed_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
  proto::ChainSizes sizes_;
  Bytes lastClient_, lastServer_, chainKey_, wbuf_;
  std::unique_ptr<veltrane::crypto::Keystream> enc_, dec_;
  tools::XorShift128Plus genSend_, genRecv_;
};

// ---------------------------------------------------------------- datagrams

// The server's reading of a client datagram (payload within b) and its
// framing of a reply, for origin, auth_aes128_* and auth_chain_*.
struct DatagramProto {
  std::string name;
  Bytes key;  // also the user key: the tests use no protocol-param

  std::optional<std::span<uint8_t>> Decode(std::span<uint8_t> b) const {
    if (name == "origin") return b;
    if (name.starts_with("auth_aes128")) {
      if (b.size() < 8) return std::nullopt;
      auto m = mac(key, b.first(b.size() - 4));
      if (!std::equal(m.begin(), m.begin() + 4, b.end() - 4)) return std::nullopt;
      return b.first(b.size() - 8);
    }
    if (b.size() < 9) return std::nullopt;
    size_t l = b.size();
    auto h = tools::HmacMD5(key, b.first(l - 1));
    if (h[0] != b[l - 1]) return std::nullopt;
    auto m = tools::HmacMD5(key, b.subspan(l - 8, 3));
    tools::XorShift128Plus g;
    g.InitFromBin(m);
    size_t r = size_t(g.Next() % 127);
    if (r + 8 > l) return std::nullopt;
    auto p = b.first(l - 8 - r);
    rc4(m)->Xor(p.data(), p.data(), p.size());
    return p;
  }

  Bytes Encode(std::span<const uint8_t> p) const {
    Bytes out(p.begin(), p.end());
    if (name == "origin") return out;
    if (name.starts_with("auth_aes128")) {
      auto m = mac(key, p);
      out.insert(out.end(), m.begin(), m.begin() + 4);
      return out;
    }
    Bytes seven = Rand(7);
    auto m = tools::HmacMD5(key, seven);
    tools::XorShift128Plus g;
    g.InitFromBin(m);
    size_t r = size_t(g.Next() % 127);
    rc4(m)->Xor(out.data(), out.data(), out.size());
    Bytes pad = Rand(r);
    out.insert(out.end(), pad.begin(), pad.end());
    out.insert(out.end(), seven.begin(), seven.end());
    auto h = tools::HmacMD5(key, out);
    out.push_back(h[0]);
    return out;
  }

 private:
  Bytes mac(std::span<const uint8_t> k, std::span<const uint8_t> d) const {
    return name == "auth_aes128_md5" ? tools::HmacMD5(k, d) : tools::HmacSHA1(k, d);
  }
  std::unique_ptr<veltrane::crypto::Keystream> rc4(std::span<const uint8_t> m) const {
    std::string pw = veltrane::base64::Encode(key) + veltrane::base64::Encode(m);
    auto k = ss::core::Kdf(pw, 16);
    return veltrane::crypto::NewKeystream(veltrane::crypto::StreamAlg::kRC4, k, {}, false);
  }
};

// ---------------------------------------------------------------- server

struct Config {
  std::string cipher;  // "none" or a stream cipher
  std::string password;
  std::string obfs, protocol;
};

class Server {
 public:
  explicit Server(Config cfg, uint16_t port = 0) : cfg_(std::move(cfg)) {
    if (cfg_.cipher == "none") {
      key_ = ss::core::Kdf(cfg_.password, 16);
    } else {
      auto c = ss::core::PickCipher(cfg_.cipher, {}, cfg_.password);
      if (!c) throw std::runtime_error(c.error().Message());
      stream_ = std::dynamic_pointer_cast<const ss::core::StreamCipher>(*c);
      if (!stream_) throw std::runtime_error("not a stream cipher");
      key_ = stream_->Key;
    }
    auto b = std::make_shared<obfs::Base>();
    b->Key = key_;
    b->IVSize = stream_ ? stream_->IVSize() : 0;
    base_ = b;
    // TCP and UDP on one number: a kernel-chosen TCP port whose UDP twin
    // some other socket holds is given back and another one is tried.
    for (int tries = 0;; tries++) {
      auto l = vn::TcpListener::Listen(io_.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), port});
      if (!l) throw std::runtime_error(l.error().Message());
      auto u = vn::UdpConn::Listen(io_.get_executor(), {veltrane::netip::IPAddr::V4(127, 0, 0, 1), (*l)->Addr().Port()});
      if (!u && port == 0 && tries < 50) {
        (*l)->Close();
        continue;
      }
      if (!u) throw std::runtime_error(u.error().Message());
      lis_ = *l;
      udp_ = *u;
      break;
    }
    port_ = lis_->Addr().Port();
    veltrane::runtime::Spawn(io_.get_executor(), accept(), "ssr accept");
    veltrane::runtime::Spawn(io_.get_executor(), packets(), "ssr udp");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] {
      lis_->Close();
      udp_->Close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int overhead() const {
    int o = cfg_.obfs.starts_with("tls1.2") ? 5 : 0;
    if (cfg_.protocol == "auth_sha1_v4") o += 7;
    if (cfg_.protocol.starts_with("auth_aes128")) o += 9;
    if (cfg_.protocol.starts_with("auth_chain")) o += 4;
    return o;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto c = co_await lis_->Accept();
      if (!c) co_return;
      auto ex = co_await asio::this_coro::executor;
      veltrane::runtime::Spawn(ex, serve(*c), "ssr serve");
    }
  }

  asio::awaitable<void> serve(vn::ConnPtr raw) {
    vn::ConnPtr c = ServerObfs(cfg_.obfs, raw, base_);
    Bytes iv;
    if (stream_) {
      auto s = std::make_shared<ss::shadowstream::Conn>(c, stream_->cipher);
      auto r = co_await s->ObtainReadIV();
      if (!r) {
        raw->Close();
        co_return;
      }
      iv = *r;
      c = s;
    }
    if (cfg_.protocol != "origin") c = std::make_shared<ProtoServer>(c, Keys{cfg_.protocol, key_, overhead()}, iv);
    auto addr = co_await veltrane::transport::socks5::ReadAddr0(*c);
    if (!addr) {
      raw->Close();
      co_return;
    }
    auto dest = veltrane::transport::socks5::UDPAddr(*addr);
    auto ex = co_await asio::this_coro::executor;
    auto up = co_await vn::DialTCP(ex, dest.AddrPort());
    if (!up) {
      raw->Close();
      co_return;
    }
    co_await vn::Relay(c, *up);
  }

  asio::awaitable<void> packets() {
    DatagramProto dp{cfg_.protocol, key_};
    for (;;) {
      auto b = std::make_shared<Bytes>(65536);
      auto r = co_await udp_->ReadFrom(*b);
      if (r.ec) {
        if (r.ec == make_error_code(NetErrc::closed)) co_return;
        continue;
      }
      std::span<uint8_t> pkt(b->data(), r.n);
      if (stream_) {
        auto pt = ss::shadowstream::UnpackInplace(pkt, *stream_->cipher);
        if (!pt) continue;
        pkt = *pt;
      }
      auto payload = dp.Decode(pkt);
      if (!payload) continue;
      auto addr = veltrane::transport::socks5::SplitAddr(*payload);
      if (addr.empty()) continue;
      auto dest = veltrane::transport::socks5::UDPAddr(addr);
      Bytes data(payload->begin() + long(addr.size()), payload->end());
      Bytes head(addr.begin(), addr.end());
      auto ex = co_await asio::this_coro::executor;
      veltrane::runtime::Spawn(ex, exchange(dp, dest, std::move(head), std::move(data), r.from), "ssr udp exchange");
    }
  }

  // One datagram to its destination and the reply back to the client.
  asio::awaitable<void> exchange(DatagramProto dp, vn::Address dest, Bytes head, Bytes data, vn::Address client) {
    auto ex = co_await asio::this_coro::executor;
    veltrane::netip::AddrPort any{veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0};
    auto u = vn::UdpConn::Listen(ex, any);
    if (!u) co_return;
    if (auto awaited = co_await (*u)->WriteTo(data, dest)) co_return;
    (*u)->SetReadDeadline(vn::Clock::now() + std::chrono::seconds(2));
    Bytes reply(65536);
    auto r = co_await (*u)->ReadFrom(reply);
    (*u)->Close();
    if (r.ec) co_return;
    Bytes plain = head;
    plain.insert(plain.end(), reply.begin(), reply.begin() + long(r.n));
    Bytes framed = dp.Encode(plain);
    Bytes out(framed.size() + 64);
    std::span<const uint8_t> send = framed;
    if (stream_) {
      auto pk = ss::shadowstream::Pack(out, framed, *stream_->cipher);
      if (!pk) co_return;
      send = *pk;
    }
    (void)co_await udp_->WriteTo(send, client);
  }

  Config cfg_;
  Bytes key_;
  std::shared_ptr<const ss::core::StreamCipher> stream_;
  obfs::BasePtr base_;
  asio::io_context io_;
  std::shared_ptr<vn::TcpListener> lis_;
  std::shared_ptr<vn::UdpConn> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ssrserver
