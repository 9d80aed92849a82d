// tls1.2_ticket_auth and tls1.2_ticket_fastauth: a TLS 1.2 ClientHello that
// resumes with a ticket, a check of the server's first flight, the client's
// ChangeCipherSpec and Finished, then application-data records.
#include "core/transport/ssr/obfs/internal.h"

#include "core/common/crypto/cipher.h"

#include <openssl/crypto.h>

#include <cstring>

namespace veltrane::transport::ssr::obfs {
namespace {

constexpr size_t kMaxRecord = 65535;

void PutBE16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Append(std::vector<uint8_t>& b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
void Append(std::vector<uint8_t>& b, std::span<const uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }

void PackData(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  Append(out, {0x17, 0x03, 0x03});
  PutBE16(out, data.size());
  Append(out, data);
}

class TLS12Ticket final : public Obfs {
 public:
  explicit TLS12Ticket(BasePtr base) : base_(std::move(base)) {
    // One client id per proxy for the life of the process.
    base_->Sources->Bytes(id_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

 private:
  BasePtr base_;
  ClientID id_{};
};

class TLS12TicketConn final : public net::WrapperConn {
 public:
  TLS12TicketConn(net::ConnPtr c, BasePtr base, const ClientID& id)
      : net::WrapperConn(std::move(c)), base_(std::move(base)), id_(id) {}

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (status_ == 8) co_return co_await writeRecords(b);
    // The read side ends the handshake under the same lock, so a write
    // neither interleaves with the handshake end nor lands in a drained buffer.
    if (auto awaited = co_await lock_.Lock(); !awaited) co_return net::IoResult{0, Aborted()};
    LockGuard g(lock_);
    if (pendingErr_) co_return net::IoResult{0, std::exchange(pendingErr_, {})};
    if (status_ == 8) co_return co_await writeRecords(b);
    // Before the handshake ends a write is one record, or several when it
    // would not fit one length field.
    for (size_t at = 0; at < b.size(); at += kMaxRecord) PackData(b.subspan(at, std::min(kMaxRecord, b.size() - at)), sendBuf_);
    if (status_ == 0) {
      status_ = 1;
      auto hello = MakeClientHello(*base_, id_);
      auto r = co_await conn_->Write(hello);
      if (r.ec) co_return net::IoResult{0, r.ec};
    }
    co_return net::IoResult{b.size(), {}};
  }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> p) override {
    for (;;) {
      if (offset_ < decoded_.size()) co_return net::IoResult{TakePending(decoded_, offset_, p), {}};
      if (pendingErr_) co_return net::IoResult{0, std::exchange(pendingErr_, {})};
      ReadBlock block(kMaxResponseHead);
      auto r = co_await conn_->Read(block.Span());
      if (r.ec) co_return net::IoResult{0, r.ec};
      std::span<const uint8_t> got(block.s.data, r.n);
      if (status_ == 8) {
        if (auto ec = takeRecords(got)) co_return net::IoResult{0, ec};
        continue;
      }
      if (auto ec = CheckServerFlight(*base_, id_, got)) co_return net::IoResult{0, ec};
      if (auto ec = co_await finishHandshake()) pendingErr_ = ec;
    }
  }

  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  asio::awaitable<net::IoResult> writeRecords(std::span<const uint8_t> b) {
    PooledBuffer out;
    PackRecords(*base_->Sources, b, *out.b);
    auto r = co_await conn_->Write(*out.b);
    if (r.ec) co_return net::IoResult{0, r.ec};
    co_return net::IoResult{b.size(), {}};
  }

  asio::awaitable<std::error_code> finishHandshake() {
    if (auto awaited = co_await lock_.Lock(); !awaited) co_return Aborted();
    LockGuard g(lock_);
    if (status_ == 8) co_return std::error_code{};
    PooledBuffer out;
    *out.b = MakeClientFinish(*base_, id_);
    Append(*out.b, sendBuf_);
    std::vector<uint8_t>().swap(sendBuf_);
    auto r = co_await conn_->Write(*out.b);
    status_ = 8;  // only now: a write that saw 8 would pass the lock
    co_return r.ec;
  }

  std::error_code takeRecords(std::span<const uint8_t> got) {
    Append(underDecoded_, got);
    size_t at = 0;
    while (underDecoded_.size() - at > 5) {
      const uint8_t* h = underDecoded_.data() + at;
      if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
        underDecoded_.clear();
        return tools::Errc::tls_magic;
      }
      size_t len = size_t(h[3]) << 8 | h[4];
      if (underDecoded_.size() - at < len + 5) break;
      decoded_.insert(decoded_.end(), h + 5, h + 5 + len);
      at += len + 5;
    }
    underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + ptrdiff_t(at));
    return {};
  }

  BasePtr base_;
  ClientID id_;
  AsyncLock lock_;
  int status_ = 0;
  std::vector<uint8_t> decoded_, underDecoded_, sendBuf_;
  size_t offset_ = 0;
  std::error_code pendingErr_;  // of the handshake end the read side wrote
};

net::ConnPtr TLS12Ticket::StreamConn(net::ConnPtr c) const {
  return std::make_shared<TLS12TicketConn>(std::move(c), base_, id_);
}

}  // namespace

std::array<uint8_t, 10> TicketAuth(const Base& base, const ClientID& id, std::span<const uint8_t> msg) {
  PooledBuffer key;
  Append(*key.b, base.Key);
  Append(*key.b, id);
  auto mac = tools::HmacSHA1(*key.b, msg);
  OPENSSL_cleanse(key.b->data(), key.b->size());
  std::array<uint8_t, 10> out;
  std::memcpy(out.data(), mac.data(), 10);
  return out;
}

std::string TicketHost(const Base& base) {
  std::string src = base.Param.empty() ? base.Host : base.Param;
  if (!src.empty() && src.back() >= '0' && src.back() <= '9') src.clear();
  return ChooseHost(*base.Sources, src);
}

std::vector<uint8_t> MakeClientHello(const Base& base, const ClientID& id) {
  const tools::Sources& src = *base.Sources;
  // Random: time, 18 random bytes, their authenticator.
  uint8_t random[32];
  uint32_t now = src.Unix();
  for (int i = 0; i < 4; i++) random[i] = uint8_t(now >> (24 - 8 * i));
  src.Bytes({random + 4, 18});
  auto auth = TicketAuth(base, id, {random, 22});
  std::memcpy(random + 22, auth.data(), 10);

  std::string host = TicketHost(base);
  size_t t = 16 * (8 + src.Intn(17));
  std::vector<uint8_t> ext;
  Append(ext, {0xFF, 0x01, 0x00, 0x01, 0x00});
  Append(ext, {0x00, 0x00});
  PutBE16(ext, host.size() + 5);
  PutBE16(ext, host.size() + 3);
  ext.push_back(0x00);
  PutBE16(ext, host.size());
  ext.insert(ext.end(), host.begin(), host.end());
  Append(ext, {0x00, 0x17, 0x00, 0x00});
  Append(ext, {0x00, 0x23});
  PutBE16(ext, t);
  src.AppendBytes(ext, int64_t(t));
  Append(ext, {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03,
               0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
  Append(ext, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
  Append(ext, {0x00, 0x12, 0x00, 0x00});
  Append(ext, {0x75, 0x50, 0x00, 0x00});
  Append(ext, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  Append(ext, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

  std::vector<uint8_t> body;
  Append(body, {0x03, 0x03});
  Append(body, std::span<const uint8_t>(random, 32));
  body.push_back(0x20);
  Append(body, id);
  Append(body, {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A,
                0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
  Append(body, {0x01, 0x00});
  PutBE16(body, ext.size());
  Append(body, ext);

  std::vector<uint8_t> out;
  out.reserve(body.size() + 9);
  Append(out, {0x16, 0x03, 0x01});
  PutBE16(out, body.size() + 4);
  Append(out, {0x01, 0x00});
  PutBE16(out, body.size());
  Append(out, body);
  return out;
}

std::vector<uint8_t> MakeClientFinish(const Base& base, const ClientID& id) {
  std::vector<uint8_t> out = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
  base.Sources->AppendBytes(out, 22);
  auto auth = TicketAuth(base, id, out);
  Append(out, auth);
  return out;
}

void PackRecords(const tools::Sources& src, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  while (data.size() > 2048) {
    size_t n = std::min<size_t>(data.size(), 100 + src.Intn(4096));
    PackData(data.first(n), out);
    data = data.subspan(n);
  }
  if (!data.empty()) PackData(data, out);
}

std::error_code CheckServerFlight(const Base& base, const ClientID& id, std::span<const uint8_t> flight) {
  if (flight.size() < 76) return tools::Errc::tls_too_short;
  auto a = TicketAuth(base, id, flight.subspan(11, 22));
  auto b = TicketAuth(base, id, flight.first(flight.size() - 10));
  bool ok = CRYPTO_memcmp(a.data(), flight.data() + 33, 10) == 0;
  ok = CRYPTO_memcmp(b.data(), flight.data() + flight.size() - 10, 10) == 0 && ok;
  if (!ok) return tools::Errc::tls_hmac;
  return {};
}

net::ConnPtr NewTLS12TicketConn(net::ConnPtr c, BasePtr base, const ClientID& id) {
  return std::make_shared<TLS12TicketConn>(std::move(c), std::move(base), id);
}

ObfsPtr NewTLS12Ticket(BasePtr base) { return std::make_shared<TLS12Ticket>(std::move(base)); }

}  // namespace veltrane::transport::ssr::obfs
