#include "core/transport/vless/vless.h"

#include "core/transport/vless/vision/vision.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::vless {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vless"; }
  std::string message(int e) const override {
    switch (Errc(e)) {
      case Errc::bad_version: return "unexpected response version";
      case Errc::name_too_long: return "vless: destination name longer than 255 bytes";
      case Errc::packet_too_large: return "vless: datagram longer than 65535 bytes";
      case Errc::bad_address: return "vless: invalid destination address";
      case Errc::bad_addons: return "vless: invalid addons";
      case Errc::bad_request: return "vless: invalid request header";
    }
    return "vless: unknown error";
  }
};

void AppendField(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> v) {
  out.push_back(tag);
  // Base-128 length, low groups first.
  size_t n = v.size();
  while (n >= 0x80) {
    out.push_back(uint8_t(n | 0x80));
    n >>= 7;
  }
  out.push_back(uint8_t(n));
  out.insert(out.end(), v.begin(), v.end());
}

// A base-128 varint at b[at]; false when it runs past the end or 10 bytes.
bool ReadVarint(std::span<const uint8_t> b, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return false;
    const uint8_t c = b[at++];
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Whether Addr is what its type says.
std::error_code CheckAddr(const DstAddr& d) {
  switch (d.AddrType) {
    case kAtypIPv4: return d.Addr.size() == 4 ? std::error_code{} : make_error_code(Errc::bad_address);
    case kAtypIPv6: return d.Addr.size() == 16 ? std::error_code{} : make_error_code(Errc::bad_address);
    case kAtypDomain:
      if (d.Addr.size() > 256) return make_error_code(Errc::name_too_long);
      if (d.Addr.empty() || size_t(d.Addr[0]) + 1 != d.Addr.size()) return make_error_code(Errc::bad_address);
      return {};
  }
  return make_error_code(Errc::bad_address);
}

// The client stream: the request goes out with the first write, the
// response header is taken before the first read returns. Each direction
// has its own flag, touched only by its own task.
class VlessConn final : public net::WrapperConn {
 public:
  VlessConn(net::ConnPtr c, const Client& client, DstAddr dst)
      : WrapperConnT(std::move(c)), id_(client.id), addons_(client.addons), dst_(std::move(dst)) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (!received_) {
      if (auto ec = co_await recvResponse()) co_return net::IoResult{0, ec};
    }
    co_return co_await conn_->Read(b);
  }

  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (!received_) {
      if (auto ec = co_await recvResponse()) co_return ec;
    }
    co_return co_await conn_->ReadBuffer(b);
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await conn_->Write(b);
    if (auto ec = co_await sendRequest(b)) co_return net::IoResult{0, ec};
    co_return net::IoResult{b.size(), {}};
  }

  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    if (sent_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return co_await sendRequest(b.Bytes());
  }

  std::optional<bool> NeedHandshake() const override { return !sent_; }
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !received_; }

 private:
  asio::awaitable<std::error_code> sendRequest(std::span<const uint8_t> payload) {
    auto req = EncodeRequest(id_, addons_ ? &*addons_ : nullptr, dst_, payload);
    if (!req) co_return req.error().Code() ? req.error().Code() : make_error_code(Errc::bad_request);
    auto r = co_await conn_->Write(*req);
    if (r.ec) co_return r.ec;
    sent_ = true;
    co_return std::error_code{};
  }

  // Resumable: a cancelled read keeps what was read of the header.
  asio::awaitable<std::error_code> recvResponse() {
    while (got_ < 2) {
      auto r = co_await conn_->Read(std::span<uint8_t>(head_).subspan(got_));
      got_ += r.n;
      if (r.ec && got_ < 2) co_return r.ec;
    }
    if (head_[0] != kVersion) co_return make_error_code(Errc::bad_version);
    if (!checked_) {
      checked_ = true;
      skip_ = head_[1];
    }
    uint8_t junk[255];
    while (skip_ > 0) {
      auto r = co_await conn_->Read(std::span<uint8_t>(junk, skip_));
      skip_ -= r.n;
      // Not reported here: the next read of the stream says how it ended.
      if (r.ec) break;
    }
    received_ = true;
    co_return std::error_code{};
  }

  utils::UUID id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  bool sent_ = false;
  bool received_ = false;
  uint8_t head_[2] = {};
  size_t got_ = 0;
  bool checked_ = false;
  size_t skip_ = 0;
};

class VlessPacketConn final : public net::PacketConn {
 public:
  VlessPacketConn(net::ConnPtr c, net::Address remote) : c_(std::move(c)), remote_(std::move(remote)) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (auto ec = co_await fill()) co_return net::PacketResult{0, {}, ec};
    buf::Buffer d = take();
    // The whole datagram has been read, so the next one starts framed.
    if (d.Len() > b.size()) co_return net::PacketResult{0, remote_, make_error_code(NetErrc::short_buffer)};
    if (d.Len()) std::memcpy(b.data(), d.Bytes().data(), d.Len());
    co_return net::PacketResult{d.Len(), remote_, {}};
  }

  asio::awaitable<net::Datagram> WaitReadFrom() override {
    if (auto ec = co_await fill()) co_return net::Datagram{{}, {}, ec};
    co_return net::Datagram{take(), remote_, {}};
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (b.size() > 65535) co_return make_error_code(Errc::packet_too_large);
    const uint8_t len[2] = {uint8_t(b.size() >> 8), uint8_t(b.size())};
    // The length travels alone, so the first one rides with the request.
    auto r = co_await c_->Write(len);
    if (r.ec) co_return r.ec;
    if (b.empty()) co_return std::error_code{};
    co_return (co_await c_->Write(b)).ec;
  }

 private:
  // Reads the next datagram into pending_. Resumable after a timeout; any
  // other failure drops what was read of it.
  asio::awaitable<std::error_code> fill() {
    while (lenGot_ < 2) {
      auto r = co_await c_->Read(std::span<uint8_t>(len_).subspan(lenGot_));
      lenGot_ += r.n;
      if (r.ec && lenGot_ < 2) {
        if (!IsTimeoutCode(r.ec)) lenGot_ = 0;
        co_return r.ec;
      }
    }
    const size_t want = size_t(len_[0]) << 8 | len_[1];
    if (!sized_) {
      pending_ = buf::Buffer::NewSize(want);
      sized_ = true;
    }
    while (pending_.Len() < want) {
      auto r = co_await c_->Read(pending_.FreeBytes().first(want - pending_.Len()));
      pending_.Extend(r.n);
      if (r.ec && pending_.Len() < want) {
        if (!IsTimeoutCode(r.ec)) {
          pending_.Release();
          lenGot_ = 0;
          sized_ = false;
        }
        co_return r.ec;
      }
    }
    co_return std::error_code{};
  }

  buf::Buffer take() {
    lenGot_ = 0;
    sized_ = false;
    return std::move(pending_);
  }

  net::ConnPtr c_;
  net::Address remote_;
  uint8_t len_[2] = {};
  size_t lenGot_ = 0;
  bool sized_ = false;
  buf::Buffer pending_;
};

class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}

  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  std::error_code Close() override { return pc_->Close(); }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { pc_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return pc_->HonoursDeadlines(); }
  net::PacketConnPtr Upstream() const override { return pc_; }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await WaitReadFrom();
    if (d.ec) co_return net::PacketResult{0, {}, d.ec};
    if (d.payload.Len() > b.size()) co_return net::PacketResult{0, d.from, make_error_code(NetErrc::short_buffer)};
    if (d.payload.Len()) std::memcpy(b.data(), d.payload.Bytes().data(), d.payload.Len());
    co_return net::PacketResult{d.payload.Len(), std::move(d.from), {}};
  }

  asio::awaitable<net::Datagram> WaitReadFrom() override {
    for (;;) {
      auto d = co_await pc_->WaitReadFrom();
      if (d.ec) co_return d;
      auto p = vmess::protocol::ParsePacketAddr(d.payload.Bytes());
      if (!p) continue;  // a malformed datagram is dropped, as UDP would
      d.payload.Advance(p->offset);
      d.from = std::move(p->addr);
      co_return d;
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    std::vector<uint8_t> out;
    out.reserve(19 + b.size());
    if (vmess::protocol::AppendPacketAddr(out, to, b)) co_return make_error_code(Errc::bad_address);
    co_return co_await pc_->WriteTo(out, to);
  }

 private:
  net::PacketConnPtr pc_;
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) noexcept { return {int(e), ErrorCategory()}; }

std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  if (!a.Flow.empty())
    AppendField(out, 0x0a, {reinterpret_cast<const uint8_t*>(a.Flow.data()), a.Flow.size()});
  if (!a.Seed.empty()) AppendField(out, 0x12, a.Seed);
  return out;
}

Result<Addons> DecodeAddons(std::span<const uint8_t> b) {
  Addons a;
  size_t at = 0;
  while (at < b.size()) {
    uint64_t key = 0;
    if (!ReadVarint(b, at, key)) return Error(make_error_code(Errc::bad_addons));
    const uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {  // varint
        uint64_t v;
        if (!ReadVarint(b, at, v)) return Error(make_error_code(Errc::bad_addons));
        break;
      }
      case 1:  // fixed 64
        if (b.size() - at < 8) return Error(make_error_code(Errc::bad_addons));
        at += 8;
        break;
      case 5:  // fixed 32
        if (b.size() - at < 4) return Error(make_error_code(Errc::bad_addons));
        at += 4;
        break;
      case 2: {
        uint64_t n = 0;
        if (!ReadVarint(b, at, n) || n > b.size() - at) return Error(make_error_code(Errc::bad_addons));
        auto v = b.subspan(at, size_t(n));
        at += size_t(n);
        if (field == 1) a.Flow.assign(reinterpret_cast<const char*>(v.data()), v.size());
        else if (field == 2) a.Seed.assign(v.begin(), v.end());
        break;
      }
      default: return Error(make_error_code(Errc::bad_addons));
    }
    if (field == 0) return Error(make_error_code(Errc::bad_addons));
  }
  return a;
}

Result<DstAddr> DestinationAddr(std::string_view host, const netip::IPAddr& ip, uint16_t port, bool udp, bool mux) {
  DstAddr d;
  d.UDP = udp;
  d.Port = port;
  d.Mux = udp && mux;
  if (!host.empty() || !ip.IsValid()) {
    if (host.size() > 255) return Error(make_error_code(Errc::name_too_long));
    d.AddrType = kAtypDomain;
    d.Addr.reserve(1 + host.size());
    d.Addr.push_back(uint8_t(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (ip.Is4()) {
    d.AddrType = kAtypIPv4;
    auto b = ip.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = kAtypIPv6;
    auto b = ip.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

Result<std::vector<uint8_t>> EncodeRequest(const utils::UUID& id, const Addons* addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload) {
  std::vector<uint8_t> enc;
  if (addons) enc = EncodeAddons(*addons);
  if (enc.size() > 255) return Error(make_error_code(Errc::bad_addons));
  const uint8_t cmd = dst.Command();
  if (cmd != kCommandMux) {
    if (auto ec = CheckAddr(dst)) return Error(ec);
  }
  std::vector<uint8_t> out;
  out.reserve(cmd == kCommandMux ? 19 + enc.size() + payload.size()
                                 : 22 + enc.size() + dst.Addr.size() + payload.size());
  out.push_back(kVersion);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  out.push_back(uint8_t(enc.size()));
  out.insert(out.end(), enc.begin(), enc.end());
  out.push_back(cmd);
  if (cmd != kCommandMux) {
    out.push_back(uint8_t(dst.Port >> 8));
    out.push_back(uint8_t(dst.Port));
    out.push_back(dst.AddrType);
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Request> ParseRequest(std::span<const uint8_t> b) {
  Request r;
  size_t at = 0;
  auto need = [&](size_t n) { return b.size() - at >= n; };
  if (!need(18)) return r;
  if (b[0] != kVersion) return Error(make_error_code(Errc::bad_request));
  std::memcpy(r.id.bytes.data(), b.data() + 1, 16);
  const size_t n = b[17];
  at = 18;
  if (!need(n + 1)) return Request{};
  auto addons = DecodeAddons(b.subspan(at, n));
  if (!addons) return addons.error();
  r.addons = std::move(*addons);
  at += n;
  r.command = b[at++];
  r.dst.Mux = r.command == kCommandMux;
  r.dst.UDP = r.command != kCommandTCP;
  if (r.command < kCommandTCP || r.command > kCommandMux) return Error(make_error_code(Errc::bad_request));
  if (r.command != kCommandMux) {
    if (!need(3)) return Request{};
    r.dst.Port = uint16_t(b[at] << 8 | b[at + 1]);
    r.dst.AddrType = b[at + 2];
    at += 3;
    size_t alen = 0;
    switch (r.dst.AddrType) {
      case kAtypIPv4: alen = 4; break;
      case kAtypIPv6: alen = 16; break;
      case kAtypDomain:
        if (!need(1)) return Request{};
        alen = 1 + size_t(b[at]);
        break;
      default: return Error(make_error_code(Errc::bad_request));
    }
    if (!need(alen)) return Request{};
    r.dst.Addr.assign(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + alen));
    at += alen;
  }
  r.size = at;
  return r;
}

net::ConnPtr NewPlainConn(net::ConnPtr c, const Client& client, DstAddr dst) {
  return std::make_shared<VlessConn>(std::move(c), client, std::move(dst));
}

Result<net::ConnPtr> NewConn(net::ConnPtr c, const Client& client, DstAddr dst) {
  net::ConnPtr conn = NewPlainConn(c, client, std::move(dst));
  if (client.addons && client.addons->Flow == kFlowVision) return vision::NewConn(std::move(conn), std::move(c), client.id);
  return conn;
}

net::PacketConnPtr NewPacketConn(net::ConnPtr stream, net::Address remote) {
  return std::make_shared<VlessPacketConn>(std::move(stream), std::move(remote));
}

net::PacketConnPtr NewPacketAddrConn(net::PacketConnPtr pc) { return std::make_shared<PacketAddrConn>(std::move(pc)); }

}  // namespace veltrane::transport::vless
