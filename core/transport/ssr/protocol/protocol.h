// The ShadowsocksR protocol layers, client side: above the stream cipher,
// they frame the plaintext into authenticated, padded packets and prove
// the user in the first one ("origin", "auth_sha1_v4", "auth_aes128_md5",
// "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"). Datagrams get a
// framing of their own where the protocol has one.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"
#include "core/transport/ssr/tools/tools.h"

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::ssr::protocol {

using Bytes = std::vector<uint8_t>;

// Bytes that a resize leaves as they were: reads and ciphers fill them at
// once, so zero-filling first would only be one more pass over the data.
template <class T>
struct NoZeroAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoZeroAllocator<U>;
  };
  NoZeroAllocator() = default;
  template <class U>
  NoZeroAllocator(const NoZeroAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// A byte buffer read from the front.
struct Buffer {
  std::vector<uint8_t, NoZeroAllocator<uint8_t>> data;
  size_t off = 0;
  std::span<const uint8_t> View() const { return {data.data() + off, data.size() - off}; }
  size_t Len() const { return data.size() - off; }
  void Append(std::span<const uint8_t> b) { data.insert(data.end(), b.begin(), b.end()); }
  // n more bytes at the end, left as they are, for a read or a cipher to fill.
  std::span<uint8_t> Grow(size_t n) {
    size_t at = data.size();
    data.resize(at + n);
    return {data.data() + at, n};
  }
  void Discard(size_t n);
  void Reset() {
    data.clear();
    off = 0;
  }
  // Moves what fits into p.
  size_t Take(std::span<uint8_t> p);
};

// Per proxy, shared read-only by its connections.
struct Base {
  Bytes Key;
  int Overhead = 0;  // the obfuscation's, plus the protocol's once picked
  std::string Param;
  tools::SourcesPtr Sources = tools::DefaultSources();
};

// The per-connection (or per-association) codec.
class Codec {
 public:
  virtual ~Codec() = default;
  // Takes the whole packets at the front of src and appends their payload.
  virtual std::error_code Decode(Buffer& dst, Buffer& src) = 0;
  // The payload of one datagram, within it.
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) = 0;
  virtual void Encode(Bytes& dst, std::span<const uint8_t> payload) = 0;
  virtual void EncodePacket(Bytes& dst, std::span<const uint8_t> payload) = 0;
  // The payload of one full packet, where writes of whole packets frame
  // best; 0 for none.
  virtual size_t WriteChunk() const { return 0; }
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // A codec for a new stream with the cipher's write IV; none when the
  // stream passes unchanged.
  virtual std::unique_ptr<Codec> NewStreamCodec(std::span<const uint8_t> iv) const = 0;
  // A codec for a new UDP association; none when datagrams pass unchanged.
  virtual std::unique_ptr<Codec> NewPacketCodec() const = 0;

  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const;
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// By exact name; the protocol's overhead is added to base.Overhead first.
// "protocol <name> not supported" otherwise, base unchanged.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

struct ProtocolKind {
  struct Factory {
    int overhead = 0;
    std::function<ProtocolPtr(const Base&)> create;
  };
};

// How many bytes of a first write go into the authentication packet.
size_t GetDataLength(const tools::Sources& src, std::span<const uint8_t> data);

// The connection identity.
struct AuthData {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
  // Timestamp, client id, connection id.
  void Put(const tools::Sources& src, Bytes& b) const;
  // One AES-128 block of the identity and a, b under Kdf(b64(userKey) || salt).
  void PutEncrypted(const tools::Sources& src, Bytes& b, std::span<const uint8_t> userKey, std::string_view salt,
                    uint16_t a, uint16_t c) const;
};

// The per-proxy counter behind the identities of its streams.
class AuthCounter {
 public:
  AuthData Next(const tools::Sources& src);

 private:
  std::mutex mu_;
  AuthData d_;
};

struct UserData {
  Bytes userKey;
  std::array<uint8_t, 4> userID{};
};
// From protocol-param ("id:key"); digest (may be empty) turns the key text
// into the user key; the cipher key and a random id when there is none.
UserData MakeUserData(const Base& base, std::string_view name,
                      const std::function<Bytes(std::span<const uint8_t>)>& digest);

// auth_chain_b's two sorted lists of target sizes for a key.
void ChainDataSizes(std::span<const uint8_t> key, std::vector<uint64_t>& l1, std::vector<uint64_t>& l2);

// auth_chain's padding rule (a, or b with its lists and the overhead) and
// the payload's place, as both ends draw them from their generator.
struct ChainSizes {
  bool b = false;
  int overhead = 0;
  std::vector<uint64_t> list1, list2;
};
size_t ChainRandLength(const ChainSizes& s, size_t n, std::span<const uint8_t> mac, tools::XorShift128Plus& g);
size_t ChainStartPos(size_t r, tools::XorShift128Plus& g);

// The stream wrapper: one write per framed write, reads that return bytes
// or an error (a partial packet is kept, also across a cancelled read).
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, std::unique_ptr<Codec> codec) : net::WrapperConn(std::move(c)), codec_(std::move(codec)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  size_t WriteChunk() const override { return codec_->WriteChunk(); }
  Codec& GetCodec() { return *codec_; }

 private:
  std::unique_ptr<Codec> codec_;
  Buffer decoded_, underDecoded_;
};

class PacketConn final : public net::packet::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr c, std::unique_ptr<Codec> codec)
      : WrapperPacketConn(std::move(c)), codec_(std::move(codec)) {}
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<net::Datagram> WaitReadFrom() override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;

 private:
  std::unique_ptr<Codec> codec_;
};

}  // namespace veltrane::transport::ssr::protocol
