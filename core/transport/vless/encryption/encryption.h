// VLESS encryption ("mlkem768x25519plus"): the option texts of a client
// ("encryption") and a server ("decryption"), and both handshakes.
//
// Client option: mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>.<parts>
// Server option: mlkem768x25519plus.<mode>.<from[-to]s>.<parts>
// A later part of 20 characters or more is a key (unpadded URL-safe
// base64), a shorter one a padding group ("p-a-b").
//
// A hello starts with a 16-byte client random and the chain block: for every
// server key in order, a fresh X25519 public key (32 bytes) or an ML-KEM-768
// ciphertext (1088 bytes), with the masked hash of the next key between two
// entries. The last step's secret S keys the chain cipher C; the connection's
// ciphers derive from the fresh exchange (ML-KEM-768 and X25519) followed by
// S, or, resuming with a ticket, from the stored exchange followed by S.
#pragma once

#include "core/transport/vless/encryption/common.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veltrane::vless::encryption {

enum class XorMode { kNative = 0, kXorPub = 1, kRandom = 2 };

// One server key of a chain: X25519 (32 bytes) or ML-KEM-768.
struct ChainKey {
  bool mlkem = false;
  std::vector<uint8_t> pub;     // X25519 public key or 1184-byte encapsulation key
  std::vector<uint8_t> secret;  // server: X25519 private key or 2400-byte decapsulation key
  std::array<uint8_t, 32> hash{};
};

// The chain block length of a key list.
size_t RelaysLength(const std::vector<ChainKey>& keys);

// One per VLESS outbound with encryption; shared by all its connections.
class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // keys: raw bytes, 32 (X25519 public key) or 1184 (encapsulation key).
  Error Init(const std::vector<std::vector<uint8_t>>& keys, XorMode mode, int64_t seconds, std::string_view padding);

  // Wraps conn; nothing is sent on a resumption (the hello leaves with the
  // first write). The caller closes conn on failure.
  asio::awaitable<Result<CommonConnPtr>> Handshake(net::ConnPtr conn);

  XorMode Mode() const { return mode_; }
  size_t RelaysLen() const { return relaysLength_; }
  // Whether a ticket may be used now.
  bool HasTicket() const;
  std::array<uint8_t, 16> TicketForTest() const;
  // Uses ChaCha20-Poly1305 whatever the processor offers (tests).
  void ForceChaChaForTest() { forceChaCha_ = true; }

 private:
  friend class CommonConn;
  void DropTicket(std::span<const uint8_t> unitedKey);

  std::vector<ChainKey> keys_;
  size_t relaysLength_ = 0;
  XorMode mode_ = XorMode::kNative;
  int64_t seconds_ = 0;
  PaddingPlan padding_;
  bool forceChaCha_ = false;

  mutable std::shared_mutex mu_;
  std::chrono::system_clock::time_point expire_{};
  std::vector<uint8_t> pfsKey_;
  std::array<uint8_t, 16> ticket_{};
};

// One per VLESS listener with decryption; shared by all its connections.
class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  // keys: raw bytes, 32 (X25519 private key) or 64 (ML-KEM-768 seed). With a
  // window bound above 0 the ticket store's cleanup runs every 60 s on ex
  // (the process's background executor when none is given).
  Error Init(const std::vector<std::vector<uint8_t>>& keys, XorMode mode, int64_t secondsFrom, int64_t secondsTo,
             std::string_view padding, asio::any_io_executor ex = {});

  // consumed, when given, receives every byte read before the first sealed
  // value authenticates and is emptied once it does.
  asio::awaitable<Result<CommonConnPtr>> Handshake(net::ConnPtr conn, std::vector<uint8_t>* consumed = nullptr);
  void Close();

  XorMode Mode() const { return mode_; }
  int64_t SecondsFrom() const { return secondsFrom_; }
  int64_t SecondsTo() const { return secondsTo_; }

  // One cleanup round, as the 60 s task runs it; false once closed.
  bool CleanupOnce();
  size_t TicketCountForTest() const;
  // The minute a ticket was filed under, or -1.
  int64_t FiledMinuteForTest(std::span<const uint8_t> ticket) const;

 private:
  struct Session {
    std::vector<uint8_t> pfsKey;
    std::mutex mu;
    std::unordered_set<std::string> used;  // chain secrets seen with this ticket
  };
  asio::awaitable<void> CleanupLoop(std::shared_ptr<asio::steady_timer> t);

  std::vector<ChainKey> keys_;
  size_t relaysLength_ = 0;
  XorMode mode_ = XorMode::kNative;
  int64_t secondsFrom_ = 0, secondsTo_ = 0;
  PaddingPlan padding_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, std::string> lasts_;
  std::deque<std::string> tickets_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<asio::steady_timer> timer_;
  asio::any_io_executor timerEx_;
};

// nullptr for "" and "none". Errors: "invaild vless encryption value: <text>",
// "failed to use encryption: <cause>".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view option);
// nullptr for "" and "none". Errors: "invaild vless decryption value: <text>",
// "failed to use decryption: <cause>".
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view option, asio::any_io_executor ex = {});

}  // namespace veltrane::vless::encryption
