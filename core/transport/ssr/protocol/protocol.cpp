#include "core/transport/ssr/protocol/protocol.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/pool/pool.h"
#include "core/common/registry/registry.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/core/cipher.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstring>

namespace veltrane::transport::ssr::protocol {

void Buffer::Discard(size_t n) {
  off += n;
  if (off >= data.size()) {
    Reset();
  } else if (off > 32768 && off * 2 > data.size()) {
    // A partial packet behind consumed ones: keep the buffer from growing.
    data.erase(data.begin(), data.begin() + ptrdiff_t(off));
    off = 0;
  }
}

size_t Buffer::Take(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data.data() + off, n);
  Discard(n);
  return n;
}

net::ConnPtr Protocol::StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const {
  auto codec = NewStreamCodec(iv);
  if (!codec) return c;
  return std::make_shared<Conn>(std::move(c), std::move(codec));
}

net::PacketConnPtr Protocol::PacketConn(net::PacketConnPtr c) const {
  auto codec = NewPacketCodec();
  if (!codec) return c;
  return std::make_shared<protocol::PacketConn>(std::move(c), std::move(codec));
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  auto f = registry::Table<ProtocolKind>::Find(name);
  if (!f) return Error::Format("protocol {} not supported", name);
  base.Overhead += f->overhead;
  return f->create(base);
}

size_t GetDataLength(const tools::Sources& src, std::span<const uint8_t> data) {
  size_t head = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1: head = 7; break;
      case 4: head = 19; break;
      case 3: head = 4 + size_t(data[1]); break;
      default: break;
    }
  }
  return std::min(data.size(), head + size_t(src.Intn(32)));
}

namespace {

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

void AuthData::Put(const tools::Sources& src, Bytes& b) const {
  PutLE32(b, src.Unix());
  b.insert(b.end(), clientID.begin(), clientID.end());
  PutLE32(b, connectionID);
}

void AuthData::PutEncrypted(const tools::Sources& src, Bytes& b, std::span<const uint8_t> userKey,
                            std::string_view salt, uint16_t a, uint16_t c) const {
  Bytes plain;
  Put(src, plain);
  plain.push_back(uint8_t(a));
  plain.push_back(uint8_t(a >> 8));
  plain.push_back(uint8_t(c));
  plain.push_back(uint8_t(c >> 8));
  std::string password = base64::Encode(userKey);
  password += salt;
  auto key = shadowsocks::core::Kdf(password, 16);
  // CBC with a zero IV over one block is the block cipher itself.
  crypto::AesBlock aes(key);
  uint8_t out[16];
  aes.Encrypt(plain.data(), out);
  b.insert(b.end(), out, out + 16);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(password.data(), password.size());
}

AuthData AuthCounter::Next(const tools::Sources& src) {
  std::lock_guard lk(mu_);
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
    src.Bytes(d_.clientID);
    d_.connectionID = uint32_t((src.fast() >> 32) & 0xFFFFFF);
  }
  d_.connectionID++;
  return d_;
}

UserData MakeUserData(const Base& base, std::string_view name,
                      const std::function<Bytes(std::span<const uint8_t>)>& digest) {
  UserData u;
  std::string_view p = base.Param;
  size_t colon = p.find(':');
  if (colon != std::string_view::npos) {
    std::string_view id = p.substr(0, colon);
    std::string_view rest = p.substr(colon + 1);
    std::string_view key = rest.substr(0, rest.find(':'));
    uint32_t v = 0;
    bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (digits && ec == std::errc{} && end == id.data() + id.size()) {
      for (int i = 0; i < 4; i++) u.userID[size_t(i)] = uint8_t(v >> (8 * i));
      std::span<const uint8_t> kb(reinterpret_cast<const uint8_t*>(key.data()), key.size());
      u.userKey = digest ? digest(kb) : Bytes(kb.begin(), kb.end());
    } else {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", name);
    }
  }
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    base.Sources->Bytes(u.userID);
  }
  return u;
}

namespace {

// Gives back the part of a Grow that a read did not fill, also when the
// read is cancelled and the frame destroyed, so a partial packet stays
// whole for the next read.
struct ReadTail {
  Buffer& b;
  size_t size;
  ~ReadTail() { b.data.resize(size); }
};

}  // namespace

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> p) {
  while (decoded_.Len() == 0) {
    // Straight behind the partial packet kept, with no copy in between.
    net::IoResult r;
    {
      ReadTail tail{underDecoded_, underDecoded_.data.size()};
      std::span<uint8_t> into = underDecoded_.Grow(32768);
      r = co_await conn_->Read(into);
      tail.size += r.n;
    }
    if (r.ec) co_return net::IoResult{0, r.ec};
    if (auto ec = codec_->Decode(decoded_, underDecoded_)) co_return net::IoResult{0, ec};
  }
  co_return net::IoResult{decoded_.Take(p), {}};
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  auto out = pool::GetBuffer();
  codec_->Encode(*out, b);
  auto r = co_await conn_->Write(*out);
  pool::PutBuffer(std::move(out));
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  if (r.ec) co_return r;
  auto pt = codec_->DecodePacket(b.first(r.n));
  if (!pt) co_return net::PacketResult{r.n, r.from, pt.error().Code()};
  std::memmove(b.data(), pt->data(), pt->size());
  co_return net::PacketResult{pt->size(), r.from, {}};
}

asio::awaitable<net::Datagram> PacketConn::WaitReadFrom() {
  auto d = co_await conn_->WaitReadFrom();
  if (d.ec) co_return d;
  auto pt = codec_->DecodePacket(d.payload.Bytes());
  if (!pt) {
    d.payload.Release();
    co_return net::Datagram{{}, d.from, pt.error().Code()};
  }
  size_t start = d.payload.Start() + size_t(pt->data() - d.payload.Bytes().data());
  d.payload.Resize(start, start + pt->size());
  co_return d;
}

asio::awaitable<std::error_code> PacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  auto out = pool::GetBuffer();
  codec_->EncodePacket(*out, b);
  auto ec = co_await conn_->WriteTo(*out, to);
  pool::PutBuffer(std::move(out));
  co_return ec;
}

namespace {

class Origin final : public Protocol {
 public:
  std::unique_ptr<Codec> NewStreamCodec(std::span<const uint8_t>) const override { return nullptr; }
  std::unique_ptr<Codec> NewPacketCodec() const override { return nullptr; }
};

}  // namespace

VELTRANE_REGISTER(ProtocolKind, "origin",
                  (ProtocolKind::Factory{0, [](const Base&) -> ProtocolPtr { return std::make_shared<Origin>(); }}));

}  // namespace veltrane::transport::ssr::protocol
