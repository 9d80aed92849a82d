// KIP, the small message layer inside the record layer: the key-exchange
// hellos and the first session message.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/sudoku/obfs/sudoku/table.h"

#include <array>
#include <cstdint>
#include <vector>

namespace veltrane::sudoku {

enum KIPType : uint8_t {
  KIPTypeClientHello = 1,
  KIPTypeServerHello = 2,
  KIPTypeOpenTCP = 16,
  KIPTypeStartMux = 17,
  KIPTypeStartUoT = 18,
  KIPTypeNoop = 20,
};
inline constexpr uint32_t kKIPFeatures = 0x17;

// Every framing and decoding error wraps it.
const Error& ErrKIPProtocol();

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;
  std::vector<uint8_t> EncodePayload() const;
};

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;
  std::vector<uint8_t> EncodePayload() const;
};

// Header and payload go out as two writes.
asio::awaitable<Error> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload);
// A clean end before the header gives eof, inside a read unexpected_eof,
// both unwrapped.
asio::awaitable<Result<KIPMessage>> ReadKIPMessage(net::Conn& r);
// The frame of a message, for callers that need the bytes.
Result<std::vector<uint8_t>> EncodeKIPFrame(uint8_t type, std::span<const uint8_t> payload);

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p);
std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key);

// The table the client's hint names, given the one the probe found.
Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed, const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello* hello);

}  // namespace veltrane::sudoku
