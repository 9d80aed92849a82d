// Realm rendezvous for Hysteria 2: a server without a fixed public address
// registers under a realm name with a rendezvous server and answers its
// punch events; a client asks the rendezvous server to connect and gets
// the server's current addresses. Both learn their public addresses by
// STUN and open the path by UDP hole punching on the very socket that then
// carries QUIC.
//
// Punch packets are our own (docs/architecture.md): keyed like Salamander
// by the 32-byte obfs key of the attempt,
//   salt (8) || XOR(BLAKE2b-256(key || salt) repeated,
//                   "HYP1" | kind (1 client, 2 server) | nonce (16))
// 29 bytes in all.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/component/http/http.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::hysteria2::realm {

inline constexpr size_t kPunchLen = 29;
using PunchKey = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 16>;
enum class PunchKind : uint8_t { client = 1, server = 2 };

std::vector<uint8_t> SealPunch(const PunchKey& key, const Nonce& nonce, PunchKind kind,
                               std::span<const uint8_t, 8> salt);
// The kind of a punch packet of this attempt; nothing for anything else.
std::optional<PunchKind> OpenPunch(std::span<const uint8_t> b, const PunchKey& key, const Nonce& nonce);

struct Options {
  std::string serverURL;  // the rendezvous API's base URL
  std::string token;      // the realm token
  std::string realmID;
  std::vector<std::string> stunServers;  // host:port
  // One HTTP request to the rendezvous server (its TLS and dialer are the
  // caller's).
  std::function<asio::awaitable<Result<http::Response>>(Context::Ptr ctx, std::string method, std::string url,
                                                        http::Header header, std::optional<std::string> body)>
      request;
  // The addresses of a STUN server's name.
  std::function<asio::awaitable<Result<std::vector<netip::IPAddr>>>(Context::Ptr ctx, std::string host)> resolve;
  std::function<void(const std::string&)> log;
  // How long a client punches before it gives up.
  std::chrono::milliseconds punchTimeout{5000};
};

// "control server URL is required", "realm ID is required", "at least one
// STUN server is required".
Error Check(const Options& o);

// A socket shared by QUIC and the realm's own packets: STUN answers to its
// transactions and punch packets of its open attempts are taken out, every
// other datagram is read through ReadFrom.
class Socket final : public net::PacketConn {
 public:
  static std::shared_ptr<Socket> New(net::PacketConnPtr pc);
  ~Socket() override;

  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return pc_->WriteTo(b, to);
  }
  std::error_code Close() override;
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint t) override { pc_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return pc_; }

  // The public addresses STUN servers see for this socket ("realm: no STUN
  // server answered" when none does within the time).
  asio::awaitable<Result<std::vector<std::string>>> Discover(Context::Ptr ctx, const Options& o);
  // Opens an attempt: punch packets of it are taken from now on.
  void AddAttempt(const PunchKey& key, const Nonce& nonce);
  void RemoveAttempt(const Nonce& nonce);
  // Sends punches of kind to every address until one of them punched back
  // (its address) or the time is over.
  asio::awaitable<Result<net::Address>> Punch(Context::Ptr ctx, const PunchKey& key, const Nonce& nonce,
                                              PunchKind kind, std::vector<net::Address> to,
                                              std::chrono::milliseconds timeout);

  struct State;

 private:
  explicit Socket(net::PacketConnPtr pc);
  static asio::awaitable<void> Receive(std::weak_ptr<Socket> w, net::PacketConnPtr pc, std::shared_ptr<State> st);
  net::PacketConnPtr pc_;
  std::shared_ptr<State> st_;
};

// The client's side: asks the rendezvous server to connect, then punches
// from sock to the addresses it got. The address that answered is the
// server's for QUIC.
asio::awaitable<Result<net::Address>> Connect(Context::Ptr ctx, const Options& o, std::shared_ptr<Socket> sock);

// The server's side: registered under the realm while it runs, with
// heartbeats at half the time to live, the event stream held open
// (reconnected after 1 s, doubling to 30 s), and each punch event answered
// with our addresses and punches from the listening socket. Close
// deregisters within 5 s.
class Registration : public std::enable_shared_from_this<Registration> {
 public:
  static std::shared_ptr<Registration> Start(Options o, std::shared_ptr<Socket> sock);
  ~Registration();
  void Close();
  // Whether a session is registered now (tests).
  bool Registered() const;
  size_t PunchesAnswered() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace veltrane::transport::hysteria2::realm
