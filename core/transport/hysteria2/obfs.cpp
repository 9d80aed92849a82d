#include "core/transport/hysteria2/obfs.h"

#include "core/common/net/packet/wrapper.h"
#include "core/common/utils/random.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace veltrane::transport::hysteria2 {

namespace {

// Random bytes for salts and padding, drawn from the process's source a
// block at a time: one call per datagram costs more than the datagram's
// whole obfuscation. One per socket, used by its one writer.
class RandomPool {
 public:
  void Fill(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (off_ == buf_.size()) {
        utils::RandomBytes(buf_);
        off_ = 0;
      }
      const size_t n = std::min(out.size(), buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      out = out.subspan(n);
    }
  }

 private:
  std::array<uint8_t, 16384> buf_{};
  size_t off_ = buf_.size();
};

// Reads and writes each go through one buffer of their own: a QUIC
// connection has one reader and one writer, so nothing is allocated per
// datagram.
class SalamanderPacketConn final : public net::packet::WrapperPacketConn {
 public:
  static constexpr size_t kMax = 65535;
  SalamanderPacketConn(net::PacketConnPtr pc, std::string password)
      : WrapperPacketConn(std::move(pc)), s_(std::move(password)), rb_(kMax), wb_(kMax) {}

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await conn_->ReadFrom(rb_);
      if (r.ec) co_return r;
      // In place: each byte moves down by the salt's length.
      const size_t n = s_.Deobfuscate(std::span(rb_).first(r.n), rb_);
      if (n == 0) continue;
      const size_t m = std::min(n, b.size());  // cut to b, as a plain socket would
      std::copy_n(rb_.begin(), m, b.begin());
      co_return net::PacketResult{m, std::move(r.from), {}};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (b.size() + Salamander::kSaltLen > wb_.size()) co_return make_error_code(std::errc::message_size);
    std::array<uint8_t, Salamander::kSaltLen> salt;
    random_.Fill(salt);
    const size_t n = s_.ObfuscateWithSalt(b, wb_, salt);
    co_return co_await conn_->WriteTo(std::span(wb_).first(n), to);
  }

 private:
  Salamander s_;
  std::vector<uint8_t> rb_, wb_;
  RandomPool random_;
};

size_t RandomIn(RandomPool& pool, size_t lo, size_t hi) {
  if (hi <= lo) return lo;
  uint8_t r[4];
  pool.Fill(r);
  const uint32_t v = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
  return lo + v % (hi - lo + 1);
}

class GeckoPacketConn final : public net::packet::WrapperPacketConn {
 public:
  static constexpr size_t kMax = 65535;
  GeckoPacketConn(net::PacketConnPtr pc, const GeckoOptions& o)
      : WrapperPacketConn(std::move(pc)), g_(o), rb_(kMax), wb_(kGeckoLimit), pad_(kGeckoLimit) {
    uint8_t r[2];
    utils::RandomBytes(r);
    packetID_ = static_cast<uint16_t>(r[0] << 8 | r[1]);
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await conn_->ReadFrom(rb_);
      if (r.ec) co_return r;
      auto f = g_.Open(std::span(rb_).first(r.n));
      if (!f) continue;
      if (f->count == 1) {
        const size_t m = std::min(f->data.size(), b.size());
        std::copy_n(f->data.begin(), m, b.begin());
        co_return net::PacketResult{m, std::move(r.from), {}};
      }
      std::optional<std::vector<uint8_t>> whole;
      {
        std::lock_guard lk(defragMu_);
        whole = defrag_.Feed(r.from, *f);
      }
      if (!whole) continue;
      const size_t m = std::min(whole->size(), b.size());
      std::copy_n(whole->begin(), m, b.begin());
      co_return net::PacketResult{m, std::move(r.from), {}};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    const size_t room = g_.Room();
    const size_t count = b.size() <= room ? 1 : (b.size() + room - 1) / room;
    if (count > 255) co_return make_error_code(std::errc::message_size);
    const uint16_t id = packetID_++;
    for (size_t i = 0; i < count; i++) {
      auto data = b.subspan(i * room, std::min(room, b.size() - i * room));
      const size_t size = RandomIn(random_, std::max(g_.Min(), Gecko::kHeaderLen + data.size()), g_.Max());
      auto padding = std::span(pad_).first(size - Gecko::kHeaderLen - data.size());
      random_.Fill(padding);
      std::array<uint8_t, Salamander::kSaltLen> salt;
      random_.Fill(salt);
      const size_t n = g_.SealWith(wb_, salt, id, uint8_t(i), uint8_t(count), data, padding);
      if (auto ec = co_await conn_->WriteTo(std::span(wb_).first(n), to)) co_return ec;
    }
    co_return std::error_code{};
  }

 private:
  Gecko g_;
  std::vector<uint8_t> rb_, wb_, pad_;
  RandomPool random_;
  uint16_t packetID_;
  std::mutex defragMu_;
  GeckoDefragger defrag_;
};

}  // namespace

net::PacketConnPtr NewSalamanderPacketConn(net::PacketConnPtr pc, std::string password) {
  return std::make_shared<SalamanderPacketConn>(std::move(pc), std::move(password));
}

Result<GeckoOptions> CheckGecko(GeckoOptions o) {
  if (o.minPacketSize == 0) o.minPacketSize = kGeckoDefaultMin;
  if (o.maxPacketSize == 0) o.maxPacketSize = kGeckoDefaultMax;
  if (o.minPacketSize < 0 || o.maxPacketSize < o.minPacketSize || o.maxPacketSize > kGeckoLimit ||
      o.maxPacketSize <= int(Gecko::kHeaderLen))
    return Error::New("gecko: invalid packet size range");
  return o;
}

Gecko::Gecko(const GeckoOptions& o)
    : s_(o.password), min_(size_t(std::max(o.minPacketSize, 0))), max_(size_t(std::max(o.maxPacketSize, 0))) {}

size_t Gecko::SealWith(std::span<uint8_t> out, std::span<const uint8_t, Salamander::kSaltLen> salt, uint16_t packetID,
                       uint8_t index, uint8_t count, std::span<const uint8_t> data,
                       std::span<const uint8_t> padding) const {
  const size_t n = kHeaderLen + data.size() + padding.size();
  if (out.size() < n || data.size() > 0xFFFF) return 0;
  uint8_t* p = out.data() + Salamander::kSaltLen;
  p[0] = uint8_t(packetID >> 8);
  p[1] = uint8_t(packetID);
  p[2] = index;
  p[3] = count;
  p[4] = uint8_t(data.size() >> 8);
  p[5] = uint8_t(data.size());
  if (!data.empty()) std::memcpy(p + 6, data.data(), data.size());
  if (!padding.empty()) std::memcpy(p + 6 + data.size(), padding.data(), padding.size());
  std::memcpy(out.data(), salt.data(), salt.size());
  s_.Apply(salt, out.subspan(Salamander::kSaltLen, n - Salamander::kSaltLen));
  return n;
}

std::optional<Gecko::Fragment> Gecko::Open(std::span<uint8_t> d) const {
  if (d.size() < kHeaderLen) return std::nullopt;
  auto body = d.subspan(Salamander::kSaltLen);
  s_.Apply(std::span<const uint8_t, Salamander::kSaltLen>(d.data(), Salamander::kSaltLen), body);
  Fragment f;
  f.packetID = uint16_t(body[0] << 8 | body[1]);
  f.index = body[2];
  f.count = body[3];
  const size_t len = size_t(body[4]) << 8 | body[5];
  if (f.count == 0 || f.index >= f.count || len > body.size() - 6) return std::nullopt;
  f.data = body.subspan(6, len);
  return f;
}

std::optional<std::vector<uint8_t>> GeckoDefragger::Feed(const net::Address& from, const Gecko::Fragment& f) {
  const std::string key = from.String();
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const Slot& s) { return s.packetID == f.packetID && s.from == key; });
  if (it != slots_.end() && it->count != f.count) {
    slots_.erase(it);
    return std::nullopt;
  }
  if (it == slots_.end()) {
    if (slots_.size() >= kSlots) slots_.pop_front();
    Slot s;
    s.from = key;
    s.packetID = f.packetID;
    s.count = f.count;
    s.parts.resize(f.count);
    s.have.resize(f.count);
    slots_.push_back(std::move(s));
    it = std::prev(slots_.end());
  }
  if (it->have[f.index]) return std::nullopt;  // a duplicate counts once
  it->bytes += f.data.size();
  if (it->bytes > 65535) {
    slots_.erase(it);
    return std::nullopt;
  }
  it->have[f.index] = true;
  it->parts[f.index].assign(f.data.begin(), f.data.end());
  if (++it->got < it->count) return std::nullopt;
  std::vector<uint8_t> whole;
  whole.reserve(it->bytes);
  for (const auto& p : it->parts) whole.insert(whole.end(), p.begin(), p.end());
  slots_.erase(it);
  return whole;
}

Result<net::PacketConnPtr> NewGeckoPacketConn(net::PacketConnPtr pc, GeckoOptions o) {
  auto checked = CheckGecko(std::move(o));
  if (!checked) return checked.error();
  return net::PacketConnPtr(std::make_shared<GeckoPacketConn>(std::move(pc), *checked));
}

}  // namespace veltrane::transport::hysteria2
