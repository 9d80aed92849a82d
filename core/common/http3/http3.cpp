#include "core/common/http3/http3.h"

#include "core/common/net/bufconn.h"
#include "core/common/net/session_parts.h"
#include "core/common/xsync/latch.h"

#include <nghttp3/nghttp3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace veltrane::http3 {

using net::session_parts::ByteQueue;
using net::session_parts::ChunkPool;
using net::session_parts::Notifier;
using net::session_parts::On;

const Error ErrNoCachedConn = Error::New("http3: no cached connection was available");

std::optional<uint64_t> PeerSettings::Get(uint64_t id) const {
  for (const auto& [k, v] : entries)
    if (k == id) return v;
  return std::nullopt;
}

namespace detail {
std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; i++) v = (v << 8) | b[i];
  return std::make_pair(v, n);
}
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (uint64_t{1} << 30)) {
    for (int i = 3; i >= 0; i--) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; i--) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}
}  // namespace detail

using detail::AppendVarint;
using detail::ReadVarint;

namespace {

// Body bytes queued by a writer before it waits.
constexpr size_t kSendLimit = 256 * 1024;
// Frames handed to a stream's QUIC writer before nghttp3 is told to hold
// that stream (others go on meanwhile).
constexpr size_t kOutLimit = 512 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// A peer SETTINGS frame larger than this is left to nghttp3 unparsed.
constexpr size_t kMaxSettingsFrame = 16 * 1024;
constexpr uint64_t kFrameSettings = 0x04;

// Our body bytes from the first unacknowledged one on; nghttp3 refers to
// them from the moment they are offered until it reports them acknowledged,
// so chunks never move (each keeps its capacity).
class SendQueue {
 public:
  size_t Unacked() const { return end_ - base_; }
  size_t Unoffered() const { return end_ - offered_; }
  void Append(ChunkPool& pool, std::span<const uint8_t> b) {
    while (!b.empty()) {
      if (q_.empty() || q_.back().size() == q_.back().capacity()) q_.push_back(pool.Take());
      auto& c = q_.back();
      size_t n = std::min(b.size(), c.capacity() - c.size());
      c.insert(c.end(), b.begin(), b.begin() + static_cast<long>(n));
      b = b.subspan(n);
      end_ += n;
    }
  }
  // Vectors over the bytes not offered yet; they count as offered after.
  size_t Offer(nghttp3_vec* v, size_t max) {
    size_t n = 0;
    uint64_t at = base_;
    for (auto& c : q_) {
      if (n == max) break;
      uint64_t cend = at + c.size();
      if (cend > offered_) {
        size_t skip = static_cast<size_t>(offered_ - at);
        v[n].base = c.data() + skip;
        v[n].len = c.size() - skip;
        offered_ = cend;
        n++;
      }
      at = cend;
    }
    return n;
  }
  void Ack(ChunkPool& pool, uint64_t n) {
    acked_ += n;
    while (!q_.empty() && base_ + q_.front().size() <= acked_ && base_ + q_.front().size() <= offered_ &&
           (q_.size() > 1 || q_.front().size() == q_.front().capacity())) {
      base_ += q_.front().size();
      pool.Give(std::move(q_.front()));
      q_.pop_front();
    }
  }
  void Clear(ChunkPool& pool) {
    for (auto& c : q_) pool.Give(std::move(c));
    q_.clear();
    base_ = acked_ = offered_ = end_;
  }

 private:
  std::deque<std::vector<uint8_t>> q_;
  uint64_t base_ = 0, acked_ = 0, offered_ = 0, end_ = 0;
};

// Frames on their way to a QUIC stream: nghttp3's bytes (acknowledged to it
// once the QUIC stream took them) or our own copy (acknowledged at once).
struct OutChunk {
  const uint8_t* p = nullptr;
  size_t n = 0;
  std::vector<uint8_t> owned;
  bool acked = false;
};

enum class Kind { request, control, qpack, peer_uni };

std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Reads the peer's first control-stream frame, SETTINGS, from the bytes as
// they arrive (nghttp3 reads them too).
class SettingsTap {
 public:
  // True once finished (parsed, or not a control stream, or too large).
  bool Feed(std::span<const uint8_t> b) {
    if (done_) return true;
    acc_.insert(acc_.end(), b.begin(), b.end());
    std::span<const uint8_t> s(acc_);
    auto type = ReadVarint(s);
    if (!type) return false;
    if (type->first != 0x00) return Finish();
    s = s.subspan(type->second);
    auto ft = ReadVarint(s);
    if (!ft) return false;
    s = s.subspan(ft->second);
    auto len = ReadVarint(s);
    if (!len) return false;
    s = s.subspan(len->second);
    if (ft->first != kFrameSettings || len->first > kMaxSettingsFrame) return Finish();
    if (s.size() < len->first) return false;
    s = s.first(static_cast<size_t>(len->first));
    PeerSettings ps;
    while (!s.empty()) {
      auto id = ReadVarint(s);
      if (!id) return Finish();
      s = s.subspan(id->second);
      auto v = ReadVarint(s);
      if (!v) return Finish();
      s = s.subspan(v->second);
      ps.entries.emplace_back(id->first, v->first);
    }
    settings = std::move(ps);
    return Finish();
  }
  std::optional<PeerSettings> settings;

 private:
  bool Finish() {
    done_ = true;
    acc_ = {};
    return true;
  }
  bool done_ = false;
  std::vector<uint8_t> acc_;
};

}  // namespace

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex)
      : readable(ex), writable(ex), head(ex), drained(ex), outq(ex), dgram(ex), rd_timer(ex), wr_timer(ex) {}
  int64_t id = -1;
  Kind kind = Kind::request;
  quic::StreamPtr qs;
  // Heads.
  RequestHead req;
  ResponseHead resp;
  bool head_done = false;
  bool responded = false;
  // Received body.
  ByteQueue recv;
  bool remote_fin = false;
  bool read_done = false;  // the QUIC stream's reads have ended
  std::optional<uint64_t> reset_code;
  // Our body.
  SendQueue send;
  bool has_body = false;
  bool local_fin = false;  // CloseWrite
  bool deferred = false;   // nghttp3 waits for body bytes
  // Frames to the QUIC stream.
  std::deque<OutChunk> out;
  size_t out_bytes = 0;
  bool out_fin = false;
  bool out_blocked = false;
  bool write_done = false;  // FIN sent or the write side aborted
  bool h3_closed = false;   // nghttp3 forgot the stream
  bool cancelled = false;
  // HTTP datagrams.
  std::deque<std::vector<uint8_t>> dgrams;
  net::TimePoint rd_deadline = net::kNoDeadline, wr_deadline = net::kNoDeadline;
  Notifier readable, writable, head, drained, outq, dgram;
  asio::steady_timer rd_timer, wr_timer;
};
using StatePtr = std::shared_ptr<StreamState>;

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(quic::ConnectionPtr qc, bool client, Settings settings, Handler handler, StreamHijacker hijacker)
      : qc_(std::move(qc)),
        ex_(qc_->GetExecutor()),
        client_(client),
        settings_(std::move(settings)),
        handler_(std::move(handler)),
        hijacker_(std::move(hijacker)),
        write_ready_(ex_),
        ready_n_(ex_),
        settings_n_(ex_),
        done_(ex_) {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = OnAcked;
    cb.stream_close = OnStreamClose;
    cb.recv_data = OnRecvData;
    cb.begin_headers = OnBeginHeaders;
    cb.recv_header = OnRecvHeader;
    cb.end_headers = OnEndHeaders;
    cb.stop_sending = OnStopSending;
    cb.end_stream = OnEndStream;
    cb.reset_stream = OnResetStream;
    cb.shutdown = OnShutdown;
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    // No dynamic table for the peer's encoder: no stream ever waits on the
    // encoder stream.
    s.qpack_max_dtable_capacity = 0;
    s.qpack_blocked_streams = 0;
    s.enable_connect_protocol = (!client_ && settings_.enableExtendedConnect) ? 1 : 0;
    int rv = client_ ? nghttp3_conn_client_new(&h3_, &cb, &s, nullptr, this)
                     : nghttp3_conn_server_new(&h3_, &cb, &s, nullptr, this);
    if (rv != 0) h3_ = nullptr;
  }
  ~ConnImpl() override {
    if (h3_) nghttp3_conn_del(h3_);
  }

  void Start() {
    auto self = shared_from_this();
    if (!h3_) {
      Fail(Error::New("http3: out of memory"), NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    asio::co_spawn(ex_, Init(self), asio::detached);
  }

  template <typename T>
  asio::awaitable<T> Here(asio::awaitable<T> a) {
    return net::session_parts::Here(ex_, std::move(a));
  }

  // --- Conn ---

  asio::awaitable<Result<StreamPtr>> Open(RequestHead req, bool body) override {
    co_return co_await Here(OpenOn(shared_from_this(), std::move(req), body));
  }
  asio::awaitable<Result<PeerSettings>> ReceivedSettings() override {
    co_return co_await Here(SettingsOn(shared_from_this()));
  }
  bool Available() const override { return available_.load(std::memory_order_acquire); }
  size_t InFlight() const override { return inflight_.load(std::memory_order_relaxed); }
  Error Err() const override {
    std::lock_guard lk(err_mu_);
    return err_;
  }
  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->Fail(Error::New("http3: connection closed"), NGHTTP3_H3_NO_ERROR); });
  }
  asio::awaitable<void> Wait() override { co_await Here(WaitOn(shared_from_this())); }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  const quic::ConnectionPtr& QUIC() const override { return qc_; }

  static asio::awaitable<bool> WaitOn(std::shared_ptr<ConnImpl> c) {
    while (!c->dead_) {
      if (auto awaited = co_await c->done_.Wait(); !awaited) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<Result<PeerSettings>> SettingsOn(std::shared_ptr<ConnImpl> c) {
    Result<PeerSettings> out = Error::New("http3: connection ended before SETTINGS");
    for (;;) {
      if (c->peer_settings_) {
        out = *c->peer_settings_;
        break;
      }
      if (c->dead_) {
        out = c->err_;
        break;
      }
      if (auto awaited = co_await c->settings_n_.Wait(); !awaited) {
        out = Error(std::make_error_code(std::errc::operation_canceled));
        break;
      }
    }
    co_return out;
  }

  static asio::awaitable<Result<StreamPtr>> OpenOn(std::shared_ptr<ConnImpl> c, RequestHead req, bool body) {
    if (!c->client_) co_return Error::New("http3: requests go from the client side");
    bool early = req.method == kMethodGet0RTT;
    if (early) req.method = "GET";
    while (!c->ready_ && !c->dead_) {
      if (auto awaited = co_await c->ready_n_.Wait(); !awaited) co_return Error(std::make_error_code(std::errc::operation_canceled));
    }
    if (c->dead_) co_return c->err_;
    if (!early) {
      if (auto e = co_await c->qc_->HandshakeDone()) {
        c->Fail(e, NGHTTP3_H3_NO_ERROR);
        co_return e;
      }
    }
    if (c->dead_) co_return c->err_;
    if (!c->Available()) co_return Error::New("http3: connection is going away");
    auto qs = co_await c->qc_->OpenStream(true);
    if (!qs) co_return qs.error();
    if (c->dead_) {
      (*qs)->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
      co_return c->err_;
    }
    auto st = c->NewState(*qs, Kind::request);
    st->req = req;
    st->has_body = body;
    auto block = httphead::OutBlock::Request(
        httphead::Version::h3, {req.method, req.scheme, req.authority, req.path, req.protocol}, req.headers);
    auto nv = block.As<nghttp3_nv>();
    nghttp3_data_reader dr{ReadData};
    int rv = nghttp3_conn_submit_request(c->h3_, st->id, nv.data(), nv.size(), body ? &dr : nullptr, st.get());
    if (rv != 0) {
      c->Forget(st);
      (*qs)->CancelWrite(NGHTTP3_H3_REQUEST_CANCELLED);
      (*qs)->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
      co_return Error::Format("http3: request: {}", nghttp3_strerror(rv));
    }
    c->StartStream(st);
    c->write_ready_.Notify();
    co_return std::make_shared<Stream>(c, st);
  }

  // --- setting up ---

  StatePtr NewState(quic::StreamPtr qs, Kind kind) {
    auto st = std::make_shared<StreamState>(ex_);
    st->id = qs->ID();
    st->kind = kind;
    st->qs = std::move(qs);
    if (kind == Kind::request) inflight_.fetch_add(1, std::memory_order_relaxed);
    streams_[st->id] = st;
    return st;
  }

  void StartStream(const StatePtr& st) {
    auto self = shared_from_this();
    if (st->kind != Kind::peer_uni) asio::co_spawn(ex_, OutLoop(self, st), asio::detached);
    if (st->kind == Kind::request || st->kind == Kind::peer_uni) asio::co_spawn(ex_, ReadLoop(self, st), asio::detached);
  }

  static asio::awaitable<void> Init(std::shared_ptr<ConnImpl> c) {
    asio::co_spawn(c->ex_, Watch(c), asio::detached);
    int64_t ids[3];
    for (int i = 0; i < 3; i++) {
      auto s = co_await c->qc_->OpenUniStream(true);
      if (!s) {
        c->Fail(s.error(), NGHTTP3_H3_INTERNAL_ERROR);
        co_return;
      }
      if (c->dead_) co_return;
      auto st = c->NewState(*s, i == 0 ? Kind::control : Kind::qpack);
      ids[i] = st->id;
      c->StartStream(st);
    }
    int rv = nghttp3_conn_bind_control_stream(c->h3_, ids[0]);
    if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(c->h3_, ids[1], ids[2]);
    if (rv != 0) {
      c->Fail(Error::Format("http3: binding streams: {}", nghttp3_strerror(rv)), NGHTTP3_H3_INTERNAL_ERROR);
      co_return;
    }
    c->control_id_ = ids[0];
    c->ready_ = true;
    c->ready_n_.Notify();
    asio::co_spawn(c->ex_, WriteLoop(c), asio::detached);
    asio::co_spawn(c->ex_, AcceptUni(c), asio::detached);
    if (!c->client_) asio::co_spawn(c->ex_, AcceptBidi(c), asio::detached);
    if (c->settings_.enableDatagrams) asio::co_spawn(c->ex_, DatagramLoop(c), asio::detached);
    c->write_ready_.Notify();
  }

  static asio::awaitable<void> Watch(std::shared_ptr<ConnImpl> c) {
    auto e = co_await c->qc_->Done();
    c->Fail(e ? e : Error::New("http3: connection closed"), std::nullopt);
  }

  static asio::awaitable<void> AcceptUni(std::shared_ptr<ConnImpl> c) {
    for (;;) {
      auto s = co_await c->qc_->AcceptUniStream();
      if (!s || c->dead_) co_return;
      c->StartStream(c->NewState(*s, Kind::peer_uni));
    }
  }

  static asio::awaitable<void> AcceptBidi(std::shared_ptr<ConnImpl> c) {
    for (;;) {
      auto s = co_await c->qc_->AcceptStream();
      if (!s || c->dead_) co_return;
      if (!ClientBidi((*s)->ID())) {
        (*s)->CancelRead(NGHTTP3_H3_STREAM_CREATION_ERROR);
        (*s)->CancelWrite(NGHTTP3_H3_STREAM_CREATION_ERROR);
        continue;
      }
      c->StartStream(c->NewState(*s, Kind::request));
    }
  }
  static bool ClientBidi(int64_t id) { return (id & 0x3) == 0; }

  static asio::awaitable<void> DatagramLoop(std::shared_ptr<ConnImpl> c) {
    for (;;) {
      auto d = co_await c->qc_->ReceiveDatagram();
      if (!d || c->dead_) co_return;
      auto q = ReadVarint(*d);
      if (!q || q->first > (uint64_t{1} << 60)) continue;
      auto st = c->Find(static_cast<int64_t>(q->first * 4));
      if (!st || st->kind != Kind::request || st->dgrams.size() >= c->settings_.datagramQueue) continue;
      st->dgrams.emplace_back(d->begin() + static_cast<long>(q->second), d->end());
      st->dgram.Notify();
    }
  }

  StatePtr Find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // --- the streams' reads ---

  static asio::awaitable<void> ReadLoop(std::shared_ptr<ConnImpl> c, StatePtr st) {
    std::vector<uint8_t> buf(kReadChunk);
    // A server's request stream waits for its first frame type when a
    // hijacker may take it; a peer's unidirectional stream may be the
    // control stream, whose SETTINGS we read as well.
    bool hijack = !c->client_ && st->kind == Kind::request && c->hijacker_;
    std::vector<uint8_t> first;
    std::optional<SettingsTap> tap;
    if (st->kind == Kind::peer_uni) tap.emplace();
    for (;;) {
      while (st->recv.size() >= c->settings_.bodyBuffer && !c->dead_ && !st->h3_closed && !st->cancelled) {
        if (auto awaited = co_await st->drained.Wait(); !awaited) co_return;
      }
      if (c->dead_) co_return;
      if (st->cancelled) {
        st->read_done = true;
        c->MaybeClose(st, NGHTTP3_H3_NO_ERROR);
        co_return;
      }
      auto r = co_await st->qs->Read(buf);
      if (c->dead_) co_return;
      bool fin = r.ec == make_error_code(NetErrc::eof);
      std::span<const uint8_t> data(buf.data(), r.n);
      if (hijack) {
        first.insert(first.end(), data.begin(), data.end());
        auto ft = ReadVarint(first);
        if (!ft && !r.ec) continue;
        hijack = false;
        if (ft) {
          std::span<const uint8_t> rest = std::span<const uint8_t>(first).subspan(ft->second);
          buf::Buffer held;
          if (!rest.empty()) {
            held = buf::Buffer::NewSize(rest.size());
            held.Write(rest);
          }
          auto restConn = net::NewCachedConn(st->qs, std::move(held));
          if (c->hijacker_(ft->first, c->qc_, st->qs, restConn)) {
            // Ours no more: HTTP/3 never saw it.
            c->inflight_.fetch_sub(1, std::memory_order_relaxed);
            st->h3_closed = true;
            c->streams_.erase(st->id);
            st->outq.Notify();
            co_return;
          }
        }
        data = first;
      }
      if (tap && tap->Feed(data)) {
        if (tap->settings && !c->peer_settings_) {
          c->peer_settings_ = std::move(tap->settings);
          c->settings_n_.Notify();
        }
        tap.reset();
      }
      if (r.ec && !fin) {
        // Reset by the peer, cancelled by us, or the connection ended.
        if (auto code = st->qs->PeerErrorCode(); code && r.ec == make_error_code(quic::Errc::stream_reset)) {
          st->reset_code = *code;
          if (!st->h3_closed) nghttp3_conn_shutdown_stream_read(c->h3_, st->id);
        }
        st->read_done = true;
        st->readable.Notify();
        st->head.Notify();
        c->MaybeClose(st, st->reset_code.value_or(NGHTTP3_H3_REQUEST_CANCELLED));
        co_return;
      }
      if (!st->h3_closed && (!data.empty() || fin)) {
        auto rv = nghttp3_conn_read_stream(c->h3_, st->id, data.data(), data.size(), fin ? 1 : 0);
        if (rv < 0) {
          c->Fail(Error::Format("http3: reading stream {}: {}", st->id, nghttp3_strerror(static_cast<int>(rv))),
                  nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
          co_return;
        }
        c->write_ready_.Notify();
      }
      if (fin) {
        st->read_done = true;
        st->readable.Notify();
        st->head.Notify();
        c->MaybeClose(st, NGHTTP3_H3_NO_ERROR);
        co_return;
      }
      if (!first.empty()) first = {};
    }
  }

  // --- the streams' writes ---

  static asio::awaitable<void> WriteLoop(std::shared_ptr<ConnImpl> c) {
    nghttp3_vec vec[16];
    // No stream from writev only says the stream at the head of the queue
    // had nothing: a stream just written stays queued until writev finds
    // it empty and drops it, and streams resumed meanwhile wait behind it.
    // Ask again until every stream could have been dropped.
    size_t empty = 0;
    for (;;) {
      if (c->dead_) co_return;
      int64_t sid = -1;
      int fin = 0;
      auto n = nghttp3_conn_writev_stream(c->h3_, &sid, &fin, vec, 16);
      if (n < 0) {
        c->Fail(Error::Format("http3: writing: {}", nghttp3_strerror(static_cast<int>(n))),
                nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
        co_return;
      }
      if (sid < 0) {
        if (++empty <= c->streams_.size()) continue;
        empty = 0;
        if (auto awaited = co_await c->write_ready_.Wait(); !awaited) co_return;
        continue;
      }
      empty = 0;
      size_t total = 0;
      for (nghttp3_ssize i = 0; i < n; i++) total += vec[i].len;
      auto st = c->Find(sid);
      nghttp3_conn_add_write_offset(c->h3_, sid, total);
      if (!st || st->write_done) {
        if (total) nghttp3_conn_add_ack_offset(c->h3_, sid, total);
        continue;
      }
      if (sid == c->control_id_ && !c->settings_sent_) {
        c->ControlOut(st, std::span(vec, static_cast<size_t>(n)), total);
      } else {
        for (nghttp3_ssize i = 0; i < n; i++) {
          if (vec[i].len) st->out.push_back(OutChunk{vec[i].base, vec[i].len, {}, false});
        }
        st->out_bytes += total;
      }
      if (fin) st->out_fin = true;
      st->outq.Notify();
      if (st->out_bytes >= kOutLimit && !st->out_blocked) {
        st->out_blocked = true;
        nghttp3_conn_block_stream(c->h3_, sid);
      }
    }
  }

  // Our SETTINGS gain the datagram entry and the extra ones: the control
  // stream's first bytes (type, then the SETTINGS frame) are held until the
  // frame is whole, then written anew.
  void ControlOut(const StatePtr& st, std::span<nghttp3_vec> v, size_t total) {
    for (auto& e : v) ctrl_acc_.insert(ctrl_acc_.end(), e.base, e.base + e.len);
    nghttp3_conn_add_ack_offset(h3_, st->id, total);
    std::span<const uint8_t> s(ctrl_acc_);
    auto type = ReadVarint(s);
    if (!type) return;
    auto ft = ReadVarint(s.subspan(type->second));
    if (!ft) return;
    auto len = ReadVarint(s.subspan(type->second + ft->second));
    if (!len) return;
    size_t head = type->second + ft->second + len->second;
    if (s.size() < head + len->first) return;
    auto payload = s.subspan(head, static_cast<size_t>(len->first));
    std::vector<uint64_t> have;
    for (auto p = payload; !p.empty();) {
      auto id = ReadVarint(p);
      if (!id) break;
      p = p.subspan(id->second);
      auto val = ReadVarint(p);
      if (!val) break;
      p = p.subspan(val->second);
      have.push_back(id->first);
    }
    std::vector<uint8_t> add;
    auto put = [&](uint64_t id, uint64_t val) {
      if (std::find(have.begin(), have.end(), id) != have.end()) return;
      have.push_back(id);
      AppendVarint(add, id);
      AppendVarint(add, val);
    };
    if (settings_.enableDatagrams) put(kSettingsH3Datagram, 1);
    for (const auto& [id, val] : settings_.extraSettings) put(id, val);
    std::vector<uint8_t> out;
    AppendVarint(out, type->first);
    AppendVarint(out, kFrameSettings);
    AppendVarint(out, len->first + add.size());
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), add.begin(), add.end());
    out.insert(out.end(), s.begin() + static_cast<long>(head + payload.size()), s.end());
    settings_sent_ = true;
    ctrl_acc_ = {};
    st->out_bytes += out.size();
    OutChunk oc;
    oc.n = out.size();
    oc.owned = std::move(out);
    oc.acked = true;
    st->out.push_back(std::move(oc));
  }

  static asio::awaitable<void> OutLoop(std::shared_ptr<ConnImpl> c, StatePtr st) {
    for (;;) {
      while (st->out.empty() && !st->out_fin) {
        if (c->dead_ || st->write_done || st->h3_closed) co_return;
        if (auto awaited = co_await st->outq.Wait(); !awaited) co_return;
      }
      if (c->dead_ || st->write_done) co_return;
      if (st->out.empty()) {
        st->qs->CloseWrite();
        st->write_done = true;
        c->MaybeClose(st, NGHTTP3_H3_NO_ERROR);
        co_return;
      }
      auto& oc = st->out.front();
      std::span<const uint8_t> b = oc.owned.empty() ? std::span<const uint8_t>(oc.p, oc.n)
                                                    : std::span<const uint8_t>(oc.owned);
      auto r = co_await st->qs->Write(b);
      if (c->dead_) co_return;
      if (r.ec) {
        // The peer stopped this stream, or we cancelled it.
        st->write_done = true;
        st->out.clear();
        st->out_bytes = 0;
        if (!st->h3_closed) nghttp3_conn_shutdown_stream_write(c->h3_, st->id);
        st->writable.Notify();
        c->MaybeClose(st, NGHTTP3_H3_REQUEST_CANCELLED);
        co_return;
      }
      size_t n = oc.n;
      bool acked = oc.acked;
      st->out.pop_front();
      st->out_bytes -= n;
      if (!acked && !st->h3_closed) nghttp3_conn_add_ack_offset(c->h3_, st->id, n);
      if (st->out_blocked && st->out_bytes < kOutLimit / 2) {
        st->out_blocked = false;
        if (!st->h3_closed) nghttp3_conn_unblock_stream(c->h3_, st->id);
        c->write_ready_.Notify();
      }
    }
  }

  // nghttp3 forgets a request stream once both directions are done.
  void MaybeClose(const StatePtr& st, uint64_t code) {
    if (st->kind != Kind::request || st->h3_closed) return;
    if (!st->read_done || !st->write_done) return;
    if (nghttp3_conn_close_stream(h3_, st->id, code) != 0) Forget(st);
    write_ready_.Notify();
  }

  void Forget(const StatePtr& st) {
    if (st->h3_closed) return;
    st->h3_closed = true;
    if (st->kind == Kind::request) inflight_.fetch_sub(1, std::memory_order_relaxed);
    st->send.Clear(pool_);
    streams_.erase(st->id);
    st->readable.Notify();
    st->writable.Notify();
    st->head.Notify();
    st->outq.Notify();
    st->drained.Notify();
    st->dgram.Notify();
  }

  // Ends everything; code, when given, closes the QUIC connection with it.
  void Fail(Error e, std::optional<uint64_t> code) {
    if (dead_) return;
    dead_ = true;
    available_.store(false, std::memory_order_release);
    {
      std::lock_guard lk(err_mu_);
      err_ = std::move(e);
    }
    if (code) qc_->CloseWithError(*code, "");
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) Forget(st);
    write_ready_.Notify();
    ready_n_.Notify();
    settings_n_.Notify();
    done_.Notify();
  }

  // --- the stream operations, on ex_ ---

  std::error_code DeadCode() const {
    auto c = err_.Code();
    return c ? c : http2::ErrorCode(err_);
  }

  asio::awaitable<net::IoResult> StreamRead(StatePtr st, std::span<uint8_t> b) {
    if (b.empty()) co_return net::IoResult{};
    for (;;) {
      if (!st->recv.empty()) {
        size_t n = st->recv.Read(pool_, b);
        if (st->recv.size() < settings_.bodyBuffer) st->drained.Notify();
        co_return net::IoResult{n, {}};
      }
      if (st->remote_fin) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (st->reset_code) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
      if (st->cancelled) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
      if (dead_) co_return net::IoResult{0, DeadCode()};
      if (st->read_done || st->h3_closed) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (st->rd_deadline != net::kNoDeadline && net::Clock::now() >= st->rd_deadline)
        co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
      if (auto awaited = co_await st->readable.Wait(); !awaited)
        co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
  }

  asio::awaitable<net::IoResult> StreamWrite(StatePtr st, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (dead_) co_return net::IoResult{done, DeadCode()};
      if (st->write_done || st->h3_closed || st->cancelled)
        co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      // A server's first body byte sends the head if the handler has not.
      if (!client_ && !st->responded) StreamRespond(st, 200, {});
      if (st->local_fin || !st->has_body) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      if (st->wr_deadline != net::kNoDeadline && net::Clock::now() >= st->wr_deadline)
        co_return net::IoResult{done, make_error_code(NetErrc::timeout)};
      size_t queued = st->send.Unacked();
      if (queued >= kSendLimit) {
        if (auto awaited = co_await st->writable.Wait(); !awaited)
          co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      size_t n = std::min(b.size() - done, kSendLimit - queued);
      st->send.Append(pool_, b.subspan(done, n));
      done += n;
      Resume(st);
    }
    co_return net::IoResult{done, {}};
  }

  void Resume(const StatePtr& st) {
    if (st->deferred && !st->h3_closed) {
      st->deferred = false;
      nghttp3_conn_resume_stream(h3_, st->id);
    }
    write_ready_.Notify();
  }

  asio::awaitable<Result<ResponseHead>> StreamResponse(StatePtr st) {
    Result<ResponseHead> out = Error::New("http3: stream ended before the response");
    for (;;) {
      if (st->head_done) {
        out = st->resp;
        break;
      }
      if (st->reset_code) {
        out = Error::Format("http3: stream reset before the response (code {:#x})", *st->reset_code);
        break;
      }
      if (dead_) {
        out = err_;
        break;
      }
      if (st->remote_fin || st->read_done || st->h3_closed) break;
      if (auto awaited = co_await st->head.Wait(); !awaited) {
        out = Error(std::make_error_code(std::errc::operation_canceled));
        break;
      }
    }
    co_return out;
  }

  void StreamRespond(const StatePtr& st, int status, const Headers& headers) {
    if (client_ || st->responded || dead_ || st->h3_closed || st->write_done) return;
    st->responded = true;
    st->has_body = true;
    auto block = httphead::OutBlock::Response(httphead::Version::h3, status, headers);
    auto nv = block.As<nghttp3_nv>();
    nghttp3_data_reader dr{ReadData};
    nghttp3_conn_submit_response(h3_, st->id, nv.data(), nv.size(), &dr);
    write_ready_.Notify();
  }

  void StreamCloseWrite(const StatePtr& st) {
    if (st->local_fin || st->h3_closed || dead_) return;
    if (!client_ && !st->responded) StreamRespond(st, 200, {});
    st->local_fin = true;
    if (st->has_body) Resume(st);
  }

  void StreamClose(const StatePtr& st) {
    if (st->h3_closed || dead_) return;
    StreamCloseWrite(st);
    if (!st->remote_fin && !st->read_done) {
      // We read no more: the peer stops sending. A server's response is
      // complete, so H3_NO_ERROR (RFC 9114 4.1).
      st->cancelled = true;
      st->qs->CancelRead(client_ ? NGHTTP3_H3_REQUEST_CANCELLED : NGHTTP3_H3_NO_ERROR);
      st->recv.Clear(pool_);
      st->drained.Notify();
    }
    st->readable.Notify();
  }

  void StreamCancel(const StatePtr& st, uint64_t code) {
    if (st->h3_closed || dead_) return;
    st->cancelled = true;
    st->qs->CancelRead(code);
    st->qs->CancelWrite(code);
    st->read_done = st->write_done = true;
    if (nghttp3_conn_close_stream(h3_, st->id, code) != 0) Forget(st);
    Forget(st);
  }

  asio::awaitable<Error> StreamSendDatagram(StatePtr st, std::vector<uint8_t> b) {
    if (dead_) co_return err_;
    if (!settings_.enableDatagrams || !peer_settings_ || !peer_settings_->Datagrams())
      co_return Error::New("http3: HTTP datagrams are not enabled on this connection");
    std::vector<uint8_t> d;
    AppendVarint(d, static_cast<uint64_t>(st->id) / 4);
    size_t prefix = d.size();
    d.insert(d.end(), b.begin(), b.end());
    auto e = qc_->SendDatagram(d);
    if (e && e.Is(quic::Errc::datagram_too_large)) {
      size_t max = qc_->MaxDatagramPayload();
      max = max > prefix ? max - prefix : 0;
      co_return Error::WithCause(fmt::format("HTTP datagram too large: {} bytes, the largest payload is {} bytes",
                                             b.size(), max),
                                 Error(make_error_code(quic::Errc::datagram_too_large)));
    }
    co_return e;
  }

  asio::awaitable<Result<std::vector<uint8_t>>> StreamReceiveDatagram(StatePtr st) {
    Result<std::vector<uint8_t>> out = Error(make_error_code(NetErrc::closed));
    for (;;) {
      if (!st->dgrams.empty()) {
        out = std::move(st->dgrams.front());
        st->dgrams.pop_front();
        break;
      }
      if (dead_) {
        out = err_;
        break;
      }
      if (st->h3_closed || st->cancelled) break;
      if (auto awaited = co_await st->dgram.Wait(); !awaited) {
        out = Error(std::make_error_code(std::errc::operation_canceled));
        break;
      }
    }
    co_return out;
  }

  void StreamDeadline(const StatePtr& st, bool read, net::TimePoint t) {
    auto& dl = read ? st->rd_deadline : st->wr_deadline;
    auto& timer = read ? st->rd_timer : st->wr_timer;
    auto* n = read ? &st->readable : &st->writable;
    dl = t;
    timer.cancel();
    if (t != net::kNoDeadline) {
      timer.expires_at(t);
      timer.async_wait([st, n](const boost::system::error_code& ec) {
        if (!ec) n->Notify();
      });
    }
    n->Notify();
  }

  // --- nghttp3 callbacks ---

  static ConnImpl* Of(void* u) { return static_cast<ConnImpl*>(u); }

  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                                void* sud) {
    auto* st = static_cast<StreamState*>(sud);
    if (!st) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = st->send.Offer(vec, veccnt);
    if (st->local_fin && st->send.Unoffered() == 0) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }

  static int OnAcked(nghttp3_conn*, int64_t id, uint64_t datalen, void* u, void*) {
    auto* c = Of(u);
    if (auto st = c->Find(id)) {
      st->send.Ack(c->pool_, datalen);
      st->writable.Notify();
    }
    return 0;
  }

  static int OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
    auto* c = Of(u);
    if (auto st = c->Find(id)) {
      if (code != NGHTTP3_H3_NO_ERROR && !st->remote_fin && !st->reset_code) st->reset_code = code;
      c->Forget(st);
    }
    return 0;
  }

  static int OnRecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* u, void*) {
    auto* c = Of(u);
    if (auto st = c->Find(id); st && !st->cancelled) {
      st->recv.Append(c->pool_, std::span(data, len));
      st->readable.Notify();
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp3_conn* h3, int64_t id, void* u, void*) {
    auto* c = Of(u);
    if (auto st = c->Find(id)) {
      nghttp3_conn_set_stream_user_data(h3, id, st.get());
      if (c->client_) {
        st->resp = {};
      } else {
        httphead::StartRequest(st->req);
      }
    }
    return 0;
  }

  static int OnRecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* u, void*) {
    auto* c = Of(u);
    auto st = c->Find(id);
    if (!st) return 0;
    auto n = View(name);
    auto v = View(value);
    if (c->client_) {
      httphead::TakeResponseField(st->resp, n, v);
      return 0;
    }
    httphead::TakeRequestField(httphead::Version::h3, st->req, n, v);
    return 0;
  }

  static int OnEndHeaders(nghttp3_conn*, int64_t id, int, void* u, void*) {
    auto* c = Of(u);
    auto st = c->Find(id);
    if (!st) return 0;
    if (c->client_) {
      // Interim heads are skipped.
      if (st->resp.status >= 100 && st->resp.status < 200) {
        st->resp = {};
        return 0;
      }
      st->head_done = true;
      st->head.Notify();
      return 0;
    }
    if (st->head_done) return 0;
    st->head_done = true;
    if (st->req.scheme.empty() && st->req.method != "CONNECT") st->req.scheme = "https";
    if (st->req.path.empty() && st->req.method != "CONNECT") st->req.path = "/";
    c->Serve(st);
    return 0;
  }

  static int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
    if (auto st = Of(u)->Find(id)) st->qs->CancelRead(code);
    return 0;
  }

  static int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* u, void*) {
    if (auto st = Of(u)->Find(id)) st->qs->CancelWrite(code);
    return 0;
  }

  static int OnEndStream(nghttp3_conn*, int64_t id, void* u, void*) {
    if (auto st = Of(u)->Find(id)) {
      st->remote_fin = true;
      st->readable.Notify();
      st->head.Notify();
    }
    return 0;
  }

  static int OnShutdown(nghttp3_conn*, int64_t, void* u) {
    Of(u)->available_.store(false, std::memory_order_release);
    return 0;
  }

  // --- serving ---

  void Serve(const StatePtr& st) {
    if (!handler_) return;
    auto self = shared_from_this();
    auto stream = std::make_shared<Stream>(self, st);
    asio::co_spawn(
        ex_,
        [self, stream, st]() -> asio::awaitable<void> {
          co_await self->handler_(stream);
          self->StreamCloseWrite(st);
          self->StreamClose(st);
        },
        asio::detached);
  }

  quic::ConnectionPtr qc_;
  asio::any_io_executor ex_;
  bool client_;
  Settings settings_;
  Handler handler_;
  StreamHijacker hijacker_;
  nghttp3_conn* h3_ = nullptr;
  std::unordered_map<int64_t, StatePtr> streams_;
  ChunkPool pool_;
  Notifier write_ready_, ready_n_, settings_n_, done_;
  bool ready_ = false;
  bool dead_ = false;
  mutable std::mutex err_mu_;
  Error err_;
  std::atomic<bool> available_{true};
  std::atomic<size_t> inflight_{0};
  std::optional<PeerSettings> peer_settings_;
  int64_t control_id_ = -1;
  bool settings_sent_ = false;
  std::vector<uint8_t> ctrl_acc_;

  friend class veltrane::http3::Stream;
};

std::shared_ptr<Conn> Conn::Client(quic::ConnectionPtr qc, Settings settings) {
  auto c = std::make_shared<ConnImpl>(std::move(qc), true, std::move(settings), nullptr, nullptr);
  c->Start();
  return c;
}

std::shared_ptr<Conn> Conn::Server(quic::ConnectionPtr qc, ServerOptions opts, Handler handler) {
  auto c = std::make_shared<ConnImpl>(std::move(qc), false, std::move(opts.settings), std::move(handler),
                                      std::move(opts.hijacker));
  c->Start();
  return c;
}

// --- Stream -------------------------------------------------------------------

Stream::Stream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> st) : c_(std::move(c)), st_(std::move(st)) {}
// A dropped stream ends as Close does, so it never holds its connection.
Stream::~Stream() { Close(); }

asio::any_io_executor Stream::GetExecutor() const { return c_->GetExecutor(); }

asio::awaitable<net::IoResult> Stream::Read(std::span<uint8_t> b) {
  auto c = c_;
  auto st = st_;
  co_return co_await c->Here([](std::shared_ptr<ConnImpl> c, StatePtr st,
                                std::span<uint8_t> b) -> asio::awaitable<net::IoResult> {
    co_return co_await c->StreamRead(std::move(st), b);
  }(c, st, b));
}

asio::awaitable<net::IoResult> Stream::Write(std::span<const uint8_t> b) {
  auto c = c_;
  auto st = st_;
  co_return co_await c->Here([](std::shared_ptr<ConnImpl> c, StatePtr st,
                                std::span<const uint8_t> b) -> asio::awaitable<net::IoResult> {
    co_return co_await c->StreamWrite(std::move(st), b);
  }(c, st, b));
}

std::error_code Stream::Close() {
  asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->StreamClose(st); });
  return {};
}

std::error_code Stream::CloseWrite() {
  asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->StreamCloseWrite(st); });
  return {};
}

net::Address Stream::LocalAddr() const { return c_->QUIC()->LocalAddr(); }
net::Address Stream::RemoteAddr() const { return c_->QUIC()->RemoteAddr(); }

void Stream::SetReadDeadline(net::TimePoint t) {
  asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, t] { c->StreamDeadline(st, true, t); });
}
void Stream::SetWriteDeadline(net::TimePoint t) {
  asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, t] { c->StreamDeadline(st, false, t); });
}

int64_t Stream::ID() const { return st_->id; }

asio::awaitable<Result<ResponseHead>> Stream::Response() {
  auto c = c_;
  auto st = st_;
  co_return co_await c->Here(
      [](std::shared_ptr<ConnImpl> c, StatePtr st) -> asio::awaitable<Result<ResponseHead>> {
        co_return co_await c->StreamResponse(std::move(st));
      }(c, st));
}

const RequestHead& Stream::Request() const { return st_->req; }

void Stream::Respond(int status, Headers headers) {
  asio::dispatch(c_->GetExecutor(),
                 [c = c_, st = st_, status, h = std::move(headers)] { c->StreamRespond(st, status, h); });
}

void Stream::Cancel(uint64_t code) {
  asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, code] { c->StreamCancel(st, code); });
}

std::optional<uint64_t> Stream::ResetCode() const { return st_->reset_code; }

asio::awaitable<Error> Stream::SendDatagram(std::span<const uint8_t> b) {
  auto c = c_;
  auto st = st_;
  std::vector<uint8_t> d(b.begin(), b.end());
  co_return co_await c->Here([](std::shared_ptr<ConnImpl> c, StatePtr st,
                                std::vector<uint8_t> d) -> asio::awaitable<Error> {
    co_return co_await c->StreamSendDatagram(std::move(st), std::move(d));
  }(c, st, std::move(d)));
}

asio::awaitable<Result<std::vector<uint8_t>>> Stream::ReceiveDatagram() {
  auto c = c_;
  auto st = st_;
  co_return co_await c->Here(
      [](std::shared_ptr<ConnImpl> c, StatePtr st) -> asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await c->StreamReceiveDatagram(std::move(st));
      }(c, st));
}

std::shared_ptr<http3::Conn> Stream::GetConn() const { return c_; }

// --- Transport ----------------------------------------------------------------

Transport::Transport(DialFunc dial, Settings settings)
    : slot_({.dial = std::move(dial),
             .adopt = [settings = std::move(settings)](
                          quic::ConnectionPtr qc) { return Conn::Client(std::move(qc), settings); },
             .drop = [](const quic::ConnectionPtr& qc) { qc->CloseWithError(NGHTTP3_H3_NO_ERROR, ""); },
             .closed = [] { return Error(make_error_code(NetErrc::closed)); }}) {}

Transport::~Transport() { Close(); }

asio::awaitable<Result<StreamPtr>> Transport::Open(Context::Ptr ctx, RequestHead req, bool body, RoundTripOptions opt) {
  // A connection can go away between the pick and the request: one more try.
  for (int attempt = 0;; attempt++) {
    auto c = co_await slot_.Get(ctx, opt.onlyCachedConn ? &ErrNoCachedConn : nullptr);
    if (!c) co_return c.error();
    httputils::NotifyConnObtained(ctx, (*c)->QUIC()->LocalAddr(), (*c)->QUIC()->RemoteAddr());
    auto st = co_await (*c)->Open(req, body);
    if (st || attempt > 0 || (*c)->Available()) co_return st;
  }
}

void Transport::CloseIdleConnections() { slot_.CloseIdle(); }

Error Transport::Close() {
  slot_.Close();
  return {};
}

ConnPtr Transport::Current() const { return slot_.Current(); }

// --- Server -------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {}

Server::~Server() { Close(); }

asio::awaitable<Error> Server::Serve(quic::ListenerPtr l) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      l->Close();
      co_return Error(make_error_code(NetErrc::closed));
    }
    listeners_.push_back(l);
  }
  for (;;) {
    auto qc = co_await l->Accept();
    if (!qc) co_return qc.error();
    ServeConn(*qc);
  }
}

ConnPtr Server::ServeConn(quic::ConnectionPtr qc) {
  if (hook_) hook_(qc);
  auto c = Conn::Server(std::move(qc), opts_, handler_);
  std::lock_guard lk(mu_);
  if (closed_) {
    c->Close();
    return c;
  }
  std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired() || !w.lock()->Available(); });
  conns_.push_back(c);
  return c;
}

void Server::Close() {
  std::vector<quic::ListenerPtr> ls;
  std::vector<std::weak_ptr<Conn>> cs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ls.swap(listeners_);
    cs.swap(conns_);
  }
  for (auto& l : ls) l->Close();
  for (auto& w : cs)
    if (auto c = w.lock()) c->Close();
}

}  // namespace veltrane::http3
