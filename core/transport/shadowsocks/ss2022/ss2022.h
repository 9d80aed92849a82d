// Shadowsocks 2022: a pre-shared key in base64 of exactly the cipher's key
// size, a BLAKE3 session subkey per salt, request and response headers
// stamped with the time and checked within 30 s, request salts remembered
// by the server so a replayed stream is refused, and datagrams that carry a
// session id and a packet id (the "separate header") in front of their
// sealed body.
//
// Stream layout, each sealed part with its 16-byte tag, one nonce counting
// up from zero per direction:
//   request:  salt | [type 0, u64 time, u16 n] | [address, u16 pad, pad, payload] (n bytes) | chunks
//   response: salt | [type 1, u64 time, request salt, u16 n] | [payload] (n bytes) | chunks
//   chunk:    [u16 length] | [payload] (at most 65535 bytes)
// Datagram, AES forms: AES-ECB(PSK, session id | packet id), then the main
// header and payload sealed with the subkey of the sending session id under
// the separate header's last 12 bytes. ChaCha forms: a 24-byte nonce, then
// the separate header, main header and payload sealed with the PSK
// (XChaCha20- or XChaCha8-Poly1305). Main header: type, u64 time, (replies
// only) the client's session id, u16 padding length, padding, address.
//
// Identity headers (AES forms): a client password may be several PSKs
// joined by ':', the identity PSKs of the servers on the way and last the
// user's PSK, which keys the session subkeys and everything the server
// sends back. Behind the salt each identity PSK adds one AES block: the
// first 16 bytes of BLAKE3(next PSK) under BLAKE3-derive-key("shadowsocks
// 2022 identity subkey", identity PSK | salt). A datagram's separate header
// is encrypted with the first PSK, and each identity PSK adds behind it
// AES(identity PSK, BLAKE3(next PSK)[:16] XOR the plain separate header).
#pragma once

#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"
#include "core/common/net/sync.h"
#include "core/transport/socks5/socks5.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::transport::shadowsocks::ss2022 {

enum class Errc {
  bad_header_type = 1,  // "bad header type"
  bad_timestamp,        // "timestamp out of window"
  salt_replayed,        // "salt not unique"
  bad_request_salt,     // "bad request salt in response"
  bad_header,           // "bad request header"
  bad_padding,          // "padding too long"
  packet_replayed,      // "packet id replayed"
  bad_session,          // "bad client session id"
  open_failed,          // "cipher: message authentication failed"
  short_packet,         // "short packet"
  unknown_user,         // "unknown user identity"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::shadowsocks::ss2022

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::shadowsocks::ss2022::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::shadowsocks::ss2022 {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;
// Fills its argument with random bytes; a test seam for fixed salts,
// padding and session ids.
using RandFunc = std::function<void(std::span<uint8_t>)>;

inline constexpr int64_t kTimeWindow = 30;                   // seconds either way
inline constexpr std::chrono::seconds kSaltLifetime{60};     // twice the window
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxPayload = 0xFFFF;
inline constexpr uint8_t kClientType = 0, kServerType = 1;
inline constexpr size_t kSeparateHeaderSize = 16;            // session id, packet id
inline constexpr size_t kUDPNonceSize = 24;                  // ChaCha forms

bool IsMethod(std::string_view name);

// One method with its key: sizes, session subkeys, the clock and the
// random source.
class Cipher {
 public:
  // name is one of the six 2022 names. Errors: "missing psk", "decode psk:
  // <cause>", "key size error: need <n> bytes".
  static Result<std::shared_ptr<const Cipher>> New(std::string_view name, std::string_view password, TimeFunc now,
                                                   RandFunc rand = {});
  // A client's: password may also be several PSKs joined by ':' (identity
  // headers, AES forms only).
  static Result<std::shared_ptr<const Cipher>> NewClient(std::string_view name, std::string_view password,
                                                         TimeFunc now, RandFunc rand = {});
  // A server's that takes users by their identity header: password is its
  // own PSK, users the users' PSKs (base64 each); requests and datagrams
  // then carry one identity header, and the user's PSK keys the session.
  static Result<std::shared_ptr<const Cipher>> NewWithUsers(std::string_view name, std::string_view password,
                                                            const std::vector<std::string>& users, TimeFunc now,
                                                            RandFunc rand = {});
  ~Cipher();

  // Identity headers a client writes behind the salt or separate header.
  size_t IdentityHeadersSize() const { return 16 * ids_.size(); }
  // Appends the stream identity headers for salt.
  void AppendIdentities(std::vector<uint8_t>& out, std::span<const uint8_t> salt) const;
  bool HasUsers() const { return !users_.empty(); }
  // The user a stream's identity header names, or nullptr.
  std::shared_ptr<const Cipher> UserOf(std::span<const uint8_t> salt, const uint8_t header[16]) const;

  size_t KeySize() const { return psk_.size(); }  // also the salt size
  // The AEAD under BLAKE3-derive-key("shadowsocks 2022 session subkey",
  // PSK | salt); a datagram session's id stands in for the salt.
  std::unique_ptr<crypto::SessionAead> SessionAead(std::span<const uint8_t> salt) const;
  int64_t Now() const;  // unix seconds
  bool InWindow(uint64_t ts) const;
  void Rand(std::span<uint8_t> b) const;
  // A padding length for a header that carries no payload: 1 to kMaxPadding.
  size_t PaddingLength() const;

  // Datagrams. out must hold the whole packet ("short buffer" otherwise);
  // key is the sending session's AEAD for the AES forms (unused for ChaCha).
  // clientSession is set for a server's reply.
  Result<size_t> PackPacket(std::span<uint8_t> out, uint64_t session, uint64_t packet,
                            std::optional<uint64_t> clientSession, socks5::AddrView addr,
                            std::span<const uint8_t> payload, size_t padding, crypto::SessionAead* key) const;

  struct Packet {
    uint64_t session = 0, packet = 0;
    uint64_t clientSession = 0;  // replies only
    socks5::AddrView addr;       // into the opened packet
    std::span<uint8_t> payload;  // into the opened packet
    // The AES forms' body key when lookup had none for this session; the
    // caller keeps it once it accepts the packet.
    std::unique_ptr<crypto::SessionAead> key;
    // A server with users: the sender's, whose PSK keys the session.
    std::shared_ptr<const Cipher> user;
  };
  // The body AEAD a receiver already holds for a session, or nullptr.
  using KeyLookup = std::function<crypto::SessionAead*(uint64_t session)>;
  // Opens pkt in place and checks its type (a reply when fromServer) and
  // time. Replays and session ids are the caller's to check.
  Result<Packet> OpenPacket(std::span<uint8_t> pkt, bool fromServer, const KeyLookup& lookup) const;

 private:
  Cipher() = default;
  std::vector<uint8_t> psk_;
  crypto::AeadAlg alg_{};
  crypto::AeadAlg udpAlg_{};
  bool udpChaCha_ = false;
  std::unique_ptr<crypto::AesBlock> block_;  // AES forms
  TimeFunc now_;
  RandFunc rand_;
  struct Identity {
    std::vector<uint8_t> psk;
    std::array<uint8_t, 16> next{};  // BLAKE3 of the next PSK, cut to 16 bytes
    std::unique_ptr<crypto::AesBlock> block;
  };
  std::vector<Identity> ids_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<const Cipher>> users_;
  static Result<std::shared_ptr<Cipher>> make(std::string_view name, std::string_view password, TimeFunc now,
                                              RandFunc rand);
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The request salts a server saw within kSaltLifetime.
class SaltFilter {
 public:
  // false when salt was seen already.
  bool Add(std::span<const uint8_t> salt, int64_t now);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> seen_;  // salt -> when it may go
  int64_t nextSweep_ = 0;
};

// Packet ids of one session within the last 2048.
class ReplayWindow {
 public:
  // false for an id seen already or too old; otherwise it is noted.
  bool Accept(uint64_t id);

 private:
  static constexpr uint64_t kBits = 2048;
  std::array<uint64_t, kBits / 64> bits_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

// The receiving half of a stream: raw bytes for the salt, sealed messages
// for the headers, then chunks. What was read stays buffered across a
// cancelled read.
class Reader {
 public:
  explicit Reader(net::ConnPtr r) : r_(std::move(r)) {}
  asio::awaitable<std::error_code> Fill(size_t n);
  uint8_t* Data() { return buf_.get() + rpos_; }
  void Consume(size_t n) { rpos_ += n; }
  void SetAead(std::unique_ptr<crypto::SessionAead> a) { aead_ = std::move(a); }
  // Opens the n buffered bytes in front (tag included) in place.
  bool Open(size_t n);
  // n plaintext bytes at Data() + off are handed out before any chunk;
  // consumes through off + n + tail.
  void Hand(size_t off, size_t n, size_t tail);
  // Bytes of the pending plaintext or of the next chunk; "zero chunk" for a
  // chunk of length 0, after which reading goes on.
  asio::awaitable<net::IoResult> ReadChunk(std::span<uint8_t> b);
  // Whether it holds bytes a read takes before the connection's next ones.
  bool Holds() const { return pendLen_ > 0 || wpos_ > rpos_ || failed_; }

 private:
  net::ConnPtr r_;
  std::unique_ptr<crypto::SessionAead> aead_;
  uint8_t nonce_[12] = {};
  std::unique_ptr<uint8_t[]> buf_;  // only while bytes wait: an idle reader holds none
  size_t cap_ = 0;
  size_t rpos_ = 0, wpos_ = 0;
  size_t pendOff_ = 0, pendLen_ = 0;
  size_t payloadLen_ = 0;  // of a chunk whose length was opened
  bool failed_ = false;
  bool midMessage_ = false;  // for an end inside a chunk
};

// The sending half: sealed messages and chunks of at most kMaxPayload.
class Writer {
 public:
  explicit Writer(std::unique_ptr<crypto::SessionAead> a) : aead_(std::move(a)) {}
  // Appends pt sealed (pt.size() + 16 bytes) to out.
  void Seal(std::vector<uint8_t>& out, std::span<const uint8_t> pt);
  // Appends b as chunks.
  void Chunks(std::vector<uint8_t>& out, std::span<const uint8_t> b);

 private:
  std::unique_ptr<crypto::SessionAead> aead_;
  uint8_t nonce_[12] = {};
};

// A client stream to dest. The request header goes out with the first
// write, or alone (padded) with WriteHeader or before the first read.
class ClientConn final : public net::WrapperConn {
 public:
  ClientConn(net::ConnPtr c, CipherPtr cipher, socks5::Addr dest);
  asio::awaitable<std::error_code> WriteHeader();
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  std::optional<bool> NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }
  // Waited on with no buffer held, as the connection under it; the header
  // goes out first, as a read would send it.
  bool WaitsReadable() const override { return conn_->WaitsReadable(); }
  asio::awaitable<std::error_code> WaitReadable() override;

 private:
  asio::awaitable<net::IoResult> sendHeader(std::span<const uint8_t> payload);
  CipherPtr cipher_;
  socks5::Addr dest_;
  std::vector<uint8_t> salt_;  // of the request, echoed by the response
  std::unique_ptr<Writer> w_;
  Reader r_;
  enum class Stage { kSalt, kFixed, kFirst, kChunks } stage_ = Stage::kSalt;
  size_t firstLen_ = 0;
  std::atomic<bool> sent_{false};
  net::AsyncMutex mu_;
};

// The server's side of a stream, past a checked request header.
class ServerConn final : public net::WrapperConn {
 public:
  ServerConn(net::ConnPtr c, CipherPtr cipher, std::unique_ptr<Reader> r, std::vector<uint8_t> requestSalt,
             socks5::Addr dest)
      : net::WrapperConn(std::move(c)),
        cipher_(std::move(cipher)),
        r_(std::move(r)),
        requestSalt_(std::move(requestSalt)),
        dest_(std::move(dest)) {}
  const socks5::Addr& Destination() const { return dest_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return r_->ReadChunk(b); }
  bool WaitsReadable() const override { return conn_->WaitsReadable(); }
  asio::awaitable<std::error_code> WaitReadable() override;
  // The first write carries the response header; an empty first write
  // sends nothing.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::vector<uint8_t> requestSalt_;
  socks5::Addr dest_;
  std::unique_ptr<Writer> w_;
};

// Reads and checks a request header from c: type, time, a salt not seen
// before, the destination and the padding. The initial payload is the
// first thing the returned stream reads.
asio::awaitable<Result<std::shared_ptr<ServerConn>>> Accept(net::ConnPtr c, CipherPtr cipher, SaltFilter& salts);

// A client's datagrams to the server at server: a random session id, packet
// ids counting from 0, replies checked for their type, time, our session id
// and replays; anything else (and anything from elsewhere) is dropped.
class ClientPacketConn final : public net::packet::WrapperPacketConn {
 public:
  ClientPacketConn(net::PacketConnPtr c, CipherPtr cipher, net::Address server);
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<net::Datagram> WaitReadFrom() override;
  // One reply opened in place: the payload's span into pkt and its source;
  // an error for anything to drop.
  Result<std::pair<std::span<uint8_t>, net::Address>> Receive(std::span<uint8_t> pkt);

 private:
  CipherPtr cipher_;
  net::Address server_;
  uint64_t session_ = 0;
  std::atomic<uint64_t> packet_{0};
  std::mutex writeMu_;  // the body AEAD of our session
  std::unique_ptr<crypto::SessionAead> writeKey_;
  struct Remote {
    bool used = false;
    uint64_t id = 0;
    std::unique_ptr<crypto::SessionAead> key;
    ReplayWindow window;
  };
  std::mutex readMu_;
  Remote remotes_[2];  // the server's current session and the one before
};

uint64_t LoadBE64(const uint8_t* p);
void StoreBE64(uint8_t* p, uint64_t v);

}  // namespace veltrane::transport::shadowsocks::ss2022
