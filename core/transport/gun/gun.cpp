#include "core/transport/gun/gun.h"

#include "core/common/httputils/httputils.h"
#include "core/common/xsync/latch.h"
#include "core/component/tls/fingerprint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::gun {

using namespace std::chrono_literals;

const Error ErrInvalidLength = Error::New("invalid length");

std::string ClientPath(const std::string& serviceName) {
  std::string name = serviceName.empty() ? "GunService" : serviceName;
  if (name.front() == '/') return name;
  return "/" + name + "/Tun";
}

std::string ServerPath(const std::string& serviceName) {
  if (!serviceName.empty() && serviceName.front() == '/') return serviceName;
  return "/" + serviceName + "/Tun";
}

namespace {
size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}
size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}
uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

size_t PutHeader(uint8_t* out, uint64_t n) {
  uint64_t rest = 1 + UvarintSize(n) + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(rest >> 24);
  out[2] = static_cast<uint8_t>(rest >> 16);
  out[3] = static_cast<uint8_t>(rest >> 8);
  out[4] = static_cast<uint8_t>(rest);
  out[5] = 0x0A;
  return 6 + PutUvarint(out + 6, n);
}

int DecodeUvarint(std::span<const uint8_t> b, uint64_t* v) {
  uint64_t x = 0;
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 10) return -1;
    uint8_t c = b[i];
    if (i == 9 && c > 1) return -1;
    x |= uint64_t(c & 0x7f) << (7 * i);
    if (c < 0x80) {
      *v = x;
      return static_cast<int>(i + 1);
    }
  }
  return b.size() >= 10 ? -1 : 0;
}

namespace {
// A protobuf field header at the front of h: 1 with tag, the length of
// what follows (0 for a varint, already taken) and the header's size; 0
// when h ends inside it; -1 when it is malformed or a group.
int ParseField(std::span<const uint8_t> h, uint64_t* tag, uint64_t* len, size_t* used) {
  int k = DecodeUvarint(h, tag);
  if (k <= 0) return k;
  size_t at = static_cast<size_t>(k);
  *len = 0;
  switch (*tag & 7) {
    case 0: {
      uint64_t ignored;
      int m = DecodeUvarint(h.subspan(at), &ignored);
      if (m <= 0) return m;
      at += static_cast<size_t>(m);
      break;
    }
    case 1:
      *len = 8;
      break;
    case 5:
      *len = 4;
      break;
    case 2: {
      int m = DecodeUvarint(h.subspan(at), len);
      if (m <= 0) return m;
      at += static_cast<size_t>(m);
      break;
    }
    default:
      return -1;
  }
  *used = at;
  return 1;
}
}  // namespace

// --- reader --------------------------------------------------------------------

namespace {
// Headers are read with this much more than they need (a field header is
// at most 11 bytes), and no more: the payload behind them then goes
// straight into the caller's buffer instead of through ours.
constexpr size_t kHeaderAhead = 16;
// Reads of at least this much take headers out in place.
constexpr size_t kInPlaceRead = 1024;
// Messages of at least this much have their headers read apart.
constexpr uint64_t kExactMessage = 4096;

// The size of the field header (tag and length) of a message of n bytes
// that holds just one length-delimited field; 0 when no size fits.
size_t SingleFieldHeader(uint64_t n) {
  for (size_t v = 1; v <= 10 && v + 1 <= n; v++) {
    if (UvarintSize(n - 1 - v) == v) return 1 + v;
  }
  return 0;
}
}  // namespace

asio::awaitable<std::error_code> MessageReader::fill(net::Conn& src, size_t need, size_t want) {
  if (buffered() >= need) co_return std::error_code{};
  if (off_ > 0) {
    std::memmove(buf_.data(), buf_.data() + off_, buffered());
    end_ -= off_;
    off_ = 0;
  }
  want = std::clamp(want, need, buf_.size());
  while (buffered() < need) {
    auto r = co_await src.Read(std::span(buf_).subspan(end_, want - end_));
    end_ += r.n;
    if (r.ec && buffered() < need) co_return r.ec;
  }
  co_return std::error_code{};
}

int MessageReader::takeField(std::span<const uint8_t> avail, size_t* used) {
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(message_, 20));
  const auto h = avail.first(std::min(avail.size(), limit));
  uint64_t tag = 0, len = 0;
  const int st = ParseField(h, &tag, &len, used);
  if (st < 0) return -1;
  if (st == 0) return h.size() >= limit ? -1 : 0;
  if (len > message_ - *used) return -1;
  message_ -= *used + len;
  if (tag == 0x0A) {
    payload_ = len;
  } else {
    skip_ = len;
  }
  return 1;
}

size_t MessageReader::step(std::span<const uint8_t> avail, bool* bad) {
  size_t in = 0;
  const size_t n = avail.size();
  while (in < n && payload_ == 0) {
    if (skip_ > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, n - in));
      in += k;
      skip_ -= k;
      continue;
    }
    if (message_ > 0) {
      size_t used = 0;
      const int st = takeField(avail.subspan(in), &used);
      if (st < 0) {
        *bad = true;
        return in;
      }
      if (st == 0) break;
      in += used;
      continue;
    }
    if (n - in < 5) break;
    message_ = BE32(avail.data() + in + 1);
    in += 5;
  }
  return in;
}

size_t MessageReader::TakeInPlace(std::span<uint8_t> b, bool* bad) {
  size_t in = 0, out = 0;
  const size_t n = b.size();
  for (;;) {
    in += step(b.subspan(in), bad);
    if (*bad) return out;
    if (payload_ == 0 || in == n) break;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(payload_, n - in));
    if (out != in) std::memmove(b.data() + out, b.data() + in, k);
    out += k;
    in += k;
    payload_ -= k;
  }
  // A header cut at the end (under 20 bytes) waits here for its rest.
  std::memcpy(buf_.data(), b.data() + in, n - in);
  off_ = 0;
  end_ = n - in;
  return out;
}

std::span<uint8_t> MessageReader::lentPayload(bool* bad) {
  buf::Buffer& piece = *lent_;
  piece.Advance(step(piece.Bytes(), bad));
  if (*bad) return {};
  if (payload_ > 0 && !piece.IsEmpty()) {
    return piece.Bytes().first(static_cast<size_t>(std::min<uint64_t>(payload_, piece.Len())));
  }
  // A header cut at the end (under 20 bytes) waits in buf_ for the next
  // piece; nothing is buffered there while a piece has bytes.
  const auto rest = piece.Bytes();
  std::memcpy(buf_.data(), rest.data(), rest.size());
  off_ = 0;
  end_ = rest.size();
  piece.Advance(rest.size());
  // A piece nobody else holds goes back at once: an idle stream pins no
  // read buffer of its session.
  if (lent_.use_count() == 1 && !piece.IsManaged()) piece.Release();
  return {};
}

std::error_code MessageReader::endCode(std::error_code ec) const {
  // Inside a payload or a skipped field the end is unexpected; between
  // fields or messages (or inside their headers) it is clean.
  if (payload_ > 0 || skip_ > 0) return IsEOFCode(ec) ? make_error_code(NetErrc::unexpected_eof) : ec;
  return IsEOFCode(ec) || ec == make_error_code(NetErrc::unexpected_eof) ? make_error_code(NetErrc::eof) : ec;
}

asio::awaitable<std::error_code> MessageReader::ReadBuffer(net::Conn& src, buf::Buffer& b) {
  static const std::error_code kInvalid = http2::ErrorCode(ErrInvalidLength);
  for (;;) {
    if (bad_) co_return kInvalid;
    bool bad = false;
    if (lent_ && !lent_->IsEmpty()) {
      const auto p = lentPayload(&bad);
      if (bad) {
        bad_ = true;
        co_return kInvalid;
      }
      if (p.empty()) continue;
      payload_ -= p.size();
      if (p.size() == lent_->Len() && lent_.use_count() == 1) {
        // Payload to the piece's end, and nobody else holds it: the piece
        // itself goes.
        b = std::move(*lent_);
      } else {
        b = buf::Buffer::AsShared(p, lent_);
        lent_->Advance(p.size());
      }
      co_return std::error_code{};
    }
    if (buffered() > 0) {
      // What plain reads left in buf_ goes first.
      consume(step(std::span<const uint8_t>(buf_.data() + off_, buffered()), &bad));
      if (bad) {
        bad_ = true;
        co_return kInvalid;
      }
      if (payload_ > 0 && buffered() > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(payload_, buffered()));
        if (b.FreeLen() == 0) b = buf::Buffer::NewSize(n);
        n = b.Write(std::span<const uint8_t>(buf_.data() + off_, std::min(n, b.FreeLen())));
        consume(n);
        payload_ -= n;
        co_return std::error_code{};
      }
    }
    // The next piece. A holder others still hold (buffers handed out over
    // its piece) is left to them.
    if (!lent_ || lent_.use_count() > 1) {
      lent_ = std::make_shared<buf::Buffer>();
    } else if (!lent_->IsManaged()) {
      lent_->Release();
    }
    buf::Buffer& piece = *lent_;
    piece.Reset();
    if (!lends_ && !piece.Cap()) piece = buf::Buffer::NewSize(buf::StreamBufferSize);
    auto ec = co_await src.ReadBuffer(piece);
    if (piece.IsEmpty()) {
      if (ec == make_error_code(NetErrc::short_buffer) && !piece.Cap() && lends_) {
        lends_ = false;
        continue;
      }
      if (!ec) continue;
      co_return endCode(ec);
    }
    if (buffered() > 0) {
      // A header cut at the last piece's end: mended with this one's front.
      if (off_ > 0) {
        std::memmove(buf_.data(), buf_.data() + off_, buffered());
        end_ -= off_;
        off_ = 0;
      }
      const size_t had = end_;
      const size_t add = std::min(piece.Len(), buf_.size() - had);
      std::memcpy(buf_.data() + had, piece.Bytes().data(), add);
      const size_t took = step(std::span<const uint8_t>(buf_.data(), had + add), &bad);
      if (bad) {
        bad_ = true;
        co_return kInvalid;
      }
      if (took == 0) {
        // Still cut (the piece was that short): all of it joins buf_.
        end_ = had + add;
        piece.Advance(add);
      } else {
        // What was taken reaches past the old bytes into the piece.
        off_ = end_ = 0;
        piece.Advance(took - had);
      }
    }
  }
}

asio::awaitable<net::IoResult> MessageReader::Read(net::Conn& src, std::span<uint8_t> b) {
  static const std::error_code kInvalid = http2::ErrorCode(ErrInvalidLength);
  if (b.empty()) co_return net::IoResult{};
  if (bad_) co_return net::IoResult{0, kInvalid};
  const bool large = b.size() >= kInPlaceRead;
  for (;;) {
    if (lent_ && !lent_->IsEmpty()) {
      // What is left of a lent piece goes first (copied).
      bool bad = false;
      const auto p = lentPayload(&bad);
      if (bad) {
        bad_ = true;
        co_return net::IoResult{0, kInvalid};
      }
      if (p.empty()) continue;
      const size_t n = std::min(p.size(), b.size());
      std::memcpy(b.data(), p.data(), n);
      lent_->Advance(n);
      payload_ -= n;
      if (lent_->IsEmpty() && lent_.use_count() == 1 && !lent_->IsManaged()) lent_->Release();
      co_return net::IoResult{n, {}};
    }
    // With nothing buffered, a large read inside a small message goes
    // straight into the caller's buffer and the headers in it (of this
    // message and the next ones) are taken out in place: the payload is
    // moved in cache at most, never queued anywhere first. A large
    // message's headers are read apart instead, so its payload is not
    // moved at all.
    const uint64_t rest = message_ + payload_ + skip_;
    if (large && buffered() == 0 && rest > 0 && rest < kExactMessage) {
      auto r = co_await src.Read(b);
      bool bad = false;
      const size_t out = r.n ? TakeInPlace(b.first(r.n), &bad) : 0;
      bad_ = bad;
      if (out > 0) co_return net::IoResult{out, {}};
      if (bad) co_return net::IoResult{0, kInvalid};
      if (r.ec) {
        // Inside a payload or a skipped field the end is unexpected; between
        // fields or messages it is clean.
        if (payload_ > 0 || skip_ > 0) {
          co_return net::IoResult{0, IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec};
        }
        co_return net::IoResult{0, IsEOFCode(r.ec) || r.ec == make_error_code(NetErrc::unexpected_eof) ? make_error_code(NetErrc::eof) : r.ec};
      }
      continue;
    }
    if (payload_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(b.size(), payload_));
      if (buffered() > 0) {
        size_t n = std::min(want, buffered());
        std::memcpy(b.data(), buf_.data() + off_, n);
        consume(n);
        payload_ -= n;
        co_return net::IoResult{n, {}};
      }
      // Straight into the caller's buffer: no copy for bulk payloads.
      auto r = co_await src.Read(b.first(want));
      if (r.n > 0) {
        payload_ -= r.n;
        co_return net::IoResult{r.n, {}};
      }
      co_return net::IoResult{0, IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec};
    }
    if (skip_ > 0) {
      if (buffered() == 0) {
        const size_t ahead = static_cast<size_t>(std::min<uint64_t>(skip_, buf_.size()));
        if (auto ec = co_await fill(src, 1, ahead)) co_return net::IoResult{0, IsEOFCode(ec) ? make_error_code(NetErrc::unexpected_eof) : ec};
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, buffered()));
      consume(n);
      skip_ -= n;
      continue;
    }
    if (message_ > 0) {
      // One field's header; more bytes are read while it is incomplete. A
      // large message's is read to its likely end and no further (never
      // past the message), so the payload after it is left to the read
      // straight into the caller's buffer.
      const size_t exact = message_ >= kExactMessage ? SingleFieldHeader(message_) : 0;
      for (;;) {
        size_t used = 0;
        const int st = takeField(std::span<const uint8_t>(buf_.data() + off_, buffered()), &used);
        if (st < 0) co_return net::IoResult{0, kInvalid};
        if (st > 0) {
          consume(used);
          break;
        }
        const size_t want = exact > buffered() ? exact : buffered() + kHeaderAhead;
        if (auto ec = co_await fill(src, buffered() + 1, want)) {
          co_return net::IoResult{0, IsEOFCode(ec) ? make_error_code(NetErrc::eof) : ec};
        }
      }
      continue;
    }
    // The next message's 5-byte prefix: a stream that ends inside it ends
    // cleanly. A large read takes the prefix alone, to choose by the
    // message's length how the rest is read.
    if (auto ec = co_await fill(src, 5, large && buffered() == 0 ? 5 : 5 + kHeaderAhead)) {
      co_return net::IoResult{0, IsEOFCode(ec) || ec == make_error_code(NetErrc::unexpected_eof) ? make_error_code(NetErrc::eof) : ec};
    }
    message_ = BE32(buf_.data() + off_ + 1);
    consume(5);
  }
}

// --- Conn ------------------------------------------------------------------------

struct Conn::Side {
  Side(asio::any_io_executor e, bool c) : ex(std::move(e)), client(c), addr(std::make_shared<httputils::NetAddr>()) {}
  asio::any_io_executor ex;
  bool client;
  mutable std::mutex mu;  // stream, initErr, closed, deadline
  http2::StreamPtr stream;
  Error initErr;
  bool closed = false;
  xsync::Latch opened;   // the request is out (or failed)
  xsync::Latch started;  // the response head is in (or failed)
  std::function<void()> onClose;
  std::shared_ptr<httputils::NetAddr> addr;
  MessageReader reader;        // the reading task's
  std::shared_ptr<asio::steady_timer> deadline;
  std::atomic<bool> handlerDone{false};  // server: the connection handler has returned
};

namespace {
const Error& ErrClosed() {
  static const Error e(NetErrc::closed);
  return e;
}
}  // namespace

Conn::Conn(std::shared_ptr<Side> side) : side_(std::move(side)) {}
Conn::~Conn() { Close(); }

asio::any_io_executor Conn::GetExecutor() const { return side_->ex; }

asio::awaitable<Error> Conn::Init() {
  if (auto ec = co_await side_->started.AsyncWait()) co_return Error(ec);
  co_return InitErr();
}

Error Conn::InitErr() const {
  std::lock_guard lk(side_->mu);
  return side_->initErr;
}

std::error_code Conn::readStream(http2::StreamPtr* s) const {
  std::lock_guard lk(side_->mu);
  if (side_->closed) return make_error_code(NetErrc::closed);
  *s = side_->stream;
  return {};
}

std::error_code Conn::readErr(std::error_code ec) const {
  if (ec && !side_->client && !IsEOFCode(ec) && ec != make_error_code(NetErrc::closed)) {
    return http2::ErrorCode(Error::Format("h2: {}", ec.message()));
  }
  return ec;
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (auto e = co_await Init()) co_return net::IoResult{0, http2::ErrorCode(e)};
  http2::StreamPtr s;
  if (auto ec = readStream(&s)) co_return net::IoResult{0, ec};
  auto r = co_await side_->reader.Read(*s, b);
  r.ec = readErr(r.ec);
  co_return r;
}

asio::awaitable<std::error_code> Conn::ReadBuffer(buf::Buffer& b) {
  // Only an empty buffer is replaced; bytes after others' go in as read.
  if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
  if (auto e = co_await Init()) co_return http2::ErrorCode(e);
  http2::StreamPtr s;
  if (auto ec = readStream(&s)) co_return ec;
  auto ec = co_await side_->reader.ReadBuffer(*s, b);
  co_return readErr(ec);
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (auto ec = co_await side_->opened.AsyncWait()) co_return net::IoResult{0, ec};
  if (side_->handlerDone.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  http2::StreamPtr s;
  {
    std::lock_guard lk(side_->mu);
    if (side_->initErr) co_return net::IoResult{0, http2::ErrorCode(side_->initErr)};
    if (side_->closed) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    s = side_->stream;
  }
  // The header, then the payload, each queued on the stream in order: the
  // stream copies both into its frames, so no buffer of our own is needed.
  uint8_t hdr[kFrontHeadroom];
  size_t h = PutHeader(hdr, b.size());
  auto r = co_await s->Write(std::span<const uint8_t>(hdr, h));
  if (!r.ec) {
    auto p = co_await s->Write(b);
    r = net::IoResult{h + p.n, p.ec};
  }
  if (r.ec == make_error_code(NetErrc::closed_pipe) || r.ec == std::make_error_code(std::errc::connection_reset)) {
    // The request has ended: the start's failure says why, when it has one.
    if (side_->client) {
      auto started = co_await side_->started.AsyncWait();
      if (!started) {
        if (auto e = InitErr()) r.ec = http2::ErrorCode(e);
      }
    }
  }
  if (r.ec) co_return net::IoResult{r.n > h ? r.n - h : 0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

std::error_code Conn::Close() {
  http2::StreamPtr s;
  std::function<void()> onClose;
  std::shared_ptr<asio::steady_timer> t;
  {
    std::lock_guard lk(side_->mu);
    if (side_->closed) return {};
    side_->closed = true;
    s = std::move(side_->stream);
    onClose = std::move(side_->onClose);
    t = std::move(side_->deadline);
    if (!side_->started.Released() && !side_->initErr) side_->initErr = ErrClosed();
  }
  side_->opened.Release();
  side_->started.Release();
  if (s) s->Close();
  if (t) asio::dispatch(side_->ex, [t] { t->cancel(); });
  if (onClose) onClose();
  return {};
}

net::Address Conn::LocalAddr() const {
  std::lock_guard lk(side_->mu);
  if (side_->stream) return side_->stream->LocalAddr();
  return side_->addr->LocalAddr();
}

net::Address Conn::RemoteAddr() const {
  std::lock_guard lk(side_->mu);
  if (side_->stream) return side_->stream->RemoteAddr();
  return side_->addr->RemoteAddr();
}

void Conn::SetDeadline(net::TimePoint t) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(side_->mu);
    if (side_->closed) return;
    if (t == net::kNoDeadline) {
      timer = std::move(side_->deadline);
    } else {
      if (!side_->deadline) side_->deadline = std::make_shared<asio::steady_timer>(side_->ex);
      timer = side_->deadline;
    }
  }
  if (!timer) return;
  std::weak_ptr<Side> weak = side_;
  asio::dispatch(side_->ex, [timer, t, weak] {
    if (t == net::kNoDeadline) {
      timer->cancel();
      return;
    }
    timer->expires_at(t);
    timer->async_wait([timer, weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto side = weak.lock()) Conn(side).Close();
    });
  });
}

// --- Transport -------------------------------------------------------------------

std::shared_ptr<Transport> Transport::New(DialFunc dial, std::optional<vmess::TLSConfig> tlsCfg, Config cfg) {
  std::shared_ptr<Transport> t(new Transport);
  t->cfg_ = cfg;
  t->path_ = ClientPath(cfg.ServiceName);
  std::tie(t->ctx_, t->cancel_) = Context::WithCancel(Context::Background());
  std::string address = cfg.Host;
  if (address.find(':') == std::string::npos || (address.front() == '[' && address.back() == ']')) address += ":443";
  http2::DialFunc h2dial = [dial = std::move(dial), tlsCfg = std::move(tlsCfg),
                            address](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
    // Dial and TLS handshake within 5 s.
    auto [tctx, cancel] = Context::WithTimeout(ctx, 5s, co_await asio::this_coro::executor);
    auto c = co_await dial(tctx, "tcp", address);
    if (!c) {
      cancel();
      co_return c.error();
    }
    net::ConnPtr conn = *c;
    if (tlsCfg) {
      auto t = co_await vmess::StreamTLSConn(tctx, conn, *tlsCfg);
      cancel();
      if (!t) {
        conn->Close();
        co_return t.error();
      }
      conn = *t;
      if (!tlsCfg->ShadowTLS && !tlsCfg->Restls && !tlsCfg->Reality && !tlsCfg->TLSMirror) {
        auto st = tls::GetTLSConnectionState(conn);
        if (st.NegotiatedProtocol != "h2") {
          conn->Close();
          co_return Error::Format("http2: unexpected ALPN protocol {}, want {}", st.NegotiatedProtocol, "h2");
        }
      }
    }
    cancel();
    co_return conn;
  };
  http2::Settings s;
  s.pingInterval = std::chrono::seconds(std::max(0, cfg.PingInterval));
  t->h2_ = std::make_unique<http2::Transport>(std::move(h2dial), s);
  return t;
}

Transport::~Transport() { Close(); }

std::shared_ptr<Conn> Transport::Dial(asio::any_io_executor ex) {
  auto side = std::make_shared<Conn::Side>(ex, true);
  count_.fetch_add(1);
  side->onClose = [self = shared_from_this()] { self->count_.fetch_sub(1); };
  http2::RequestHead req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = cfg_.Host;
  req.path = path_;
  req.headers = {{"content-type", "application/grpc"},
                 {"user-agent", cfg_.UserAgent.empty() ? kDefaultUserAgent : cfg_.UserAgent}};
  auto ctx = httputils::NewAddrContext(side->addr, ctx_);
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, side, ctx, req = std::move(req)]() mutable -> asio::awaitable<void> {
        auto s = co_await self->h2_->Open(ctx, std::move(req));
        http2::StreamPtr stream;
        {
          std::lock_guard lk(side->mu);
          if (!s) {
            if (!side->initErr) side->initErr = s.error();
          } else if (side->closed) {
            (*s)->Close();
            side->initErr = ErrClosed();
          } else {
            side->stream = stream = *s;
          }
        }
        side->opened.Release();
        if (stream) {
          auto head = co_await stream->Response();
          if (!head) {
            std::lock_guard lk(side->mu);
            if (!side->initErr) side->initErr = side->closed ? ErrClosed() : head.error();
          }
        }
        side->started.Release();
      },
      asio::detached);
  return std::make_shared<Conn>(side);
}

Error Transport::Close() {
  std::call_once(closeOnce_, [this] {
    if (cancel_) cancel_();
    if (h2_) httputils::CloseTransport(*h2_);
  });
  return {};
}

// --- Client ------------------------------------------------------------------------

Client::Client(int maxConnections, int minStreams, int maxStreams, Maker maker)
    : maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams), maker_(std::move(maker)) {}

std::shared_ptr<Transport> Client::getTransport() {
  std::shared_ptr<Transport> pick;
  for (const auto& t : transports_) {
    if (!pick || t->Count() < pick->Count()) pick = t;
  }
  auto fresh = [&] {
    auto t = maker_();
    transports_.push_back(t);
    return t;
  };
  if (!pick) return fresh();
  int64_t n = pick->Count();
  if (n == 0) return pick;
  if (maxConnections_ > 0) {
    if (transports_.size() >= static_cast<size_t>(maxConnections_) || n < minStreams_) return pick;
    return fresh();
  }
  if (maxStreams_ > 0 && n < maxStreams_) return pick;
  return fresh();
}

std::shared_ptr<Conn> Client::Dial(asio::any_io_executor ex) {
  // The stream is counted before the lock goes, so concurrent dials see it.
  std::lock_guard lk(mu_);
  return getTransport()->Dial(std::move(ex));
}

Error Client::Close() {
  std::vector<std::shared_ptr<Transport>> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(transports_);
  }
  std::vector<Error> errs;
  for (auto& t : ts) errs.push_back(t->Close());
  return Error::Join(errs);
}

size_t Client::NumTransports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

// --- server ------------------------------------------------------------------------

http2::Handler NewServerHandler(const std::string& serviceName, http2::Handler other, ConnHandler connHandler) {
  std::string path = ServerPath(serviceName);
  return [path, other = std::move(other), connHandler = std::move(connHandler)](
             http2::StreamPtr s) -> asio::awaitable<void> {
    const auto& rq = s->Request();
    auto ct = http2::HeaderValue(rq.headers, "content-type");
    if (rq.path != path || rq.method != "POST" || !ct.starts_with("application/grpc")) {
      if (other) {
        co_await other(s);
      } else {
        s->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
        static const std::string kNotFound = "404 page not found\n";
        co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(kNotFound.data()), kNotFound.size()));
        s->CloseWrite();
      }
      co_return;
    }
    s->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}});
    auto side = std::make_shared<Conn::Side>(s->GetExecutor(), false);
    side->stream = s;
    side->opened.Release();
    side->started.Release();
    auto c = std::make_shared<Conn>(side);
    co_await connHandler(c);
    // Tasks still holding the stream may not write into the finished response.
    side->handlerDone.store(true);
  };
}

}  // namespace veltrane::transport::gun
