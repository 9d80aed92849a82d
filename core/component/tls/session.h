// Session resumption of the own engine: what a client keeps of a session,
// its cache, and the sealing of the server's tickets.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/tls/x509.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrane::tls {

// A session a client may resume: the ticket the server gave and the
// secret behind it, with what the full handshake established.
struct ClientSessionState {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  // TLS 1.3: the pre-shared key of the ticket; TLS 1.2: the master secret.
  std::vector<uint8_t> Secret;
  std::vector<uint8_t> Ticket;
  uint32_t AgeAdd = 0;
  bool ExtendedMasterSecret = false;
  std::chrono::system_clock::time_point ReceivedAt;
  std::chrono::system_clock::time_point UseBy;
  std::vector<X509Certificate> PeerCertificates;
  std::vector<std::vector<X509Certificate>> VerifiedChains;
  std::string NegotiatedProtocol;
  // TLS 1.3: the ticket's max_early_data_size (0: no early data).
  uint32_t MaxEarlyData = 0;
  ~ClientSessionState();
};

// Sessions by server name, the least recently used dropped first. Safe to
// share between connections and threads.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity ? capacity : 1) {}
  std::shared_ptr<const ClientSessionState> Get(const std::string& key);
  // A null session removes the key.
  void Put(const std::string& key, std::shared_ptr<const ClientSessionState> s);
  size_t Size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ClientSessionState>>;
  mutable std::mutex mu_;
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

namespace own {

// The key a server's tickets are sealed with: the configuration's first
// key, else one drawn at random once per process.
using TicketKey = std::array<uint8_t, 32>;
// Seals a ticket's contents under the first key (AES-256-GCM; the first
// bytes name the key). keys empty means the process's key.
std::vector<uint8_t> SealTicket(std::span<const TicketKey> keys, std::span<const uint8_t> plain);
// Opens a ticket under any of the keys; none when it is not one of ours.
std::optional<std::vector<uint8_t>> OpenTicket(std::span<const TicketKey> keys, std::span<const uint8_t> ticket);

// What our server seals into a ticket, either version.
struct TicketContents {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  uint64_t Created = 0;  // Unix seconds
  // TLS 1.3: the pre-shared key; TLS 1.2: the master secret.
  std::vector<uint8_t> Secret;
  std::string ServerName;
  // SHA-256 of the leaf certificate the session was proved with: a ticket
  // is only good where the same certificate would be served.
  std::vector<uint8_t> LeafHash;
  std::vector<std::vector<uint8_t>> ClientCertificates;
  bool ExtendedMasterSecret = false;
  ~TicketContents();
  std::vector<uint8_t> Encode() const;
  static std::optional<TicketContents> Decode(std::span<const uint8_t> b);
};

}  // namespace own
}  // namespace veltrane::tls
