// The AnyTLS padding scheme: how many bytes each of the first writes of a
// connection carries, parsed once into an immutable factory that owners
// swap as a whole, and the padded write that shapes one write by it.
#pragma once

#include "core/common/net/conn.h"
#include "core/transport/anytls/util.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::anytls {

// The nine lines of the default scheme, 137 bytes, no trailing line feed.
extern const std::string_view kDefaultPaddingScheme;

// A waste frame's filler count travels in 16 bits: a larger size is cut to
// the filler that fits.
inline constexpr int64_t kMaxWasteFiller = 65535;
// Size -1 in a packet's list: stop here when nothing is left.
inline constexpr int64_t kCheckMark = -1;

// Draws a value from lo to hi - 1 (lo < hi); the cryptographic source unless
// a test injects its own.
using SizeSource = std::function<int64_t(int64_t lo, int64_t hi)>;

class PaddingFactory {
 public:
  StringMap scheme;
  std::vector<uint8_t> RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // 32 lower-case hex digits of RawScheme

  // The sizes for packet pkt, drawn anew on every call; empty when the
  // scheme has no line for it.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt, const SizeSource* src = nullptr) const;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// None when the text is not a valid scheme (no entries, no "stop", or a
// "stop" that is not a decimal integer).
PaddingFactoryPtr NewPaddingFactory(std::span<const uint8_t> raw);

// The current factory of an owner (client or server listener): replaced as
// a whole, read afresh at each use.
class PaddingHolder {
 public:
  PaddingFactoryPtr Load() const { return cur_.load(std::memory_order_acquire); }
  void Store(PaddingFactoryPtr f) { cur_.store(std::move(f), std::memory_order_release); }

 private:
  std::atomic<PaddingFactoryPtr> cur_;
};
using PaddingHolderPtr = std::shared_ptr<PaddingHolder>;

// Builds a factory from raw and stores it in h; false, with h untouched,
// when raw is not a valid scheme.
bool UpdatePaddingScheme(std::span<const uint8_t> raw, PaddingHolder& h);

// A holder with the default scheme.
PaddingHolderPtr NewDefaultPaddingHolder();

// The waste frame: command 0, stream id 0, n zero filler bytes.
void AppendWasteFrame(std::vector<uint8_t>& out, uint16_t n);

// Cuts payload into the records that sizes ask for (the walk of a padded
// write); each record is one connection write. Pure, so that tests and the
// writer share it.
std::vector<std::vector<uint8_t>> ShapeRecords(std::span<const uint8_t> payload, std::span<const int64_t> sizes);

// Writes payload to c shaped by sizes, one Write per record. The count is
// of payload bytes; a failed write before the last record gives 0 and its
// error, a failed last (unshaped rest) write its own count.
asio::awaitable<net::IoResult> WritePadded(net::Conn& c, std::span<const uint8_t> payload,
                                           std::span<const int64_t> sizes);

}  // namespace veltrane::transport::anytls
