// The client and server streams of one request.
#include "core/common/crypto/cipher.h"
#include "core/common/net/sync.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstring>
#include <optional>

namespace veltrane::transport::vmess::protocol {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vmess"; }
  std::string message(int e) const override {
    switch (Errc(e)) {
      case Errc::bad_response: return "vmess: invalid response header";
      case Errc::bad_chunk: return "vmess: invalid chunk";
      case Errc::bad_packet: return "vmess: invalid packet";
      case Errc::bad_address: return "vmess: invalid destination address";
      case Errc::mismatched_address: return "udp packet dropped due to mismatched remote address";
      case Errc::packet_too_large: return "vmess: packet too large";
    }
    return "vmess: unknown error";
  }
};

// Without a clock of the caller's: the system's.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {int(e), ErrorCategory()}; }

// Chunks both ways over c. The client holds its sealed request until the
// first write (or Handshake) and opens the response before the first
// payload; the server sends its response header with its first bytes.
class ClientConn final : public net::WrapperConn {
 public:
  ClientConn(net::ConnPtr c, BodyParams w, BodyParams r, bool packet)
      : net::WrapperConn(std::move(c)), sealer_(w), opener_(r), packet_(packet), rbuf_(2 * kMaxChunkSize) {}

  // The client's side.
  ClientRequest req;
  bool client = false;
  bool respDone = false;
  BodyKeys respKeys;
  // What goes out before the first chunk (the request or the response).
  std::vector<uint8_t> pending;
  bool sent = false;

  void SetRest(std::span<const uint8_t> rest) {
    if (!rest.empty()) std::memcpy(rbuf_.data(), rest.data(), rest.size());
    end_ = rest.size();
  }

  // Fills b from every whole chunk already read, with no I/O after the
  // first: a relay then writes what one socket read brought (a stream's
  // chunks carry about 8 KiB each), not one chunk a write.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return net::IoResult{};
    if (remain_ == 0) {
      if (auto ec = co_await next()) co_return net::IoResult{0, ec};
    }
    size_t n = 0;
    for (;;) {
      const size_t k = std::min(remain_, b.size() - n);
      std::memcpy(b.data() + n, rbuf_.data() + cur_, k);
      n += k;
      cur_ += k;
      remain_ -= k;
      // A packet connection's reads keep their datagrams' bounds.
      if (packet_ || n == b.size() || remain_ || eof_ || failed_) break;
      // An end or a fault found here comes with the next read.
      if (auto got = openBuffered(); !got || *got) break;
    }
    co_return net::IoResult{n, {}};
  }

  // One whole chunk into b (cut to b's size).
  asio::awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) {
    if (remain_ == 0) {
      if (auto ec = co_await next()) co_return Error(ec);
    }
    const size_t n = std::min(remain_, b.size());
    if (n) std::memcpy(b.data(), rbuf_.data() + cur_, n);
    cur_ += remain_;
    remain_ = 0;
    co_return n;
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (b.empty() && sent) co_return net::IoResult{};
    std::vector<uint8_t> out;
    takePending(out);
    if (sealer_.Raw()) {
      out.insert(out.end(), b.begin(), b.end());
    } else if (packet_) {
      if (b.size() > 65535 - 16 - 64) co_return net::IoResult{0, make_error_code(Errc::packet_too_large)};
      if (!b.empty()) sealer_.Seal(b, out);
    } else {
      for (size_t at = 0; at < b.size(); at += kMaxChunkPayload)
        sealer_.Seal(b.subspan(at, std::min(kMaxChunkPayload, b.size() - at)), out);
    }
    auto r = co_await conn_->Write(out);
    if (r.ec) co_return net::IoResult{0, r.ec};
    co_return net::IoResult{b.size(), {}};
  }

  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    co_return (co_await Write(b.Bytes())).ec;
  }

  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    auto r = co_await Read(b.FreeBytes());
    if (r.n) b.Extend(r.n);
    co_return r.ec;
  }

  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override {
    // The end chunk goes out in the background of the half-close: the
    // writer is done, so nothing else writes.
    std::vector<uint8_t> out;
    takePending(out);
    if (!sealer_.Raw()) sealer_.Seal({}, out);
    auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
    asio::co_spawn(
        conn_->GetExecutor(),
        [self, out = std::move(out)]() -> asio::awaitable<void> {
          if (auto awaited = co_await self->conn_->Write(out); !awaited.ec) self->conn_->CloseWrite();
        },
        asio::detached);
    return {};
  }

  std::optional<bool> NeedHandshake() const override {
    if (!client) return std::nullopt;
    return !sent;
  }

  asio::awaitable<std::error_code> SendNow() {
    std::vector<uint8_t> out;
    takePending(out);
    if (out.empty()) co_return std::error_code{};
    co_return (co_await conn_->Write(out)).ec;
  }

 private:
  void takePending(std::vector<uint8_t>& out) {
    if (sent) return;
    sent = true;
    if (client) {
      // The request is sealed when it leaves, so its time is the send time.
      auto plain = EncodeRequest(req.header);
      if (!plain) return;
      const int64_t t = req.now ? req.now() : UnixNow();
      if (req.aead) {
        SealRandoms r;
        crypto::RandomBytes(r.authRandom);
        crypto::RandomBytes(r.nonce);
        out = SealAEAD(CmdKey(req.id), *plain, t, r);
      } else {
        auto alters = NewAlterIDs(req.id, req.alterIds);
        uint8_t pick[3];
        crypto::RandomBytes(pick);
        const auto& aid = alters[(size_t(pick[0]) << 8 | pick[1]) % alters.size()];
        out = SealLegacy(req.id, aid, *plain, t + int64_t(pick[2] % 61) - 30);
      }
    } else {
      out = std::move(pending);
    }
  }

  // The next chunk out of the bytes already read: its payload into
  // rbuf_[cur_, cur_ + remain_) and no error, an error (the end
  // included), or nothing when more bytes must be read first.
  std::optional<std::error_code> openBuffered() {
    for (;;) {
      std::span<uint8_t> have(rbuf_.data() + start_, end_ - start_);
      if (client && !respDone) {
        auto n = OpenResponse(have, respKeys, req.header.responseAuth, req.aead);
        if (!n) {
          conn_->Close();
          failed_ = make_error_code(Errc::bad_response);
          return failed_;
        }
        if (!*n) return std::nullopt;
        start_ += *n;
        respDone = true;
        continue;
      }
      if (have.empty()) return std::nullopt;
      auto c = opener_.Open(have);
      if (!c) {
        conn_->Close();
        failed_ = make_error_code(Errc::bad_chunk);
        return failed_;
      }
      if (!c->size) return std::nullopt;
      cur_ = start_ + c->offset;
      remain_ = c->length;
      start_ += c->size;
      if (c->eof) {
        eof_ = true;
        return make_error_code(NetErrc::eof);
      }
      return std::error_code{};
    }
  }

  // The next chunk's payload into rbuf_[cur_, cur_ + remain_).
  asio::awaitable<std::error_code> next() {
    if (failed_) co_return failed_;
    if (eof_) co_return make_error_code(NetErrc::eof);
    for (;;) {
      if (auto got = openBuffered()) co_return *got;
      if (start_ == end_) {
        start_ = end_ = 0;
      } else if (rbuf_.size() - end_ < kMaxChunkSize) {
        // The opener keeps what it read of a length, so the bytes move
        // but are not read again.
        std::memmove(rbuf_.data(), rbuf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_).subspan(end_));
      end_ += r.n;
      if (r.ec) {
        if (r.ec == NetErrc::eof && start_ != end_) co_return make_error_code(NetErrc::unexpected_eof);
        co_return r.ec;
      }
    }
  }

  ChunkSealer sealer_;
  ChunkOpener opener_;
  bool packet_;
  std::vector<uint8_t> rbuf_;
  size_t start_ = 0, end_ = 0;
  size_t cur_ = 0, remain_ = 0;
  bool eof_ = false;
  std::error_code failed_;  // a bad response or chunk: every later read fails
};

ClientRequest NewClientRequest(const utils::UUID& id, uint16_t alterIds, SecurityChoice sec, bool globalPadding,
                               bool authenticatedLength, uint8_t command, socks5::Addr addr) {
  ClientRequest r;
  r.id = id;
  r.alterIds = alterIds;
  r.aead = alterIds == 0;
  RequestHeader& h = r.header;
  crypto::RandomBytes(h.bodyIV);
  crypto::RandomBytes(h.bodyKey);
  uint8_t rnd[2];
  crypto::RandomBytes(rnd);
  h.responseAuth = rnd[0];
  h.padding.resize(rnd[1] % 16);
  crypto::RandomBytes(h.padding);
  h.security = sec.security;
  if (!sec.zero) {
    h.option = kOptionChunkStream;
    if (sec.security != Security::kLegacy) h.option |= kOptionChunkMasking;
    if (globalPadding && (h.option & kOptionChunkMasking)) h.option |= kOptionGlobalPadding;
    if (authenticatedLength &&
        (sec.security == Security::kAES128GCM || sec.security == Security::kChaCha20Poly1305))
      h.option |= kOptionAuthenticatedLength;
  }
  h.command = command;
  h.addr = std::move(addr);
  return r;
}

net::ConnPtr NewClientConn(net::ConnPtr c, ClientRequest req) {
  const bool packet = req.header.command == kCommandUDP;
  BodyParams w{req.header.security, req.header.option, packet, {req.header.bodyKey, req.header.bodyIV}};
  BodyParams r = w;
  r.keys = ResponseKeys(req.header, req.aead);
  auto conn = std::make_shared<ClientConn>(std::move(c), w, r, packet);
  conn->respKeys = r.keys;
  conn->client = true;
  conn->req = std::move(req);
  return conn;
}

asio::awaitable<std::error_code> Handshake(net::Conn& c) {
  if (auto* v = dynamic_cast<ClientConn*>(&c)) co_return co_await v->SendNow();
  co_return std::error_code{};
}

net::ConnPtr NewServerConn(net::ConnPtr c, const ParsedRequest& req, std::vector<uint8_t> rest) {
  const RequestHeader& h = req.header;
  const bool packet = h.command == kCommandUDP;
  BodyKeys resp = ResponseKeys(h, req.aead);
  BodyParams r{h.security, h.option, packet, {h.bodyKey, h.bodyIV}};
  BodyParams w{h.security, h.option, packet, resp};
  auto conn = std::make_shared<ClientConn>(std::move(c), w, r, packet);
  conn->pending = SealResponse(resp, h.responseAuth, req.aead);
  conn->SetRest(rest);
  return conn;
}

asio::awaitable<Result<size_t>> ReadChunkPacket(net::Conn& c, std::span<uint8_t> b) {
  if (auto* v = dynamic_cast<ClientConn*>(&c)) co_return co_await v->ReadPacket(b);
  auto r = co_await c.Read(b);
  if (r.ec) co_return Error(r.ec);
  co_return r.n;
}

}  // namespace veltrane::transport::vmess::protocol
