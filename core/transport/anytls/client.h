// The AnyTLS client: dials the server, runs the TLS layer, authenticates
// with the password's SHA-256 and a padded record, and opens one stream
// per proxied connection on the session pool. The server's half of the
// authentication is here too, for the server role.
#pragma once

#include "core/transport/anytls/session.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/vmess/tls.h"

#include <array>

namespace veltrane::transport::anytls {

using Sha256 = std::array<uint8_t, 32>;
Sha256 PasswordSha256(std::string_view password);

// The record buffer's size: the filler is cut to what fits behind the
// 34-byte head.
inline constexpr size_t kAuthRecordBuffer = 16 << 10;
// The digest, the filler length n and n zero bytes. n is packet 0's first
// size: 0 for none or a check mark, cut to the buffer; the length field
// always matches the filler written.
std::vector<uint8_t> BuildAuthRecord(const Sha256& digest, const PaddingFactory& f, const SizeSource* src = nullptr);

// Reads the record at the front of c and returns the index of the user
// whose digest it carries (compared in constant time); an error for an
// unknown digest or a short record.
asio::awaitable<Result<size_t>> ReadAuthRecord(net::Conn& c, std::span<const Sha256> users);

// A TCP connection to the server.
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr)>;

struct ClientConfig {
  std::string Password;
  std::string ClientMetadata;
  std::chrono::steady_clock::duration IdleSessionCheckInterval{};
  std::chrono::steady_clock::duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  bool DisableReuse = false;
  DialFunc Dial;
  vmess::TLSConfig TLS;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Context::Ptr ctx, ClientConfig cfg);
  explicit Client(ClientConfig cfg);

  // A stream with the destination written as its first data (the held
  // settings and open frames leave with it on a fresh session).
  asio::awaitable<Result<net::ConnPtr>> CreateProxy(Context::Ptr ctx, const socks5::Addr& destination);
  Error Close() { return sessionClient_->Close(); }

  const PaddingHolderPtr& Padding() const { return padding_; }
  const session::ClientPtr& Pool() const { return sessionClient_; }
  asio::awaitable<Result<net::ConnPtr>> createOutboundTLSConnection(Context::Ptr ctx);

 private:
  Sha256 passwordSha256_{};
  ClientConfig cfg_;
  session::ClientPtr sessionClient_;
  PaddingHolderPtr padding_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::anytls
