// Snell's v4 frames: a 16-byte salt per direction, then frames of a sealed
// 7-byte header (4, 0, 0, padding length, payload length) and the sealed
// payload. The first frame that carries data has padding, interleaved
// with the sealed payload at even offsets; frame sizes start at 1,460
// bytes on the wire and grow while data keeps flowing.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/crypto/cipher.h"
#include "core/transport/snell/snell.h"

#include <memory>
#include <optional>
#include <vector>

namespace veltrane::transport::snell {

inline constexpr size_t kV4HeaderSize = 7;
inline constexpr size_t kV4SealedHeaderSize = kV4HeaderSize + crypto::kTagSize;
inline constexpr uint16_t kV4FirstLimitBase = 1405;  // minus the padding: 1,460 bytes with salt and tags
inline constexpr uint16_t kV4LimitStep = 1421;
inline constexpr auto kV4IdleGap = std::chrono::seconds(30);

// The AEAD of one direction: AES-128-GCM under DeriveKey's first 16 bytes.
Result<std::unique_ptr<crypto::SessionAead>> V4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// n bytes with exactly k one bits, the bits shuffled.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t n, int64_t k, const Random& rnd);
// P bytes of padding for a sealed payload: chosen so the ones-to-zeros
// ratio of payload and padding moves to its target, else random.
std::vector<uint8_t> MakeV4Padding(std::span<const uint8_t> sealed, size_t p, const Random& rnd);
// Trades the bytes at every even offset below min(padding, sealed).
void V4Interleave(std::span<uint8_t> padding, std::span<uint8_t> sealed);

// What one read of the underlying stream asks for: a reply's frames, or a
// header and the payload behind it, arrive in one call.
inline constexpr size_t kV4ReadAhead = 8192;
// The most one write of the stream below carries when a write is cut into
// several frames.
inline constexpr size_t kV4GatherLimit = 65536;

// The reading side of one direction (after the peer's salt). Reads ahead
// into its own buffer (frames are cut from it, so a small frame costs no
// read of its own) and keeps a partly received frame across a cancelled
// read. buffered: bytes already read behind the salt.
class V4Reader {
 public:
  V4Reader(net::ConnPtr r, std::unique_ptr<crypto::SessionAead> aead, std::vector<uint8_t> buffered = {})
      : r_(std::move(r)), aead_(std::move(aead)), in_(std::move(buffered)), end_(in_.size()) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b);
  // One frame's payload into out ("zero chunk" for the end marker).
  asio::awaitable<std::error_code> ReadFrame(std::vector<uint8_t>& out);

 private:
  // At least n bytes buffered from start_.
  asio::awaitable<std::error_code> fill(size_t n);
  void take(size_t n);
  net::ConnPtr r_;
  std::unique_ptr<crypto::SessionAead> aead_;
  uint8_t nonce_[12] = {};
  std::vector<uint8_t> in_;      // received bytes: [start_, end_) not yet taken
  size_t start_ = 0, end_ = 0;
  bool headerOpen_ = false;      // in_'s first bytes were the header, opened
  size_t padding_ = 0, payload_ = 0;
  std::vector<uint8_t> plain_;   // the current frame's payload not yet handed out
  size_t plainOff_ = 0;
  bool failed_ = false;
};

class V4Writer {
 public:
  V4Writer(net::ConnPtr w, std::unique_ptr<crypto::SessionAead> aead, std::array<uint8_t, kSaltSize> salt,
           uint16_t initialPadding, const Random& rnd, SteadyClock now)
      : w_(std::move(w)), aead_(std::move(aead)), salt_(salt), initialPadding_(initialPadding), rnd_(rnd),
        now_(std::move(now)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b);
  asio::awaitable<net::IoResult> WritePacketFrame(std::span<const uint8_t> packet);
  // The limit of the frame about to be cut; advances the schedule.
  uint16_t NextPayloadLimit();
  asio::awaitable<std::error_code> WriteFrame(std::span<const uint8_t> payload, size_t padding);
  uint16_t InitialPadding() const { return initialPadding_; }
  // The frames of the next Write stay in memory and leave with the frames
  // of the write after it, in one write of the stream below.
  void HoldNextWrite() { hold_ = true; }
  bool Holding() const { return hold_ || !held_.empty(); }
  // Sends what is held, if anything.
  asio::awaitable<std::error_code> Flush();

 private:
  // Seals one frame onto held_.
  std::error_code seal(std::span<const uint8_t> payload, size_t padding);
  asio::awaitable<std::error_code> sendHeld();
  net::ConnPtr w_;
  std::unique_ptr<crypto::SessionAead> aead_;
  uint8_t nonce_[12] = {};
  std::array<uint8_t, kSaltSize> salt_;
  bool saltSent_ = false;
  uint16_t initialPadding_;
  uint16_t payloadLimit_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
  const Random& rnd_;
  SteadyClock now_;
  net::AsyncMutex mu_;
  bool hold_ = false;
  std::vector<uint8_t> held_;     // sealed frames not yet written
  std::vector<uint8_t> sending_;  // the write under way (its capacity kept)
};

class V4Conn final : public net::WrapperConn, public PacketFrameWriter {
 public:
  V4Conn(net::ConnPtr c, std::span<const uint8_t> psk, const StreamOptions& opt);
  ~V4Conn() override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  asio::awaitable<net::IoResult> WritePacketFrame(std::span<const uint8_t> packet) override;
  // V4Writer::HoldNextWrite: a read sends what is held first (the peer may
  // wait for it before it answers).
  void HoldNextWrite();
  // Copies frame payloads to dst until the stream ends (end of file: no
  // error; the end marker and other errors as they are).
  asio::awaitable<net::IoResult> WriteTo(net::Conn& dst);
  // Sends what src yields as frames until its end of file.
  asio::awaitable<net::IoResult> ReadFrom(net::Conn& src);
  const V4Writer* Writer() const { return w_.get(); }

 private:
  asio::awaitable<std::error_code> initReader();
  std::error_code initWriter();
  std::vector<uint8_t> psk_;
  const Random& rnd_;
  SteadyClock now_;
  std::unique_ptr<V4Reader> r_;
  std::unique_ptr<V4Writer> w_;
  std::vector<uint8_t> salt_;  // the peer's salt as far as it came (and what followed it)
};

}  // namespace veltrane::transport::snell
