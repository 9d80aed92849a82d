// The sudoku codec streams: the hint-group codec (four hint codes per byte,
// padding between them) and the packed downlink (three bytes in four group
// codes). The encoders and decoders are plain state machines so the table
// probe and the fuzzers drive them without a connection; Conn and
// PackedConn put them on a stream.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/sudoku/obfs/sudoku/table.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::sudoku::obfs {

// Raised by a hint group that no table entry matches.
Error MapMissError();
bool IsMapMiss(const Error& e);
inline constexpr std::string_view kMapMissText = "INVALID_SUDOKU_MAP_MISS";

// The padding probability of one stream, scaled so that 2^32 means always.
uint64_t PickPaddingThreshold(SudokuRand& rng, int paddingMin, int paddingMax);

// The 24 orders in which a group's four codes go out (lexicographic).
const std::array<std::array<uint8_t, 4>, 24>& GroupOrders();

// Appends the hint-group encoding of in to out.
void EncodeSudokuPayload(std::vector<uint8_t>& out, const Table& t, SudokuRand& rng, uint64_t threshold,
                         std::span<const uint8_t> in);
// The room the encoding of n bytes needs: four codes and five pads per
// byte, one pad after the last, and 15 bytes for the whole-register stores
// of the last byte.
constexpr size_t SudokuPayloadBound(size_t n) { return 9 * n + 16; }
// The same into out's SudokuPayloadBound(in.size()) bytes (they need no
// clearing first); the count written.
size_t EncodeSudokuPayload(uint8_t* out, const Table& t, SudokuRand& rng, uint64_t threshold,
                           std::span<const uint8_t> in);

// Decoded bytes the caller's buffer had no room for.
class PendingBuffer {
 public:
  bool empty() const { return off_ == data_.size(); }
  size_t size() const { return data_.size() - off_; }
  void Push(uint8_t b) { data_.push_back(b); }
  void Append(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  size_t Take(std::span<uint8_t> out);
  void Clear() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// The decoder drops padding with AVX-512 where the CPU has it (the
// nibble form of the layout's hint set); tests turn it off to check that
// the portable path reads the same.
bool SudokuDecodeUsesAVX512();
void SetSudokuDecodePortable(bool portable);

// The reader's state of the hint-group codec: a group that is not complete
// stays here between calls.
class SudokuDecoder {
 public:
  explicit SudokuDecoder(TablePtr t) : t_(std::move(t)) {}
  // Decodes raw into out (up to its size, the rest into pending); the count
  // written to out, or the map-miss error (the rest of raw is dropped).
  Result<size_t> Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending);
  const Table& table() const { return *t_; }

 private:
  TablePtr t_;
  std::array<uint8_t, 4> hint_{};
  int count_ = 0;
};

// The packed stream's writer state; bits never stay between writes.
class PackedEncoder {
 public:
  PackedEncoder(TablePtr t, int paddingMin, int paddingMax);
  PackedEncoder(TablePtr t, int paddingMin, int paddingMax, uint64_t seed);
  PackedEncoder(TablePtr t, int paddingMin, int paddingMax, std::optional<uint64_t> seed)
      : PackedEncoder(seed ? PackedEncoder(std::move(t), paddingMin, paddingMax, *seed)
                           : PackedEncoder(std::move(t), paddingMin, paddingMax)) {}
  void Encode(std::vector<uint8_t>& out, std::span<const uint8_t> in);
  // Held bits and an optional padding code; nothing when there is none.
  void Flush(std::vector<uint8_t>& out);
  uint64_t threshold() const { return threshold_; }

 private:
  void Emit(std::vector<uint8_t>& out, uint8_t g);
  void Pad(std::vector<uint8_t>& out);
  void Push(std::vector<uint8_t>& out, uint8_t b);
  TablePtr t_;
  SudokuRand rng_;
  uint64_t threshold_;
  std::vector<uint8_t> pool_;  // the padding pool without the marker
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
};

class PackedDecoder {
 public:
  explicit PackedDecoder(TablePtr t);
  size_t Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending);
  // End of stream drops the held bits.
  void Reset() {
    bits_ = 0;
    count_ = 0;
  }

 private:
  static constexpr uint8_t kMarker = 0x40, kSkip = 0x80;
  TablePtr t_;
  std::array<uint8_t, 256> values_;  // group value, kMarker or kSkip per byte
  uint64_t bits_ = 0;
  int count_ = 0;
};

// The common read side: bytes handed over in front of the connection's
// data (what a probe already read), raw recording for a fallback, and the
// undelivered decoded bytes.
class CodecConnBase : public net::WrapperConn {
 public:
  CodecConnBase(net::ConnPtr c, std::vector<uint8_t> preread, bool record);
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override {
    if (!conn_->CanCloseWrite()) return {};
    return conn_->CloseWrite();
  }
  void StopRecording();
  // The recorded raw bytes followed by the handed-over bytes not read yet.
  std::vector<uint8_t> GetBufferedAndRecorded();

 protected:
  // One raw read of at most limit bytes into raw_.
  asio::awaitable<net::IoResult> ReadRaw(size_t limit);
  // A read: pending bytes first, else raw reads of at most perByte bytes
  // per wanted byte (plus 64) through decode until a byte comes or an error.
  using DecodeFn = std::function<Result<size_t>(std::span<const uint8_t> raw, std::span<uint8_t> out)>;
  asio::awaitable<net::IoResult> ReadDecoded(std::span<uint8_t> b, size_t perByte, DecodeFn decode,
                                             std::function<void()> atEOF);
  std::vector<uint8_t> raw_;
  PendingBuffer pending_;
  runtime::AsyncMutex writeMu_;

 private:
  std::mutex recordLock_;
  std::atomic<bool> recording_{false};
  std::vector<uint8_t> recorder_;
  std::vector<uint8_t> preread_;
  size_t prereadOff_ = 0;
};

inline constexpr size_t kRawBufferSize = 32768;

// The hint-group codec over a stream: writes encode with the table, reads
// decode with it.
class Conn final : public CodecConnBase {
 public:
  // seed: the generator's seed (tests); none draws one from the system.
  Conn(net::ConnPtr c, TablePtr t, int paddingMin, int paddingMax, bool record, std::vector<uint8_t> preread = {},
       std::optional<uint64_t> seed = std::nullopt);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Reads and writes go through the codec.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // The last read failed on an unknown hint group.
  bool MapMissed() const { return mapMissed_; }

 private:
  TablePtr t_;
  SudokuDecoder dec_;
  SudokuRand rng_;
  uint64_t threshold_;
  buf::Buffer writeBuf_;  // room for a write's encoding, kept between writes
  bool mapMissed_ = false;
};

// The packed downlink over a stream.
class PackedConn final : public CodecConnBase {
 public:
  PackedConn(net::ConnPtr c, TablePtr t, int paddingMin, int paddingMax, std::vector<uint8_t> preread = {},
             std::optional<uint64_t> seed = std::nullopt);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // Held bits (none after a whole write) and an optional padding code; the
  // server calls it before it closes or half-closes.
  asio::awaitable<std::error_code> Flush();

 private:
  PackedEncoder enc_;
  PackedDecoder dec_;
  std::vector<uint8_t> writeBuf_;
};

}  // namespace veltrane::sudoku::obfs
