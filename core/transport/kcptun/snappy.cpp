#include "core/transport/kcptun/snappy.h"

#include <snappy.h>

#include <array>
#include <cstring>

namespace veltrane::transport::kcptun {

namespace {

constexpr uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
constexpr uint8_t kCompressed = 0x00, kUncompressed = 0x01, kPadding = 0xfe, kIdentifier = 0xff;

const std::array<uint32_t, 256>& Table() {
  static const auto t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> b) {
  const auto& t = Table();
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) c = t[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t MaskedCrc(std::span<const uint8_t> b) {
  uint32_t c = Crc32c(b);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void AppendFramed(std::vector<uint8_t>& out, std::span<const uint8_t> b, bool first) {
  if (first) out.insert(out.end(), std::begin(kStreamId), std::end(kStreamId));
  while (!b.empty()) {
    auto piece = b.first(std::min(b.size(), kMaxChunkInput));
    b = b.subspan(piece.size());
    const size_t at = out.size();
    out.resize(at + 8 + snappy::MaxCompressedLength(piece.size()));
    size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(piece.data()), piece.size(),
                        reinterpret_cast<char*>(out.data() + at + 8), &n);
    uint8_t type = kCompressed;
    // Stored as is when compression saves less than an eighth.
    if (n >= piece.size() - piece.size() / 8) {
      type = kUncompressed;
      n = piece.size();
      std::memcpy(out.data() + at + 8, piece.data(), n);
    }
    const size_t len = n + 4;
    out[at] = type;
    out[at + 1] = uint8_t(len);
    out[at + 2] = uint8_t(len >> 8);
    out[at + 3] = uint8_t(len >> 16);
    PutLe32(out.data() + at + 4, MaskedCrc(piece));
    out.resize(at + 8 + n);
  }
}

Error FrameReader::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  raw_.insert(raw_.end(), in.begin(), in.end());
  size_t at = 0;
  Error err;
  while (raw_.size() - at >= 4) {
    const uint8_t type = raw_[at];
    const size_t len = size_t(raw_[at + 1]) | size_t(raw_[at + 2]) << 8 | size_t(raw_[at + 3]) << 16;
    if (raw_.size() - at - 4 < len) break;
    std::span<const uint8_t> body(raw_.data() + at + 4, len);
    at += 4 + len;
    if (type == kIdentifier) {
      if (len != 6 || std::memcmp(body.data(), kStreamId + 4, 6) != 0) {
        err = Error::New("snappy: bad stream identifier");
        break;
      }
      seen_id_ = true;
      continue;
    }
    if (!seen_id_) {
      err = Error::New("snappy: data before the stream identifier");
      break;
    }
    if (type == kCompressed || type == kUncompressed) {
      if (len < 4) {
        err = Error::New("snappy: short chunk");
        break;
      }
      const uint32_t want = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
      auto data = body.subspan(4);
      std::span<const uint8_t> plain;
      if (type == kCompressed) {
        size_t n = 0;
        if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data.data()), data.size(), &n) ||
            n > kMaxChunkInput) {
          err = Error::New("snappy: bad compressed chunk");
          break;
        }
        scratch_.resize(n);
        if (n > 0 && !snappy::RawUncompress(reinterpret_cast<const char*>(data.data()), data.size(),
                                            reinterpret_cast<char*>(scratch_.data()))) {
          err = Error::New("snappy: bad compressed chunk");
          break;
        }
        plain = scratch_;
      } else {
        if (data.size() > kMaxChunkInput) {
          err = Error::New("snappy: chunk too large");
          break;
        }
        plain = data;
      }
      if (MaskedCrc(plain) != want) {
        err = Error::New("snappy: checksum mismatch");
        break;
      }
      out.insert(out.end(), plain.begin(), plain.end());
      continue;
    }
    if (type == kPadding || type >= 0x80) continue;  // skippable
    err = Error::Format("snappy: unskippable chunk type {}", type);
    break;
  }
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(at));
  return err;
}

asio::awaitable<net::IoResult> CompStream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  while (plain_at_ == plain_.size()) {
    plain_.clear();
    plain_at_ = 0;
    in_.resize(64 << 10);
    auto r = co_await conn_->Read(in_);
    if (r.ec) co_return net::IoResult{0, r.ec};
    if (Error e = reader_.Feed(std::span<const uint8_t>(in_).first(r.n), plain_))
      co_return net::IoResult{0, std::make_error_code(std::errc::bad_message)};
  }
  size_t n = std::min(b.size(), plain_.size() - plain_at_);
  std::memcpy(b.data(), plain_.data() + plain_at_, n);
  plain_at_ += n;
  co_return net::IoResult{n, {}};
}

asio::awaitable<net::IoResult> CompStream::Write(std::span<const uint8_t> b) {
  out_.clear();
  AppendFramed(out_, b, !wrote_);
  wrote_ = true;
  auto r = co_await conn_->Write(out_);
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

}  // namespace veltrane::transport::kcptun
