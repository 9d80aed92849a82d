#include "core/transport/mux/session.h"

#include "core/common/net/pieces.h"
#include "core/transport/mux/detail.h"
#include "core/transport/mux/h2session.h"
#include "core/transport/mux/session_layer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace veltrane::transport::mux {

namespace {

using asio::use_awaitable;

// Wakes every task waiting on it; waiters check their condition again.
// Only used on the session's executor, so no wake-up is lost between a
// check and the wait.
using detail::Notifier;
using detail::On;


constexpr size_t kMaxChunk = smux::MaxFrameSize;
constexpr size_t kReadBuffer = 256 << 10;
constexpr size_t kMinRead = 64 << 10;
// Payloads this large stay in the read buffer until their reader takes
// them; smaller ones are copied out, so few bytes hold no read buffer.
constexpr size_t kRefMin = 8 << 10;
// Read buffers left behind and still held by unread payloads, beyond which
// payloads are copied out again: what slow readers hold stays bounded.
constexpr size_t kMaxPinned = 16;
// Held read buffers at which the read loop lets the readers run before it
// reads more.
constexpr size_t kYieldPinned = 4;
constexpr size_t kAcceptBacklog = 1024;

struct StreamState {
  StreamState(uint32_t sid, const asio::any_io_executor& ex) : id(sid), readable(ex), writable(ex) {}
  uint32_t id;
  detail::PieceQueue recv;
  // A reader waiting with an empty queue: payloads go straight into its
  // buffer; what is left of it, and rdirect_n bytes delivered so far.
  std::span<uint8_t> rdirect;
  size_t rdirect_n = 0;
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;   // by the peer, or by our Close
  bool closed = false;  // gone from the session
  // yamux: what we may still send, and what the peer may still send.
  uint32_t send_window = yamux::InitialWindow;
  uint32_t recv_allowed = yamux::InitialWindow;
  uint32_t credit = 0;
  // yamux: our receive window, recv_allowed + unread + credit; it grows
  // while the reader keeps up (starved: it found nothing queued since the
  // last update) and shrinks while it falls behind.
  uint32_t window = yamux::InitialWindow;
  bool starved = false;
  // The reader takes lent pieces (ReadBuffer): payloads that follow each
  // other in the read buffer are joined for it.
  bool lends = false;
  // smux version 2: the window is what the last update told (it grows and
  // shrinks as yamux's does), told the largest told so far, which bounds
  // what the peer may have sent. Totals wrap at 2^32 as on the wire.
  uint32_t told = 0;
  uint32_t window_told = yamux::InitialWindow;  // by the last update
  uint32_t sent = 0;
  uint32_t peer_consumed = 0;
  uint32_t peer_window = yamux::InitialWindow;
  uint32_t consumed = 0;
  uint32_t consumed_told = 0;
  Notifier readable;
  Notifier writable;
};
using StatePtr = std::shared_ptr<StreamState>;

// A payload queued by reference: bytes, to go after the first at bytes of
// the data queue, held by owner until written.
struct Seg {
  size_t at;
  std::span<const uint8_t> bytes;
  std::shared_ptr<void> owner;
};

class SessionImpl;

class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<SessionImpl> s, StatePtr st);
  ~StreamConn() override;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // A received payload is lent to the reader as it lies; a managed buffer
  // written is queued as it is, its frame header in front.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override;
  bool TakesBuffers() const override { return true; }
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  static asio::awaitable<net::IoResult> ReadOn(std::shared_ptr<SessionImpl> s, StatePtr st, std::span<uint8_t> b);
  static asio::awaitable<net::IoResult> WriteOn(std::shared_ptr<SessionImpl> s, StatePtr st,
                                                std::span<const uint8_t> b);
  static asio::awaitable<std::error_code> ReadBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st, buf::Buffer* b);
  static asio::awaitable<std::error_code> WriteBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st, buf::Buffer b);
  std::shared_ptr<SessionImpl> s_;
  StatePtr st_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // layer: conn inside its session layer, when it has one.
  SessionImpl(net::ConnPtr conn, std::shared_ptr<SessionLayerConn> layer, const SessionConfig& cfg, bool client)
      : conn_(std::move(conn)),
        layer_(std::move(layer)),
        ex_(conn_->GetExecutor()),
        cfg_(cfg),
        client_(client),
        next_id_(client ? 1 : 2),
        write_ready_(ex_),
        drained_(ex_),
        accept_ready_(ex_),
        resume_(ex_),
        keep_alive_(ex_) {}

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, WriteLoop(self), asio::detached);
    asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    if (cfg_.keep_alive_interval.count() > 0) asio::co_spawn(ex_, KeepAliveLoop(self), asio::detached);
  }

  bool Smux() const { return cfg_.protocol == Protocol::Smux; }

  // Where a stream's receive window starts, and what it shrinks back to.
  uint32_t BaseWindow() const { return Smux() ? cfg_.stream_window : yamux::InitialWindow; }

  StatePtr NewState(uint32_t id) {
    auto st = std::make_shared<StreamState>(id, ex_);
    st->window = BaseWindow();
    st->told = std::max(st->window, yamux::InitialWindow);
    return st;
  }

  // --- Session ---

  asio::awaitable<Result<net::ConnPtr>> Open() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, OpenOn(self));
    co_return co_await OpenOn(self);
  }

  static asio::awaitable<Result<net::ConnPtr>> OpenOn(std::shared_ptr<SessionImpl> s) {
    if (s->dead_ || s->gone_away_) co_return s->DeadErr();
    if (s->next_id_ > 0x7ffffffe) co_return Error::New("mux: stream ids exhausted");
    uint32_t id = s->next_id_;
    s->next_id_ += 2;
    auto st = s->NewState(id);
    s->streams_.emplace(id, st);
    s->num_streams_.fetch_add(1, std::memory_order_relaxed);
    std::vector<uint8_t> f;
    if (s->Smux()) {
      smux::AppendFrame(f, s->version_, smux::CmdSYN, id);
    } else {
      yamux::AppendControl(f, yamux::TypeWindowUpdate, yamux::FlagSYN, id, 0);
    }
    s->Enqueue(f, true);
    co_return net::ConnPtr(std::make_shared<StreamConn>(s, st));
  }

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, AcceptOn(self));
    co_return co_await AcceptOn(self);
  }

  static asio::awaitable<Result<net::ConnPtr>> AcceptOn(std::shared_ptr<SessionImpl> s) {
    while (s->accepted_.empty()) {
      if (s->dead_) co_return s->DeadErr();
      const bool ok = co_await s->accept_ready_.Wait();
      if (!ok) co_return Result<net::ConnPtr>(std::make_error_code(std::errc::operation_canceled));
    }
    auto st = s->accepted_.front();
    s->accepted_.pop_front();
    co_return net::ConnPtr(std::make_shared<StreamConn>(s, st));
  }

  size_t NumStreams() const override { return num_streams_.load(std::memory_order_relaxed); }
  bool IsClosed() const override { return closed_flag_.load(std::memory_order_acquire); }
  bool Held() const override { return busy_.load(std::memory_order_relaxed); }
  Error Err() const override {
    std::lock_guard lk(err_mu_);
    return err_;
  }
  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->Fail(Error::New("mux: session closed")); });
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // --- what the streams call, on ex_ ---

  Error DeadErr() const {
    if (gone_away_ && !dead_) return Error::New("mux: session is going away");
    return err_ ? err_ : Error::New("mux: session closed");
  }

  net::ConnPtr Underlying() const { return conn_; }

  asio::awaitable<net::IoResult> StreamRead(StatePtr st, std::span<uint8_t> b) {
    if (b.empty()) co_return net::IoResult{};
    size_t n = 0;
    while (st->recv.empty()) {
      if (st->reset) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
      if (st->remote_fin) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (dead_ || st->closed) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
      st->rdirect = b;
      st->rdirect_n = 0;
      Starved(st);
      const bool ok = co_await st->readable.Wait();
      n = st->rdirect_n;
      st->rdirect = {};
      st->rdirect_n = 0;
      if (n) break;  // delivered, even to a reader cancelled meanwhile
      if (!ok) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
    if (!n) n = st->recv.Read(pool_, b);
    Consumed(st, n);
    co_return net::IoResult{n, {}};
  }

  // The front piece of the queue, lent as it lies in place of b.
  asio::awaitable<std::error_code> StreamReadBuffer(StatePtr st, buf::Buffer& b) {
    st->lends = true;
    while (st->recv.empty()) {
      if (st->reset) co_return std::make_error_code(std::errc::connection_reset);
      if (st->remote_fin) co_return make_error_code(NetErrc::eof);
      if (dead_ || st->closed) co_return make_error_code(NetErrc::closed);
      Starved(st);
      const bool ok = co_await st->readable.Wait();
      if (!ok) co_return std::make_error_code(std::errc::operation_canceled);
    }
    auto front = st->recv.TakeFront();
    const size_t n = front.second.size();
    pool_.Lend(front.first);
    b = buf::Buffer::AsShared(front.second, std::move(front.first));
    Consumed(st, n);
    co_return std::error_code{};
  }

  // A managed buffer of kRefMin bytes or more is queued as it is (owned
  // by the queue until written); other bytes are copied.
  asio::awaitable<std::error_code> StreamWriteBuffer(StatePtr st, buf::Buffer b) {
    const std::span<const uint8_t> bytes = b.Bytes();
    std::shared_ptr<buf::Buffer> owner;
    if (b.IsManaged() && bytes.size() >= kRefMin) owner = std::make_shared<buf::Buffer>(std::move(b));
    auto r = co_await StreamWrite(std::move(st), bytes, std::move(owner));
    co_return r.ec;
  }

  // owner: the bytes' holder, when they may be queued as they lie.
  asio::awaitable<net::IoResult> StreamWrite(StatePtr st, std::span<const uint8_t> b,
                                             std::shared_ptr<void> owner = {}) {
    size_t done = 0;
    while (done < b.size()) {
      if (dead_) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      if (st->reset) co_return net::IoResult{done, std::make_error_code(std::errc::connection_reset)};
      if (st->local_fin || st->closed) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
      size_t can = kMaxChunk;
      if (!Smux()) {
        can = std::min<size_t>(can, st->send_window);
      } else if (version_ == 2) {
        uint32_t inflight = st->sent - st->peer_consumed;
        can = inflight >= st->peer_window ? 0 : std::min<size_t>(can, st->peer_window - inflight);
      }
      if (can == 0) {
        const bool ok = co_await st->writable.Wait();
        if (!ok) {
          co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        }
        continue;
      }
      // Back-pressure of the underlying connection, shared by all streams:
      // checked before each frame, so the queue never grows past one frame
      // over its limit however many writers wake at once.
      if (data_out_.size() + seg_bytes_ >= cfg_.write_queue) {
        ++writers_waiting_;
        bool ok = co_await drained_.Wait();
        --writers_waiting_;
        if (!ok) co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      auto part = b.subspan(done, std::min(can, b.size() - done));
      if (Smux()) {
        if (owner) {
          smux::AppendHeader(data_out_, {version_, smux::CmdPSH, static_cast<uint16_t>(part.size()), st->id});
        } else {
          smux::AppendFrame(data_out_, version_, smux::CmdPSH, st->id, part);
        }
        st->sent += static_cast<uint32_t>(part.size());
      } else {
        if (owner) {
          yamux::AppendHeader(data_out_, {yamux::TypeData, 0, st->id, static_cast<uint32_t>(part.size())});
        } else {
          yamux::AppendData(data_out_, 0, st->id, part);
        }
        st->send_window -= static_cast<uint32_t>(part.size());
      }
      if (owner) {
        segs_.push_back({data_out_.size(), part, owner});
        seg_bytes_ += part.size();
      }
      WakeWriter();
      done += part.size();
    }
    co_return net::IoResult{done, {}};
  }

  void StreamCloseWrite(const StatePtr& st) {
    if (st->local_fin || st->closed || dead_) return;
    st->local_fin = true;
    SendFin(st->id);
    MaybeForget(st);
  }

  // A close before the peer finished resets the stream: its buffers go at
  // once, and later frames for it are dropped.
  void StreamClose(const StatePtr& st) {
    if (st->closed) return;
    if (!dead_) {
      if (!st->remote_fin && !st->reset) {
        std::vector<uint8_t> f;
        if (Smux()) {
          if (!st->local_fin) smux::AppendFrame(f, version_, smux::CmdFIN, st->id);
        } else {
          yamux::AppendControl(f, yamux::TypeWindowUpdate, yamux::FlagRST, st->id, 0);
        }
        if (!f.empty()) Enqueue(f, false);
      } else if (!st->local_fin && !st->reset) {
        SendFin(st->id);
      }
    }
    st->local_fin = true;
    st->reset = st->reset || !st->remote_fin;
    Forget(st);
  }

 private:
  void SendFin(uint32_t id) {
    std::vector<uint8_t> f;
    if (Smux()) {
      smux::AppendFrame(f, version_, smux::CmdFIN, id);
    } else {
      yamux::AppendControl(f, yamux::TypeWindowUpdate, yamux::FlagFIN, id, 0);
    }
    // Behind the stream's data, never ahead of it.
    Enqueue(f, false);
  }

  void MaybeForget(const StatePtr& st) {
    if (st->local_fin && st->remote_fin && st->recv.empty()) {
      // Still readable (EOF) by the stream object; only the session lets go.
      if (streams_.erase(st->id)) num_streams_.fetch_sub(1, std::memory_order_relaxed);
      ShrinkWindow(st, st->window);
    }
  }

  void Forget(const StatePtr& st) {
    st->closed = true;
    Release(st);
    ShrinkWindow(st, st->window);
    if (streams_.erase(st->id)) num_streams_.fetch_sub(1, std::memory_order_relaxed);
    st->readable.Notify();
    st->writable.Notify();
  }

  // Drops unread data and gives its room back.
  void Release(const StatePtr& st) {
    if (!st->recv.empty() && Smux() && version_ == 1) V1Drained(st->recv.size());
    st->recv.Clear(pool_);
  }

  // smux version 2: what a stream may hold unread. A peer may send 256 KiB
  // before our first update tells it the window.
  static size_t V2Window(const StreamState& st) { return st.told; }

  // smux version 1 has no stream windows: the reader stops taking frames
  // while the session holds session_buffer unread bytes.
  bool V1Full() const { return session_buffered_ >= cfg_.session_buffer; }

  // Half the buffer unread: a slow reader is filling it, and a stream
  // placed here now would soon wait behind it (Held).
  void V1Busy() {
    const bool busy = session_buffered_ >= cfg_.session_buffer / 2;
    if (busy != busy_.load(std::memory_order_relaxed)) busy_.store(busy, std::memory_order_relaxed);
  }

  // n unread bytes left the session (read or dropped).
  void V1Drained(size_t n) {
    bool was_full = V1Full();
    session_buffered_ -= n;
    V1Busy();
    if (was_full && !V1Full()) resume_.Notify();
  }

  // tune: the window grows or shrinks first (at each half read). An early
  // update tells the window as it stands: tuned there too, a reader that
  // kept up at times never grew its window past 512 KiB.
  void V2Update(const StatePtr& st, bool tune) {
    if (tune) TuneWindow(st);
    st->consumed_told = st->consumed;
    st->told = std::max(st->told, st->window);
    st->window_told = st->window;
    std::vector<uint8_t> f;
    smux::AppendUpdate(f, st->id, {st->consumed, st->window});
    Enqueue(f, true);
  }

  // A reader of an open stream has taken everything queued and waits: the
  // window may grow at the next update. In smux version 2 it also tells
  // what it read once that is an eighth of the told window: its sender,
  // held to the window while its bytes wait in the queues on the way,
  // gets them back now instead of after the next half.
  void Starved(const StatePtr& st) {
    st->starved = true;
    if (!Smux() || version_ != 2) return;
    if (st->consumed - st->consumed_told >= std::max<uint32_t>(st->window_told / 8, 1)) V2Update(st, false);
  }

  void Consumed(const StatePtr& st, size_t n) {
    if (Smux()) {
      if (version_ == 1) {
        V1Drained(n);
      } else {
        st->consumed += static_cast<uint32_t>(n);
        // Each half of the window the peer knows (256 KiB before our first
        // update): the update comes before the peer runs dry, and a grown
        // window takes few of them.
        const uint32_t every = std::min(st->window, st->window_told) / 2;
        if (st->consumed - st->consumed_told >= every && !st->closed) V2Update(st, true);
      }
    } else {
      st->credit += static_cast<uint32_t>(n);
      // Credit each quarter of the window: the sender never runs dry
      // while an update is on its way.
      if (st->credit >= st->window / 4 && !st->closed && !st->remote_fin) {
        TuneWindow(st);
        if (st->credit) {
          std::vector<uint8_t> f;
          yamux::AppendControl(f, yamux::TypeWindowUpdate, 0, st->id, st->credit);
          st->recv_allowed += st->credit;
          st->credit = 0;
          Enqueue(f, true);
        }
      }
    }
    MaybeForget(st);
  }

  // A reader that found its queue empty since the last update keeps up,
  // so the window is what holds the stream back: it doubles, up to
  // kMaxStreamWindow and to an equal share of kSessionWindowGrowth among
  // the session's streams, so that no stream runs ahead of the others on a
  // larger window, and while the session's growth stays within
  // kSessionWindowGrowth. A reader that has half the window unread is the
  // slow end: the window halves back towards 256 KiB, the credit withheld.
  void TuneWindow(const StatePtr& st) {
    const size_t share = kSessionWindowGrowth / std::max<size_t>(streams_.size(), 1);
    const uint32_t base = BaseWindow();
    const uint32_t limit =
        std::max(base, static_cast<uint32_t>(std::min<size_t>(kMaxStreamWindow, size_t{base} + share)));
    if (st->starved && st->window < limit) {
      const uint32_t grow = std::min({st->window, limit - st->window,
                                      static_cast<uint32_t>(kSessionWindowGrowth - grown_)});
      st->window += grow;
      st->credit += grow;
      grown_ += grow;
      max_window_ = std::max(max_window_, st->window);
    } else if (st->recv.size() >= st->window / 2) {
      // yamux withholds credit; smux tells a smaller window, but never one
      // that ends before what the peer may already send (consumed_told +
      // window), so unread bytes stay within the window.
      ShrinkWindow(st, Smux() ? std::min(st->window / 2, st->consumed - st->consumed_told)
                              : std::min(st->credit, st->window / 2));
    }
    st->starved = false;
  }

  // Takes up to by from the window's growth (and from the credit not yet
  // sent) back to the session.
  void ShrinkWindow(const StatePtr& st, uint32_t by) {
    by = std::min(by, st->window - std::min(st->window, BaseWindow()));
    st->credit -= std::min(st->credit, by);
    st->window -= by;
    grown_ -= by;
  }

  void Enqueue(std::span<const uint8_t> f, bool control) {
    if (dead_) return;
    // Control frames go before queued data, so a window update or a ping
    // answer never waits behind a full queue.
    auto& q = control ? ctrl_out_ : data_out_;
    q.insert(q.end(), f.begin(), f.end());
    WakeWriter();
  }

  void WakeWriter() {
    if (writer_idle_) write_ready_.Notify();
  }

  // The queued data as parts in order: the bytes of data with each
  // payload queued by reference at its place.
  static void Gather(const std::vector<uint8_t>& data, const std::vector<Seg>& segs,
                     std::vector<std::span<const uint8_t>>& parts) {
    size_t at = 0;
    for (const Seg& g : segs) {
      if (g.at > at) parts.push_back(std::span(data).subspan(at, g.at - at));
      parts.push_back(g.bytes);
      at = g.at;
    }
    if (at < data.size()) parts.push_back(std::span(data).subspan(at));
  }

  // Takes everything queued in one write: frames of many streams share a
  // system call, and the queues swap with the loop's buffers, so the
  // bytes are copied at most once on their way out (payloads queued by
  // reference not at all: the write gathers them).
  static asio::awaitable<void> WriteLoop(std::shared_ptr<SessionImpl> s) {
    std::error_code ec;
    if (s->layer_) ec = co_await s->layer_->SendPreface();
    if (ec) {
      s->Fail(Error::Wrap("mux: write", Error(ec)));
      co_return;
    }
    auto& ctrl = s->ctrl_taken_;
    auto& data = s->data_taken_;
    auto& segs = s->segs_taken_;
    auto& parts = s->parts_;
    for (;;) {
      while (s->ctrl_out_.empty() && s->data_out_.empty() && !s->dead_) {
        s->writer_idle_ = true;
        co_await s->write_ready_.Wait();
        s->writer_idle_ = false;
      }
      if (s->dead_) co_return;
      ctrl.clear();
      data.clear();
      std::swap(ctrl, s->ctrl_out_);
      std::swap(data, s->data_out_);
      std::swap(segs, s->segs_);
      s->moved_ += data.size() + s->seg_bytes_;
      s->seg_bytes_ = 0;
      if (s->writers_waiting_) s->drained_.Notify();
      ec = {};
      parts.clear();
      if (!segs.empty()) Gather(data, segs, parts);
      if (s->layer_ && s->layer_->Recording()) {
        // One write, so one record, as the other side counts them.
        if (segs.empty()) {
          ctrl.insert(ctrl.end(), data.begin(), data.end());
        } else {
          for (auto p : parts) ctrl.insert(ctrl.end(), p.begin(), p.end());
        }
        data.clear();
        ec = (co_await s->conn_->Write(ctrl)).ec;
      } else if (!segs.empty()) {
        if (!ctrl.empty()) parts.insert(parts.begin(), std::span<const uint8_t>(ctrl));
        ec = (co_await s->conn_->WriteV(parts)).ec;
      } else {
        if (!ctrl.empty() && data.size() <= 4096) {
          ctrl.insert(ctrl.end(), data.begin(), data.end());
          data.clear();
        }
        if (!ctrl.empty()) ec = (co_await s->conn_->Write(ctrl)).ec;
        if (!ec && !data.empty()) ec = (co_await s->conn_->Write(data)).ec;
      }
      // The payloads written go back to their pools now.
      segs.clear();
      parts.clear();
      if (ec) {
        s->Fail(Error::Wrap("mux: write", Error(ec)));
        co_return;
      }
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<SessionImpl> s) {
    Error e = co_await s->ReadFrames();
    s->Fail(e);
  }

  // One buffer read into at its free end; whole frames are handled in
  // place and only the tail of a partial frame is moved to the front. A
  // buffer that stream queues still hold payloads of is left to them: the
  // tail goes to a fresh one.
  asio::awaitable<Error> ReadFrames() {
    rbuf_ = pool_.Take(kReadBuffer);
    size_t beg = 0, end = 0;
    for (;;) {
      // Frames that are whole.
      for (;;) {
        auto in = std::span<const uint8_t>(rbuf_->d.data() + beg, end - beg);
        Result<size_t> n = size_t{0};
        if (Smux()) {
          smux::Frame f;
          n = smux::ParseFrame(in, f);
          if (n.ok() && *n) {
            if (Error e = OnSmux(f)) co_return e;
          }
        } else {
          yamux::Frame f;
          n = yamux::ParseFrame(in, f, max_window_);
          if (n.ok() && *n) {
            if (Error e = OnYamux(f)) co_return e;
          }
        }
        if (!n) co_return n.error();
        if (*n == 0) break;
        beg += *n;
      }
      const bool shared = rbuf_.use_count() > 1;
      if (beg == end) {
        if (shared) NewReadBuffer(kReadBuffer, {});
        beg = end = 0;
      } else if (rbuf_->d.size() - end < kMinRead) {
        // A frame larger than the buffer (yamux allows a window's worth).
        size_t size = rbuf_->d.size();
        if (size - (end - beg) < kMinRead) size *= 2;
        auto tail = std::span<const uint8_t>(rbuf_->d.data() + beg, end - beg);
        if (shared || size != rbuf_->d.size()) {
          NewReadBuffer(size, tail);
        } else {
          std::memmove(rbuf_->d.data(), tail.data(), tail.size());
        }
        end -= beg;
        beg = 0;
      }
      // smux version 1 has no stream windows: stop reading while full. The
      // peer's silence meanwhile is our own doing, not a sign it is gone.
      if (Smux() && version_ == 1 && V1Full() && !dead_) {
        held_ = true;
        while (V1Full() && !dead_) co_await resume_.Wait();
        held_ = false;
        last_recv_ = std::chrono::steady_clock::now();
      }
      if (dead_) co_return err_;
      if (queued_ && pool_.Pinned(kMaxPinned) >= kYieldPinned) {
        // Readers that were not waiting take their bytes before more come
        // in, well before the held read buffers reach kMaxPinned (past it
        // payloads are copied). Until then the loop reads on while the
        // socket has bytes, so each reader finds several reads' payloads
        // queued and passes them on at once.
        queued_ = false;
        co_await asio::post(ex_, use_awaitable);
        if (dead_) co_return err_;
      }
      // The last kMinRead bytes of the buffer are read only to complete
      // the frame cut there, so that the buffer ends where a frame does
      // and the next one starts with no tail to copy.
      size_t room = rbuf_->d.size() - end;
      if (room > kMinRead) {
        room -= kMinRead;
      } else if (const size_t need = TailNeed(std::span(rbuf_->d).subspan(beg, end - beg)); need && need < room) {
        room = need;
      }
      auto r = co_await conn_->Read(std::span(rbuf_->d).subspan(end, room));
      end += r.n;
      if (r.ec) co_return ReadErr(r.ec);
      last_recv_ = std::chrono::steady_clock::now();
    }
  }

  // The bytes that complete the frame tail starts (its header first), or 0
  // when that is not known.
  size_t TailNeed(std::span<const uint8_t> tail) const {
    if (tail.empty()) return 0;
    const size_t head = Smux() ? smux::HeaderSize : yamux::HeaderSize;
    if (tail.size() < head) return head - tail.size();
    size_t whole = head;
    if (Smux()) {
      whole += static_cast<size_t>(tail[2] | tail[3] << 8);
    } else if (tail[1] == yamux::TypeData) {
      whole += static_cast<size_t>(tail[8]) << 24 | static_cast<size_t>(tail[9]) << 16 |
               static_cast<size_t>(tail[10]) << 8 | tail[11];
    }
    return whole > tail.size() ? whole - tail.size() : 0;
  }

  // The read loop goes on in another buffer, with tail at its front.
  void NewReadBuffer(size_t size, std::span<const uint8_t> tail) {
    auto next = pool_.Take(size);
    if (!tail.empty()) std::memcpy(next->d.data(), tail.data(), tail.size());
    pool_.Pin(rbuf_);
    pool_.Give(std::move(rbuf_));
    rbuf_ = std::move(next);
  }

  static Error ReadErr(std::error_code ec) {
    if (ec == make_error_code(NetErrc::eof)) return Error::New("mux: session closed by the peer");
    return Error::Wrap("mux: read", Error(ec));
  }

  StatePtr Find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  StatePtr Incoming(uint32_t id) {
    if (client_ || Find(id) || (id & 1) == 0) return nullptr;
    if (accepted_.size() >= kAcceptBacklog) return nullptr;
    auto st = NewState(id);
    streams_.emplace(id, st);
    num_streams_.fetch_add(1, std::memory_order_relaxed);
    accepted_.push_back(st);
    accept_ready_.Notify();
    return st;
  }

  Error Data(const StatePtr& st, std::span<const uint8_t> payload) {
    if (payload.empty()) return {};
    if (!Smux()) {
      if (payload.size() > st->recv_allowed) return Error::New("yamux: stream received more than its window");
      st->recv_allowed -= static_cast<uint32_t>(payload.size());
    } else if (version_ == 2 && st->recv.size() + payload.size() > V2Window(*st)) {
      return Error::New("smux: stream received more than its window");
    }
    moved_ += payload.size();
    // Counted until the reader takes it, wherever it waits.
    if (Smux() && version_ == 1) {
      session_buffered_ += payload.size();
      V1Busy();
    }
    if (!st->rdirect.empty() && st->recv.empty()) {
      const size_t n = std::min(payload.size(), st->rdirect.size());
      std::memcpy(st->rdirect.data(), payload.data(), n);
      st->rdirect_n += n;
      st->rdirect = st->rdirect.subspan(n);
      payload = payload.subspan(n);
    }
    if (payload.size() >= kRefMin && pool_.Pinned(kMaxPinned) < kMaxPinned) {
      // Moved back over its frame's header when it follows the last piece:
      // the payloads of a run of frames then go out in one write.
      const size_t head = Smux() ? smux::HeaderSize : yamux::HeaderSize;
      if (!st->lends || !st->recv.AppendJoined(rbuf_, payload, head)) st->recv.AppendRef(rbuf_, payload);
    } else {
      st->recv.AppendCopy(pool_, payload);
    }
    if (!payload.empty()) queued_ = true;
    st->readable.Notify();
    return {};
  }

  void RemoteFin(const StatePtr& st) {
    st->remote_fin = true;
    st->readable.Notify();
    MaybeForget(st);
  }

  Error OnSmux(const smux::Frame& f) {
    if (version_ == 0) version_ = f.header.version;
    if (f.header.version != version_) return Error::Format("smux: frame of version {} in a version {} session", f.header.version, version_);
    switch (f.header.cmd) {
      case smux::CmdSYN:
        Incoming(f.header.sid);
        break;
      case smux::CmdFIN:
        if (auto st = Find(f.header.sid)) RemoteFin(st);
        break;
      case smux::CmdPSH:
        if (auto st = Find(f.header.sid)) return Data(st, f.payload);
        break;
      case smux::CmdUPD:
        if (auto st = Find(f.header.sid)) {
          auto u = smux::ParseUpdate(f.payload);
          if (!u) return u.error();
          st->peer_consumed = u->consumed;
          st->peer_window = u->window;
          st->writable.Notify();
        }
        break;
      default:
        break;
    }
    return {};
  }

  Error OnYamux(const yamux::Frame& f) {
    const auto& h = f.header;
    if (h.type == yamux::TypePing) {
      if (h.flags & yamux::FlagSYN) {
        std::vector<uint8_t> out;
        yamux::AppendControl(out, yamux::TypePing, yamux::FlagACK, 0, h.length);
        Enqueue(out, true);
      }
      return {};
    }
    if (h.type == yamux::TypeGoAway) {
      if (h.length != yamux::GoAwayNormal) return Error::Format("yamux: peer went away with code {}", h.length);
      gone_away_ = true;
      return {};
    }
    StatePtr st = Find(h.sid);
    if (!st && (h.flags & yamux::FlagSYN)) {
      st = Incoming(h.sid);
      if (st) {
        std::vector<uint8_t> out;
        yamux::AppendControl(out, yamux::TypeWindowUpdate, yamux::FlagACK, h.sid, 0);
        Enqueue(out, true);
      } else if (!client_) {
        std::vector<uint8_t> out;
        yamux::AppendControl(out, yamux::TypeWindowUpdate, yamux::FlagRST, h.sid, 0);
        Enqueue(out, true);
      }
    }
    if (!st) return {};
    if (h.type == yamux::TypeWindowUpdate && h.length) {
      st->send_window += h.length;
      st->writable.Notify();
    }
    if (h.type == yamux::TypeData) {
      if (Error e = Data(st, f.payload)) return e;
    }
    if (h.flags & yamux::FlagRST) {
      // What arrived before the reset stays readable; nothing more comes.
      st->reset = true;
      if (streams_.erase(st->id)) num_streams_.fetch_sub(1, std::memory_order_relaxed);
      st->readable.Notify();
      st->writable.Notify();
      return {};
    }
    if (h.flags & yamux::FlagFIN) RemoteFin(st);
    return {};
  }

  void ReleaseIdleBuffers() {
    pool_.Release();
    if (ctrl_out_.empty()) ctrl_out_ = {};
    if (data_out_.empty()) data_out_ = {};
    // The write loop's own, unless a write of them is under way.
    if (writer_idle_) {
      ctrl_taken_ = {};
      data_taken_ = {};
      segs_taken_ = {};
      parts_ = {};
    }
  }

  static asio::awaitable<void> KeepAliveLoop(std::shared_ptr<SessionImpl> s) {
    uint32_t ping = 0;
    while (!s->dead_) {
      boost::system::error_code ec;
      s->keep_alive_.expires_after(s->cfg_.keep_alive_interval);
      co_await s->keep_alive_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (s->dead_) co_return;
      if (!s->held_ && std::chrono::steady_clock::now() - s->last_recv_ > s->cfg_.keep_alive_timeout) {
        s->Fail(Error::New("mux: keep-alive timed out"));
        co_return;
      }
      // A session without traffic for a whole interval gives its buffers
      // back; they grow again with the next burst.
      if (s->moved_ == 0) s->ReleaseIdleBuffers();
      s->moved_ = 0;
      std::vector<uint8_t> f;
      if (s->Smux()) {
        // A server learns the version from the client's first frame.
        if (s->version_ == 0) continue;
        smux::AppendFrame(f, s->version_, smux::CmdNOP, 0);
      } else {
        yamux::AppendControl(f, yamux::TypePing, yamux::FlagSYN, 0, ++ping);
      }
      s->Enqueue(f, true);
    }
  }

 public:
  void Fail(Error e) {
    if (dead_) return;
    dead_ = true;
    if (!e) e = Error::New("mux: session closed");
    {
      std::lock_guard lk(err_mu_);
      err_ = e;
    }
    closed_flag_.store(true, std::memory_order_release);
    conn_->Close();
    for (auto& [id, st] : streams_) {
      st->readable.Notify();
      st->writable.Notify();
    }
    streams_.clear();
    num_streams_.store(0, std::memory_order_relaxed);
    accepted_.clear();
    ctrl_out_ = {};
    data_out_ = {};
    segs_ = {};
    seg_bytes_ = 0;
    pool_.Release();
    write_ready_.Notify();
    drained_.Notify();
    accept_ready_.Notify();
    resume_.Notify();
    keep_alive_.cancel();
  }

  uint8_t version_ = 0;

 private:
  net::ConnPtr conn_;
  std::shared_ptr<SessionLayerConn> layer_;
  asio::any_io_executor ex_;
  SessionConfig cfg_;
  bool client_;
  uint32_t next_id_;
  std::unordered_map<uint32_t, StatePtr> streams_;
  std::atomic<size_t> num_streams_{0};
  std::deque<StatePtr> accepted_;
  // Frames for the underlying connection, and the write loop's buffers
  // they swap with.
  std::vector<uint8_t> ctrl_out_, data_out_;
  std::vector<uint8_t> ctrl_taken_, data_taken_;
  // Payloads queued by reference.
  std::vector<Seg> segs_, segs_taken_;
  size_t seg_bytes_ = 0;
  std::vector<std::span<const uint8_t>> parts_;
  bool writer_idle_ = false;
  size_t moved_ = 0;  // data bytes written and received since the last keep-alive tick
  int writers_waiting_ = 0;
  detail::BlockPool pool_;
  // The buffer the read loop reads into; payloads in it may be held by
  // stream queues (pieces.h).
  detail::BlockPtr rbuf_;
  size_t session_buffered_ = 0;
  // yamux: the growth of all stream windows beyond 256 KiB, and the
  // largest window granted, which bounds a data frame.
  size_t grown_ = 0;
  uint32_t max_window_ = yamux::InitialWindow;
  bool dead_ = false;
  bool gone_away_ = false;
  std::atomic<bool> closed_flag_{false};
  bool queued_ = false;  // payloads went into a queue since the read loop last yielded
  bool held_ = false;  // the read loop waits for unread bytes to be taken
  std::atomic<bool> busy_{false};  // V1Busy
  mutable std::mutex err_mu_;
  Error err_;
  std::chrono::steady_clock::time_point last_recv_ = std::chrono::steady_clock::now();
  Notifier write_ready_, drained_, accept_ready_, resume_;
  asio::steady_timer keep_alive_;

  friend class StreamConn;
};

StreamConn::StreamConn(std::shared_ptr<SessionImpl> s, StatePtr st) : s_(std::move(s)), st_(std::move(st)) {}

StreamConn::~StreamConn() { Close(); }

asio::any_io_executor StreamConn::GetExecutor() const { return s_->GetExecutor(); }

asio::awaitable<net::IoResult> StreamConn::ReadOn(std::shared_ptr<SessionImpl> s, StatePtr st, std::span<uint8_t> b) {
  co_return co_await s->StreamRead(std::move(st), b);
}

asio::awaitable<net::IoResult> StreamConn::WriteOn(std::shared_ptr<SessionImpl> s, StatePtr st,
                                                  std::span<const uint8_t> b) {
  co_return co_await s->StreamWrite(std::move(st), b);
}

asio::awaitable<net::IoResult> StreamConn::Read(std::span<uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) co_return co_await asio::co_spawn(s_->GetExecutor(), ReadOn(s_, st_, b), use_awaitable);
  co_return co_await s_->StreamRead(st_, b);
}

asio::awaitable<net::IoResult> StreamConn::Write(std::span<const uint8_t> b) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) co_return co_await asio::co_spawn(s_->GetExecutor(), WriteOn(s_, st_, b), use_awaitable);
  co_return co_await s_->StreamWrite(st_, b);
}

asio::awaitable<std::error_code> StreamConn::ReadBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st,
                                                         buf::Buffer* b) {
  co_return co_await s->StreamReadBuffer(std::move(st), *b);
}

asio::awaitable<std::error_code> StreamConn::WriteBufferOn(std::shared_ptr<SessionImpl> s, StatePtr st,
                                                          buf::Buffer b) {
  co_return co_await s->StreamWriteBuffer(std::move(st), std::move(b));
}

asio::awaitable<std::error_code> StreamConn::ReadBuffer(buf::Buffer& b) {
  // Only an empty buffer is replaced; bytes after others' go in as read.
  if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) {
    co_return co_await asio::co_spawn(s_->GetExecutor(), ReadBufferOn(s_, st_, &b), use_awaitable);
  }
  co_return co_await s_->StreamReadBuffer(st_, b);
}

asio::awaitable<std::error_code> StreamConn::WriteBuffer(buf::Buffer b) {
  auto cur = co_await asio::this_coro::executor;
  if (cur != s_->GetExecutor()) {
    co_return co_await asio::co_spawn(s_->GetExecutor(), WriteBufferOn(s_, st_, std::move(b)), use_awaitable);
  }
  co_return co_await s_->StreamWriteBuffer(st_, std::move(b));
}

std::error_code StreamConn::Close() {
  auto s = s_;
  auto st = st_;
  asio::dispatch(s->GetExecutor(), [s, st] { s->StreamClose(st); });
  return {};
}

std::error_code StreamConn::CloseWrite() {
  auto s = s_;
  auto st = st_;
  asio::dispatch(s->GetExecutor(), [s, st] { s->StreamCloseWrite(st); });
  return {};
}

net::Address StreamConn::LocalAddr() const { return s_->Underlying()->LocalAddr(); }
net::Address StreamConn::RemoteAddr() const { return s_->Underlying()->RemoteAddr(); }

}  // namespace

std::shared_ptr<Session> Session::Client(net::ConnPtr conn, const SessionConfig& cfg) {
  const PadSource& pad = cfg.pad ? *cfg.pad : PadSource::Random();
  std::vector<uint8_t> preface;
  if (cfg.preface) AppendPreface(preface, cfg.protocol, cfg.padding, pad);
  auto layer = std::make_shared<SessionLayerConn>(std::move(conn), cfg.padding, std::move(preface), pad);
  if (cfg.protocol == Protocol::H2Mux) return NewH2Session(std::move(layer), cfg, true);
  auto s = std::make_shared<SessionImpl>(layer, layer, cfg, true);
  s->version_ = cfg.protocol == Protocol::Smux ? cfg.smux_version : 0;
  s->Start();
  return s;
}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::Server(net::ConnPtr conn, SessionConfig cfg) {
  if (!cfg.preface && cfg.protocol != Protocol::H2Mux) {
    auto s = std::make_shared<SessionImpl>(std::move(conn), std::shared_ptr<SessionLayerConn>{}, cfg, false);
    s->Start();
    co_return std::shared_ptr<Session>(s);
  }
  // Exactly the preface: each read takes only what its fields say is
  // still to come, so nothing after it is read here.
  std::vector<uint8_t> b;
  auto more = [](net::Conn& c, std::vector<uint8_t>& buf, size_t n) -> asio::awaitable<std::error_code> {
    size_t at = buf.size();
    buf.resize(at + n);
    co_return co_await net::ReadFull(c, std::span(buf).subspan(at));
  };
  std::error_code ec = co_await more(*conn, b, 2);
  if (!ec && b[0] == 1) ec = co_await more(*conn, b, 1);
  if (!ec && b.size() == 3 && b[2] == 1) ec = co_await more(*conn, b, 2);
  if (!ec && b.size() == 5) ec = co_await more(*conn, b, static_cast<size_t>(b[3] << 8 | b[4]));
  if (ec) co_return Error::Wrap("mux: read preface", Error(ec));
  Preface p;
  auto n = ParsePreface(b, p);
  if (!n) co_return n.error();
  cfg.protocol = p.protocol;
  cfg.padding = p.padding;
  // Only padded records need the session layer on this side.
  std::shared_ptr<SessionLayerConn> layer;
  if (p.padding) {
    layer = std::make_shared<SessionLayerConn>(std::move(conn), true, std::vector<uint8_t>{},
                                               cfg.pad ? *cfg.pad : PadSource::Random());
    conn = layer;
  }
  if (p.protocol == Protocol::H2Mux) co_return NewH2Session(std::move(conn), cfg, false);
  auto s = std::make_shared<SessionImpl>(std::move(conn), std::move(layer), cfg, false);
  s->Start();
  co_return std::shared_ptr<Session>(s);
}

namespace {

// The request rides on the first write; the status is read before the
// first data is handed out.
class ClientStream final : public net::WrapperConn {
 public:
  ClientStream(net::ConnPtr c, uint16_t flags, socks5::Addr dest) : net::WrapperConn(std::move(c)) {
    AppendStreamRequest(request_, flags, dest);
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  // Through Read and Write while they still add the request or take the
  // status, then straight to the stream.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (status_read_) return conn_->ReadBuffer(b);
    return net::Conn::ReadBuffer(b);
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    if (request_.empty()) return conn_->WriteBuffer(std::move(b));
    return net::Conn::WriteBuffer(std::move(b));
  }
  bool TakesBuffers() const override { return conn_->TakesBuffers(); }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (request_.empty()) co_return co_await conn_->Write(b);
    std::vector<uint8_t> first = std::move(request_);
    request_.clear();
    size_t head = first.size();
    first.insert(first.end(), b.begin(), b.end());
    auto r = co_await conn_->Write(first);
    r.n = r.n > head ? r.n - head : 0;
    co_return r;
  }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (!request_.empty()) {
      auto w = co_await Write({});
      if (w.ec) co_return net::IoResult{0, w.ec};
    }
    while (!status_read_) {
      // One byte at a time: no data past the status is taken here.
      uint8_t one = 0;
      auto r = co_await conn_->Read(std::span(&one, 1));
      if (r.ec) {
        if (r.ec == make_error_code(NetErrc::eof)) r.ec = make_error_code(NetErrc::unexpected_eof);
        co_return net::IoResult{0, r.ec};
      }
      pending_.push_back(one);
      StreamStatus st;
      auto n = ParseStatus(pending_, st);
      if (!n) {
        err_ = n.error();
        conn_->Close();
        co_return net::IoResult{0, std::make_error_code(std::errc::protocol_error)};
      }
      if (*n == 0) continue;
      status_read_ = true;
      if (!st.ok) {
        err_ = Error::New(st.error);
        conn_->Close();
        co_return net::IoResult{0, std::make_error_code(std::errc::connection_refused)};
      }
    }
    co_return co_await conn_->Read(b);
  }

  // The server's error text of a refused stream.
  const Error& StatusError() const { return err_; }

 private:
  std::vector<uint8_t> request_;
  std::vector<uint8_t> pending_;
  bool status_read_ = false;
  Error err_;
};

}  // namespace

net::ConnPtr NewClientStream(net::ConnPtr stream, uint16_t flags, socks5::Addr destination) {
  return std::make_shared<ClientStream>(std::move(stream), flags, std::move(destination));
}

asio::awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& stream) {
  uint8_t flags[2];
  if (auto ec = co_await net::ReadFull(stream, flags)) co_return Error::Wrap("mux: read stream request", Error(ec));
  auto a = co_await socks5::ReadAddr0(stream);
  if (!a) co_return Error::Wrap("mux: read stream request", a.error());
  co_return StreamRequest{static_cast<uint16_t>(flags[0] << 8 | flags[1]), std::move(*a)};
}

asio::awaitable<std::error_code> WriteStatus(net::Conn& stream, const Error& err) {
  std::vector<uint8_t> out;
  if (err) {
    AppendStatusError(out, err.Message());
  } else {
    AppendStatusOK(out);
  }
  auto r = co_await stream.Write(out);
  if (err) {
    stream.CloseWrite();
    stream.Close();
  }
  co_return r.ec;
}

}  // namespace veltrane::transport::mux
