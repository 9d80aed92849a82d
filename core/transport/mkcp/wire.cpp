#include "core/transport/mkcp/wire.h"

#include "core/common/crypto/aead.h"
#include "core/common/crypto/hash.h"
#include "core/common/utils/random.h"

#include <cctype>
#include <random>

namespace veltrane::transport::mkcp {

uint32_t Config::SendingInFlightSize() const {
  return std::max<uint32_t>(8, uint32_t(uint64_t(Uplink()) * 1048576 / Mtu() / TicksPerSecond()));
}

uint32_t Config::ReceivingWindow() const {
  return std::max<uint32_t>(8, uint32_t(uint64_t(Downlink()) * 1048576 / Mtu() / TicksPerSecond()));
}

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The disguises only need values that differ between connections.
uint16_t Random16() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return uint16_t(gen());
}

uint32_t Fnv1a(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

class NoopHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 0; }
  void Serialize(uint8_t*) override {}
};

class SrtpHeader final : public PacketHeader {
 public:
  explicit SrtpHeader(uint32_t initial) : number_(uint16_t(initial)) {}
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    number_++;
    Put16(out, 0xB5E8);
    Put16(out + 2, number_);
  }

 private:
  uint16_t number_;
};

class UtpHeader final : public PacketHeader {
 public:
  explicit UtpHeader(uint32_t initial) : connectionID_(uint16_t(initial)) {}
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    Put16(out, connectionID_);
    out[2] = 1;
    out[3] = 0;
  }

 private:
  uint16_t connectionID_;
};

class WechatVideoHeader final : public PacketHeader {
 public:
  explicit WechatVideoHeader(uint32_t initial) : sn_(uint32_t(initial)) {}
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    sn_++;
    out[0] = 0xA1;
    out[1] = 0x08;
    Put32(out + 2, sn_);
    static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    std::copy(std::begin(kTail), std::end(kTail), out + 6);
  }

 private:
  uint32_t sn_;
};

class DtlsHeader final : public PacketHeader {
 public:
  explicit DtlsHeader(uint32_t initial) : epoch_(uint16_t(initial)) {}
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    out[0] = 0x17;
    out[1] = 0xFE;
    out[2] = 0xFD;
    Put16(out + 3, epoch_);
    out[5] = 0;
    out[6] = 0;
    Put32(out + 7, sequence_);
    Put16(out + 11, length_);
    sequence_++;
    length_ += 17;
    if (length_ > 100) length_ -= 50;
  }

 private:
  uint16_t epoch_;
  uint16_t length_ = 17;
  uint32_t sequence_ = 0;
};

class WireguardHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    out[0] = 0x04;
    out[1] = out[2] = out[3] = 0;
  }
};

class SimpleAuthenticator final : public Authenticator {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 6; }
  void Seal(std::span<const uint8_t>, std::span<const uint8_t> pt, std::vector<uint8_t>& out) override {
    const size_t at = out.size();
    out.resize(at + 6 + pt.size());
    uint8_t* b = out.data() + at;
    Put16(b + 4, uint16_t(pt.size()));
    std::copy(pt.begin(), pt.end(), b + 6);
    Put32(b, Fnv1a({b + 4, pt.size() + 2}));
    for (size_t i = 4; i < pt.size() + 6; i++) b[i] ^= b[i - 4];
  }
  std::optional<std::span<uint8_t>> Open(std::span<const uint8_t>, std::span<uint8_t> c) override {
    if (c.size() < 6) return std::nullopt;
    for (size_t i = c.size() - 1; i >= 4; i--) c[i] ^= c[i - 4];
    if (Fnv1a(c.subspan(4)) != Get32(c.data())) return std::nullopt;
    if (Get16(c.data() + 4) != c.size() - 6) return std::nullopt;
    return c.subspan(6);
  }
};

class AESGCMAuthenticator final : public Authenticator {
 public:
  explicit AESGCMAuthenticator(std::span<const uint8_t> key) : aead_(crypto::AeadKind::kAES128GCM, key) {}
  size_t NonceSize() const override { return crypto::kAeadNonceSize; }
  size_t Overhead() const override { return crypto::kAeadTagSize; }
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> pt, std::vector<uint8_t>& out) override {
    const size_t at = out.size();
    out.resize(at + pt.size() + crypto::kAeadTagSize);
    aead_.Seal(nonce.first<crypto::kAeadNonceSize>(), {}, pt, out.data() + at);
  }
  std::optional<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> c) override {
    if (c.size() < crypto::kAeadTagSize) return std::nullopt;
    if (!aead_.Open(nonce.first<crypto::kAeadNonceSize>(), {}, c, c.data())) return std::nullopt;
    return c.first(c.size() - crypto::kAeadTagSize);
  }

 private:
  crypto::Aead aead_;
};

}  // namespace

uint8_t CommandOf(const Segment& s) {
  if (std::holds_alternative<DataSegment>(s)) return kCmdData;
  if (std::holds_alternative<AckSegment>(s)) return kCmdAck;
  return std::get<CmdOnlySegment>(s).cmd;
}

uint16_t ConversationOf(const Segment& s) {
  return std::visit([](const auto& x) { return x.conv; }, s);
}

size_t ByteSize(const Segment& s) {
  if (auto* d = std::get_if<DataSegment>(&s)) return 18 + d->payload.size();
  if (auto* a = std::get_if<AckSegment>(&s)) return 17 + 4 * a->numbers.size();
  return 16;
}

void Serialize(const DataSegment& d, uint8_t* out) {
  Put16(out, d.conv);
  out[2] = kCmdData;
  out[3] = d.option;
  Put32(out + 4, d.timestamp);
  Put32(out + 8, d.number);
  Put32(out + 12, d.sendingNext);
  Put16(out + 16, uint16_t(d.payload.size()));
  std::copy(d.payload.begin(), d.payload.end(), out + 18);
}

void Serialize(const Segment& s, uint8_t* out) {
  if (auto* d = std::get_if<DataSegment>(&s)) {
    Serialize(*d, out);
  } else if (auto* a = std::get_if<AckSegment>(&s)) {
    Put16(out, a->conv);
    out[2] = kCmdAck;
    out[3] = a->option;
    Put32(out + 4, a->receivingWindow);
    Put32(out + 8, a->receivingNext);
    Put32(out + 12, a->timestamp);
    out[16] = uint8_t(a->numbers.size());
    for (size_t i = 0; i < a->numbers.size(); i++) Put32(out + 17 + 4 * i, a->numbers[i]);
  } else {
    const auto& c = std::get<CmdOnlySegment>(s);
    Put16(out, c.conv);
    out[2] = c.cmd;
    out[3] = c.option;
    Put32(out + 4, c.sendingNext);
    Put32(out + 8, c.receivingNext);
    Put32(out + 12, c.peerRTO);
  }
}

std::optional<Segment> ReadSegment(std::span<const uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  const uint8_t* p = in.data();
  const uint16_t conv = Get16(p);
  const uint8_t cmd = p[2], option = p[3];
  if (cmd == kCmdData) {
    if (in.size() < 18) return std::nullopt;
    const size_t n = Get16(p + 16);
    if (in.size() < 18 + n) return std::nullopt;
    DataSegment d;
    d.conv = conv;
    d.option = option;
    d.timestamp = Get32(p + 4);
    d.number = Get32(p + 8);
    d.sendingNext = Get32(p + 12);
    d.payload.assign(p + 18, p + 18 + n);
    in = in.subspan(18 + n);
    return Segment(std::move(d));
  }
  if (cmd == kCmdAck) {
    if (in.size() < 17) return std::nullopt;
    const size_t k = p[16];
    if (in.size() < 17 + 4 * k) return std::nullopt;
    AckSegment a;
    a.conv = conv;
    a.option = option;
    a.receivingWindow = Get32(p + 4);
    a.receivingNext = Get32(p + 8);
    a.timestamp = Get32(p + 12);
    a.numbers.resize(k);
    for (size_t i = 0; i < k; i++) a.numbers[i] = Get32(p + 17 + 4 * i);
    in = in.subspan(17 + 4 * k);
    return Segment(std::move(a));
  }
  if (in.size() < 16) return std::nullopt;
  CmdOnlySegment c;
  c.conv = conv;
  c.cmd = cmd;
  c.option = option;
  c.sendingNext = Get32(p + 4);
  c.receivingNext = Get32(p + 8);
  c.peerRTO = Get32(p + 12);
  in = in.subspan(16);
  return Segment(c);
}

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name) { return NewPacketHeader(name, Random16()); }

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name, uint32_t initial) {
  std::string n(name);
  for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (n == "srtp") return std::make_unique<SrtpHeader>(initial);
  if (n == "utp") return std::make_unique<UtpHeader>(initial);
  if (n == "wechat-video" || n == "wechat") return std::make_unique<WechatVideoHeader>(initial);
  if (n == "dtls") return std::make_unique<DtlsHeader>(initial);
  if (n == "wireguard") return std::make_unique<WireguardHeader>();
  return std::make_unique<NoopHeader>();
}

std::shared_ptr<Authenticator> NewSimpleAuthenticator() { return std::make_shared<SimpleAuthenticator>(); }

std::shared_ptr<Authenticator> NewAESGCMAuthenticator(std::string_view seed) {
  auto digest = crypto::Digest(crypto::Hash::kSHA256, {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
  return std::make_shared<AESGCMAuthenticator>(std::span<const uint8_t>(digest).first(16));
}

Result<std::shared_ptr<Authenticator>> Security(const Config& c) {
  if (c.Seed.empty()) return NewSimpleAuthenticator();
  return NewAESGCMAuthenticator(c.Seed);
}

std::vector<Segment> PacketReader::Read(std::span<uint8_t> packet) const {
  std::vector<Segment> out;
  if (headerSize_ >= packet.size()) return out;
  packet = packet.subspan(headerSize_);
  const size_t ns = auth_->NonceSize();
  if (ns + auth_->Overhead() >= packet.size()) return out;
  auto opened = auth_->Open(packet.first(ns), packet.subspan(ns));
  if (!opened) return out;
  std::span<const uint8_t> rest = *opened;
  while (!rest.empty()) {
    auto s = ReadSegment(rest);
    if (!s) break;
    out.push_back(std::move(*s));
  }
  return out;
}

void PacketWriter::Build(const Segment& s, std::vector<uint8_t>& out) {
  scratch_.resize(ByteSize(s));
  Serialize(s, scratch_.data());
  seal(out);
}

void PacketWriter::Build(const DataSegment& d, std::vector<uint8_t>& out) {
  scratch_.resize(18 + d.payload.size());
  Serialize(d, scratch_.data());
  seal(out);
}

void PacketWriter::seal(std::vector<uint8_t>& out) {
  out.clear();
  out.resize(header_->Size());
  if (!out.empty()) header_->Serialize(out.data());
  uint8_t nonce[crypto::kAeadNonceSize];
  const size_t ns = auth_->NonceSize();
  if (ns) {
    utils::RandomBytes({nonce, ns});
    out.insert(out.end(), nonce, nonce + ns);
  }
  auth_->Seal({nonce, ns}, scratch_, out);
}

}  // namespace veltrane::transport::mkcp
