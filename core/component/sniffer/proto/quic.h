// Reads the server name from the Initial packets a QUIC client sends: derives
// the initial keys from the destination connection ID, removes header
// protection, decrypts, and reassembles the CRYPTO stream up to a whole
// ClientHello. One reader follows one flow; it is not thread-safe.
#pragma once

#include "core/component/sniffer/proto/sniff.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::sniffer {

// "not QUIC", "not QUIC initial packet", "QUIC decryption failed"
extern const Error ErrNotQUIC;
extern const Error ErrNotQUICInitial;
extern const Error ErrQUICDecrypt;

struct QuicLabels {
  std::array<uint8_t, 16> hp{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
};

// The client's Initial keys for a connection ID; prefix "quic" or "quicv2".
QuicLabels DeriveClientInitial(std::span<const uint8_t> salt, std::string_view labelPrefix,
                               std::span<const uint8_t> connID);

// Bits of stream offsets received.
class Bitmap {
 public:
  void SetRange(int64_t start, int64_t end);
  int64_t FirstUnset(int64_t start, int64_t end) const;

 private:
  std::vector<uint64_t> words_;
};

class QuicInitialReader {
 public:
  QuicInitialReader();
  ~QuicInitialReader();
  QuicInitialReader(const QuicInitialReader&) = delete;
  QuicInitialReader& operator=(const QuicInitialReader&) = delete;

  // One datagram. A host once the ClientHello is whole, nothing yet, or the
  // error that ends sniffing of this flow.
  Result<std::optional<std::string>> ReadDatagram(std::span<const uint8_t> datagram);

  struct Version;

 private:
  struct Key {
    std::vector<uint8_t> connID;
    QuicLabels labels;
    int64_t largestPN = -1;
  };
  Result<int64_t> ReadPacket(std::span<const uint8_t> p, bool first);
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> p, size_t pnOffset, std::span<const uint8_t> connID);
  Error ReadFrames(std::span<const uint8_t> payload);
  Error AddCrypto(uint64_t offset, std::span<const uint8_t> data);
  Result<std::optional<std::string>> TryAssemble() const;

  const Version* version_ = nullptr;
  std::vector<Key> keys_;
  std::vector<uint8_t> crypto_;
  Bitmap received_;
  uint64_t contiguousEnd_ = 0;
};

}  // namespace veltrane::sniffer
