#include "core/common/net/relay.h"

#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace veltrane::net {
namespace {

using Counters = std::vector<ByteCounter*>;

void Count(const Counters& cs, int64_t n) {
  for (auto* c : cs) c->Add(n);
}

std::error_code Errno(int e) { return {e, std::system_category()}; }

// What a copy works on, settled before it moves a byte: the innermost
// writer and reader it may use, the counters of the wrappers it bypasses,
// and the bytes wrappers held (each counted by the read counters of the
// links above the one that held it).
struct Plan {
  struct Held {
    buf::Buffer b;
    size_t counters;  // how many of rc count it
  };
  ConnPtr w, r;
  Counters rc, wc;
  std::vector<Held> held;
  // r is not replaceable yet but may become so: look again as bytes flow.
  bool recheck = false;
  // Bytes written before the copy went on under this plan.
  int64_t done = 0;
};

// Takes the held bytes of r and of every link below it that a read may go
// to directly, down to the innermost reader the copy may use.
void WalkReader(Plan& p) {
  for (;;) {
    while (auto held = p.r->ReadCached()) {
      if (held->IsEmpty()) break;
      p.held.push_back({std::move(*held), p.rc.size()});
    }
    if (!p.r->ReaderReplaceable()) break;
    auto up = p.r->Upstream();
    if (!up) break;
    if (auto* c = p.r->ReadCounter()) p.rc.push_back(c);
    p.r = std::move(up);
  }
  p.recheck = p.r->ReaderPossiblyReplaceable();
}

// Moves the plan's writer down past every link that may be bypassed now;
// true when it moved. A writer that becomes replaceable once bytes have
// passed it (a request sent with the first write, a flow gone direct) is
// bypassed from its next write on.
bool WalkWriter(Plan& p) {
  bool moved = false;
  while (p.w->WriterReplaceable()) {
    auto up = p.w->Upstream();
    if (!up) break;
    if (auto* c = p.w->WriteCounter()) p.wc.push_back(c);
    p.w = std::move(up);
    moved = true;
  }
  return moved;
}

asio::awaitable<CopyResult> Run(Plan p);

// The copy goes on under a plan changed after res's bytes.
asio::awaitable<CopyResult> GoOn(Plan p, const CopyResult& res) {
  p.done = res.n;
  return Run(std::move(p));
}

// The held bytes go first.
asio::awaitable<std::error_code> WriteHeld(Plan& p, CopyResult& res) {
  for (auto& h : p.held) {
    auto n = static_cast<int64_t>(h.b.Len());
    for (size_t i = 0; i < h.counters; ++i) p.rc[i]->Add(n);
    if (auto ec = co_await p.w->WriteBuffer(std::move(h.b))) co_return ec;
    res.n += n;
    Count(p.wc, n);
  }
  p.held.clear();
  co_return std::error_code{};
}

bool WouldBlock(const std::error_code& ec) { return ec == std::errc::operation_would_block; }

// splice(2) into a socket whose peer is gone raises SIGPIPE (it has no
// MSG_NOSIGNAL). A network process must not die of that: ignore it unless
// the program chose a handler of its own.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// One splice moves up to this much; pipes are asked for this capacity. A
// pipe's pages are taken only while it holds data.
constexpr size_t kSpliceChunk = 1 << 18;
// Idle pipes a thread keeps for its next bursts.
constexpr size_t kPipesKept = 16;
// The splice pair copies reads of up to this much through the thread's
// scratch: for a short transfer recv and send cost less than a pipe's two
// splices. A read that fills it starts splicing for the direction.
constexpr size_t kCopyChunk = buf::PacketBufferSize;

std::span<uint8_t> Scratch() {
  thread_local std::array<uint8_t, kCopyChunk> scratch;
  return scratch;
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : rd_(std::exchange(o.rd_, -1)), wr_(std::exchange(o.wr_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    std::swap(rd_, o.rd_);
    std::swap(wr_, o.wr_);
    return *this;
  }
  ~Pipe() {
    if (rd_ >= 0) ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
  }
  std::error_code Open() {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Errno(errno);
    rd_ = p[0];
    wr_ = p[1];
    // Best effort: a user over its pipe allowance keeps the default size.
    ::fcntl(wr_, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    return {};
  }
  explicit operator bool() const { return rd_ >= 0; }
  int rd() const { return rd_; }
  int wr() const { return wr_; }

 private:
  int rd_ = -1, wr_ = -1;
};

// Empty pipes for splicing, per thread: a copy holds one only while bytes
// flow, so idle relays hold none and the pipes in use stay few.
class PipePool {
 public:
  std::error_code Get(Pipe& p) {
    if (!free_.empty()) {
      p = std::move(free_.back());
      free_.pop_back();
      return {};
    }
    return p.Open();
  }
  // p must be empty.
  void Put(Pipe& p) {
    if (p && free_.size() < kPipesKept) free_.push_back(std::move(p));
    p = Pipe();
  }

 private:
  std::vector<Pipe> free_;
};

PipePool& Pipes() {
  thread_local PipePool pool;
  return pool;
}

// Socket to pipe to socket, without the bytes entering user space. The pipe
// comes from the thread's pool once the source has data and goes back each
// time the source is drained.
asio::awaitable<CopyResult> SpliceCopy(Plan p, std::shared_ptr<TcpConn> dst, std::shared_ptr<TcpConn> src) {
  CopyResult res{p.done, {}};
  if (auto ec = co_await WriteHeld(p, res)) {
    res.ec = ec;
    co_return res;
  }
  const Counters& rc = p.rc;
  const Counters& wc = p.wc;
  IgnoreSigpipeOnce();
  // Closed on a failure, when it may still hold bytes.
  Pipe pipe;
  for (;;) {
    ssize_t n;
    for (;;) {
      if (!pipe) {
        if (auto ec = co_await src->WaitReadable()) {
          res.ec = ec;
          co_return res;
        }
        if (auto ec = Pipes().Get(pipe)) {
          res.ec = ec;
          co_return res;
        }
      }
      if (src->Closed()) {
        res.ec = make_error_code(NetErrc::closed);
        co_return res;
      }
      if (src->ReadDeadlinePassed()) {
        res.ec = make_error_code(NetErrc::timeout);
        co_return res;
      }
      n = ::splice(src->NativeHandle(), nullptr, pipe.wr(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) break;
      int e = errno;
      if (e == EINTR) continue;
      // The pipe is empty here, so this is the socket having no data.
      if (e != EAGAIN) {
        res.ec = Errno(e);
        co_return res;
      }
      Pipes().Put(pipe);
    }
    if (n == 0) {  // end of stream
      Pipes().Put(pipe);
      co_return res;
    }
    Count(rc, n);
    size_t pending = static_cast<size_t>(n);
    while (pending > 0) {
      if (dst->Closed()) {
        res.ec = make_error_code(NetErrc::closed);
        co_return res;
      }
      if (dst->WriteDeadlinePassed()) {
        res.ec = make_error_code(NetErrc::timeout);
        co_return res;
      }
      ssize_t m =
          ::splice(pipe.rd(), nullptr, dst->NativeHandle(), nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        res.n += m;
        Count(wc, m);
        continue;
      }
      int e = m == 0 ? EPIPE : errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) {
        res.ec = Errno(e);
        co_return res;
      }
      if (auto ec = co_await dst->WaitWritable()) {
        res.ec = ec;
        co_return res;
      }
    }
  }
}

// A socket source: wait for data with no buffer held, then read what is
// there into a pooled buffer and give the buffer back once the socket is
// drained, so an idle copy holds no buffer.
asio::awaitable<CopyResult> ReadyCopy(Plan p, std::shared_ptr<TcpConn> src) {
  CopyResult res{p.done, {}};
  if (auto ec = co_await WriteHeld(p, res)) {
    res.ec = ec;
    co_return res;
  }
  const ConnPtr& dst = p.w;
  const Counters& rc = p.rc;
  const Counters& wc = p.wc;
  // Reads of whole chunks of a framing writer: 32768 bytes would leave a
  // 2-byte chunk behind every two full ones of 16383.
  size_t want = buf::StreamBufferSize;
  if (const size_t chunk = dst->WriteChunk(); chunk && chunk <= want) want -= want % chunk;
  for (;;) {
    if (auto ec = co_await src->WaitReadable()) {
      res.ec = ec;
      co_return res;
    }
    buf::Buffer b;
    for (;;) {
      if (!b.Cap()) b = buf::Buffer::NewSize(buf::StreamBufferSize);
      auto r = src->TryRead(b.FreeBytes().first(want));
      if (WouldBlock(r.ec)) break;
      if (r.n > 0) {
        Count(rc, static_cast<int64_t>(r.n));
        auto w = co_await dst->Write(b.FreeBytes().first(r.n));
        res.n += static_cast<int64_t>(w.n);
        Count(wc, static_cast<int64_t>(w.n));
        if (w.ec) {
          res.ec = w.ec;
          co_return res;
        }
      }
      if (r.ec) {
        if (!IsEOFCode(r.ec)) res.ec = r.ec;
        co_return res;
      }
      if (WalkWriter(p)) co_return co_await GoOn(std::move(p), res);
    }
  }
}

// What a socket source is read into for a writer that keeps the buffers it
// is given (a framing queue, which frames them where they lie): the pool's
// largest buffers (its class of 65536 bytes, which NewSize reaches for
// 65535 and the class's spare byte), two at once in one system call. A
// read is what sends the peer its window updates, so fewer, larger reads
// save those too. A copy whose writer makes it wait holds what it read:
// four buffers a read saved few more calls than two, and with 100 copies
// waiting on one session took half again as much fresh memory.
constexpr size_t kGivenBufferSize = 65536;
constexpr size_t kGivenBuffers = 2;

buf::Buffer NewGivenBuffer() {
  buf::Buffer b = buf::Buffer::NewSize(kGivenBufferSize - 1);
  b.OverCap(1);
  return b;
}

// TryRead into the first want bytes of each buffer's free room, in order,
// with one system call.
IoResult TryReadInto(TcpConn& src, std::span<buf::Buffer> bufs, size_t want) {
  std::array<std::span<uint8_t>, kGivenBuffers> parts;
  for (size_t i = 0; i < bufs.size(); ++i) parts[i] = bufs[i].FreeBytes().first(std::min(want, bufs[i].FreeLen()));
  return src.TryReadV(std::span(parts).first(bufs.size()));
}

// ReadyCopy for a writer that takes buffers: each filled buffer is handed
// over whole, and one a read left empty goes back at once.
asio::awaitable<CopyResult> GiveCopy(Plan p, std::shared_ptr<TcpConn> src) {
  CopyResult res{p.done, {}};
  if (auto ec = co_await WriteHeld(p, res)) {
    res.ec = ec;
    co_return res;
  }
  const ConnPtr& dst = p.w;
  const Counters& rc = p.rc;
  const Counters& wc = p.wc;
  size_t want = kGivenBufferSize;
  if (const size_t chunk = dst->WriteChunk(); chunk && chunk <= want) want -= want % chunk;
  for (;;) {
    if (auto ec = co_await src->WaitReadable()) {
      res.ec = ec;
      co_return res;
    }
    std::array<buf::Buffer, kGivenBuffers> bufs;
    for (;;) {
      for (auto& b : bufs) {
        if (!b.Cap()) b = NewGivenBuffer();
      }
      auto r = TryReadInto(*src, bufs, want);
      if (WouldBlock(r.ec)) break;
      if (r.n > 0) Count(rc, static_cast<int64_t>(r.n));
      // A buffer the read left empty goes back before a write may wait.
      for (size_t i = (r.n + want - 1) / want; i < bufs.size(); ++i) bufs[i].Release();
      for (size_t i = 0, left = r.n; left > 0; ++i) {
        const size_t n = std::min({left, want, bufs[i].FreeLen()});
        left -= n;
        bufs[i].Extend(n);
        const std::error_code ec = co_await dst->WriteBuffer(std::move(bufs[i]));
        if (ec) {
          res.ec = ec;
          co_return res;
        }
        res.n += static_cast<int64_t>(n);
        Count(wc, static_cast<int64_t>(n));
      }
      if (r.ec) {
        if (!IsEOFCode(r.ec)) res.ec = r.ec;
        co_return res;
      }
      if (WalkWriter(p)) co_return co_await GoOn(std::move(p), res);
    }
  }
}

asio::awaitable<CopyResult> BufferCopy(Plan p) {
  CopyResult res{p.done, {}};
  if (auto ec = co_await WriteHeld(p, res)) {
    res.ec = ec;
    co_return res;
  }
  const ConnPtr& dst = p.w;
  const ConnPtr& src = p.r;
  const Counters& rc = p.rc;
  const Counters& wc = p.wc;
  // A source that can wait for data with no buffer held gets one only
  // while it has data, so an idle copy holds none.
  const bool ready = src->WaitsReadable();
  const bool give = dst->TakesBuffers();
  // Several frames a read, written on at once: with 32 KiB the writes cost
  // more than opening the frames.
  const bool large = ready && src->ReadsFramesInBulk();
  buf::Buffer b;
  for (;;) {
    if (ready) {
      if (auto ec = co_await src->WaitReadable()) {
        res.ec = ec;
        co_return res;
      }
    }
    if (!b.Cap()) b = large ? NewGivenBuffer() : buf::Buffer::NewSize(buf::StreamBufferSize);
    b.Reset();
    auto ec = co_await src->ReadBuffer(b);
    if (!b.IsEmpty()) {
      Count(rc, static_cast<int64_t>(b.Len()));
      IoResult w;
      if (give) {
        const size_t n = b.Len();
        w.ec = co_await dst->WriteBuffer(std::move(b));
        if (!w.ec) w.n = n;
      } else {
        w = co_await dst->Write(b.Bytes());
      }
      res.n += static_cast<int64_t>(w.n);
      Count(wc, static_cast<int64_t>(w.n));
      if (w.ec) {
        res.ec = w.ec;
        co_return res;
      }
    }
    if (ec) {
      if (!IsEOFCode(ec)) res.ec = ec;
      co_return res;
    }
    const bool reader = p.recheck && src->ReaderReplaceable();
    if (WalkWriter(p) || reader) {
      // A link may be bypassed now: go on under a new plan.
      b.Release();
      if (reader) WalkReader(p);
      co_return co_await GoOn(std::move(p), res);
    }
    // A buffer the source handed over in place of ours is not read into.
    if (ready || !b.IsManaged()) b.Release();
  }
}

asio::awaitable<CopyResult> Run(Plan p) {
  if (auto rt = std::dynamic_pointer_cast<TcpConn>(p.r)) {
    if (auto wt = std::dynamic_pointer_cast<TcpConn>(p.w))
      return SpliceCopy(std::move(p), std::move(wt), std::move(rt));
    if (p.w->TakesBuffers()) return GiveCopy(std::move(p), std::move(rt));
    return ReadyCopy(std::move(p), std::move(rt));
  }
  return BufferCopy(std::move(p));
}

Plan MakePlan(ConnPtr dst, ConnPtr src) {
  Plan p;
  p.w = std::move(dst);
  WalkWriter(p);
  // Held bytes link by link (taking them reads nothing), then the innermost
  // reader we may use.
  p.r = std::move(src);
  WalkReader(p);
  return p;
}

// The end of one direction of a relay: a clean end becomes a half-close of
// dst, a failure closes it.
void EndDirection(const ConnPtr& dst, const CopyResult& r) {
  if (r.ec) {
    dst->Close();
  } else {
    CloseWriteChain(dst);
  }
}

// Both directions of a relay between two plain TCP sockets on one executor,
// driven by readiness callbacks: while the relay is idle nothing waits but
// one readiness operation per socket, and no coroutine frame.
class SplicePair : public std::enable_shared_from_this<SplicePair> {
 public:
  struct Dir {
    std::shared_ptr<TcpConn> src, dst;
    ConnPtr end;  // the outermost destination, half-closed or closed at the end
    Counters rc, wc;
    std::vector<Plan::Held> held;
    bool heldCounted = false;  // the front held buffer's read counts are in
    Pipe pipe;
    size_t pending = 0;  // bytes in the pipe still to write
    bool readable = false;  // woken by the source's readiness
    bool bulk = false;      // a read filled the scratch: splice from now on
    CopyResult res;
    bool finished = false;
  };

  // The pair for plans whose innermost ends are TCP sockets on ex, or none.
  static std::shared_ptr<SplicePair> For(const asio::any_io_executor& ex, Plan& lr, ConnPtr right, Plan& rl,
                                         ConnPtr left) {
    if (!Fits(ex, lr) || !Fits(ex, rl)) return nullptr;
    auto pair = std::make_shared<SplicePair>();
    pair->Take(pair->dirs_[0], lr, std::move(right));
    pair->Take(pair->dirs_[1], rl, std::move(left));
    return pair;
  }

  SplicePair() = default;

  // Runs both directions to their ends; a cancellation of the caller closes
  // both sockets and returns at once (the directions then end by
  // themselves).
  asio::awaitable<void> Run(RelayResult* out) {
    auto self = shared_from_this();
    out_ = out;
    done_ = std::make_unique<asio::steady_timer>(dirs_[0].src->GetExecutor(), asio::steady_timer::time_point::max());
    IgnoreSigpipeOnce();
    Step(0);
    Step(1);
    while (!(dirs_[0].finished && dirs_[1].finished)) {
      co_await done_->async_wait(use_nothrow);
      if (dirs_[0].finished && dirs_[1].finished) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        out_ = nullptr;  // the caller's frame ends with ours
        for (Dir& d : dirs_) {
          d.src->Close();
          d.dst->Close();
        }
        co_return;
      }
    }
    out_ = nullptr;
    Report(out);
  }

  // Runs both directions with no frame waiting for them: once both have
  // ended, *out is filled in, both ends are closed and ended runs.
  void Start(RelayResult* out, std::function<void()> ended) {
    out_ = out;
    ended_ = std::move(ended);
    IgnoreSigpipeOnce();
    Step(0);
    Step(1);
  }

 private:
  static bool Fits(const asio::any_io_executor& ex, const Plan& p) {
    auto* src = dynamic_cast<TcpConn*>(p.r.get());
    auto* dst = dynamic_cast<TcpConn*>(p.w.get());
    return src && dst && src->GetExecutor() == ex && dst->GetExecutor() == ex;
  }

  void Report(RelayResult* out) const {
    if (!out) return;
    out->toRight = dirs_[0].res;
    out->toLeft = dirs_[1].res;
    out->toRightEndedFirst = toRightFirst_;
  }

  void Take(Dir& d, Plan& p, ConnPtr end) {
    d.src = std::static_pointer_cast<TcpConn>(p.r);
    d.dst = std::static_pointer_cast<TcpConn>(p.w);
    d.end = std::move(end);
    d.rc = std::move(p.rc);
    d.wc = std::move(p.wc);
    d.held = std::move(p.held);
    d.res.n = p.done;
  }

  void Finish(int i, std::error_code ec) {
    Dir& d = dirs_[i];
    d.res.ec = ec;
    d.finished = true;
    if (i == 0 && !dirs_[1].finished) {
      toRightFirst_ = true;
      if (out_ && out_->toRightEnded) {
        out_->toRight = d.res;
        out_->toRightEnded(*out_);
      }
    }
    // A pipe left after a failure may hold bytes: it is closed, not pooled.
    d.pipe = Pipe();
    if (i == 1 && out_ && out_->toLeftEnding) {
      out_->toLeft = d.res;
      out_->toLeftEnding(*out_);
    }
    EndDirection(d.end, d.res);
    if (!(dirs_[0].finished && dirs_[1].finished)) return;
    if (done_) done_->cancel();
    // Posted: the last direction may end inside Start, before its caller
    // is done with what ended_ releases.
    if (ended_) asio::post(d.src->GetExecutor(), [self = shared_from_this()] { self->End(); });
  }

  // Start's end, as Relay's: both ends closed, then the caller told.
  void End() {
    Report(out_);
    dirs_[1].end->Close();
    dirs_[0].end->Close();
    auto ended = std::move(ended_);
    ended();
  }

  void WaitReadable(int i) {
    dirs_[i].src->AsyncWaitReadable([self = shared_from_this(), i](std::error_code ec) {
      if (ec) return self->Finish(i, ec);
      self->dirs_[i].readable = true;
      self->Step(i);
    });
  }

  void WaitWritable(int i) {
    dirs_[i].dst->AsyncWaitWritable([self = shared_from_this(), i](std::error_code ec) {
      if (ec) return self->Finish(i, ec);
      self->Step(i);
    });
  }

  // One read into the scratch and as much of it as the destination takes
  // now; the rest waits in held. Gives what ends the direction (no error
  // at the end of the stream), or nothing while it goes on; readable stays
  // set when the read filled the scratch.
  static std::optional<std::error_code> CopyChunk(Dir& d, int out) {
    std::span<uint8_t> chunk = Scratch();
    ssize_t n;
    do {
      n = ::recv(d.src->NativeHandle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::error_code{};
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
      return Errno(e);
    }
    Count(d.rc, n);
    const auto got = static_cast<size_t>(n);
    if (got == chunk.size()) d.bulk = d.readable = true;
    if (d.dst->Closed()) return make_error_code(NetErrc::closed);
    if (d.dst->WriteDeadlinePassed()) return make_error_code(NetErrc::timeout);
    ssize_t m;
    do {
      m = ::send(out, chunk.data(), got, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (m < 0 && errno == EINTR);
    if (m < 0) {
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK) return Errno(e);
      m = 0;
    }
    d.res.n += m;
    Count(d.wc, m);
    if (static_cast<size_t>(m) < got) {
      // Read counts are in already: the held bytes count none again.
      auto rest = buf::Buffer::NewSize(got - static_cast<size_t>(m));
      rest.Write(chunk.subspan(static_cast<size_t>(m), got - static_cast<size_t>(m)));
      d.held.push_back({std::move(rest), 0});
      d.heldCounted = false;
    }
    return std::nullopt;
  }

  // Moves what can move now and arms the next wait, or ends the direction.
  void Step(int i) {
    Dir& d = dirs_[i];
    const int out = d.dst->NativeHandle();
    // What the wrappers held goes first.
    while (!d.held.empty()) {
      auto& h = d.held.front();
      if (!d.heldCounted) {
        for (size_t k = 0; k < h.counters; ++k) d.rc[k]->Add(static_cast<int64_t>(h.b.Len()));
        d.heldCounted = true;
      }
      if (d.dst->Closed()) return Finish(i, make_error_code(NetErrc::closed));
      if (d.dst->WriteDeadlinePassed()) return Finish(i, make_error_code(NetErrc::timeout));
      ssize_t n = ::send(out, h.b.Bytes().data(), h.b.Len(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        h.b.Advance(static_cast<size_t>(n));
        d.res.n += n;
        Count(d.wc, n);
        if (h.b.IsEmpty()) {
          d.held.erase(d.held.begin());
          d.heldCounted = false;
        }
        continue;
      }
      int e = errno;
      if (n < 0 && e == EINTR) continue;
      if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) return Finish(i, Errno(e));
      return WaitWritable(i);
    }
    for (;;) {
      while (d.pending > 0) {
        if (d.dst->Closed()) return Finish(i, make_error_code(NetErrc::closed));
        if (d.dst->WriteDeadlinePassed()) return Finish(i, make_error_code(NetErrc::timeout));
        ssize_t m = ::splice(d.pipe.rd(), nullptr, out, nullptr, d.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          d.pending -= static_cast<size_t>(m);
          d.res.n += m;
          Count(d.wc, m);
          continue;
        }
        int e = m == 0 ? EPIPE : errno;
        if (e == EINTR) continue;
        if (e != EAGAIN) return Finish(i, Errno(e));
        return WaitWritable(i);
      }
      if (!d.pipe) {
        // A pipe only once the socket has data.
        if (!d.readable) return WaitReadable(i);
        d.readable = false;
        if (!d.bulk) {
          if (d.src->Closed()) return Finish(i, make_error_code(NetErrc::closed));
          if (d.src->ReadDeadlinePassed()) return Finish(i, make_error_code(NetErrc::timeout));
          if (auto ec = CopyChunk(d, out)) return Finish(i, *ec);
          if (!d.held.empty()) return WaitWritable(i);
          // A short read drained the socket: the wait re-arms and sees
          // bytes that came meanwhile.
          if (!d.readable) return WaitReadable(i);
          continue;
        }
        if (auto ec = Pipes().Get(d.pipe)) return Finish(i, ec);
      }
      if (d.src->Closed()) return Finish(i, make_error_code(NetErrc::closed));
      if (d.src->ReadDeadlinePassed()) return Finish(i, make_error_code(NetErrc::timeout));
      ssize_t n = ::splice(d.src->NativeHandle(), nullptr, d.pipe.wr(), nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        Count(d.rc, n);
        d.pending = static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {  // end of stream
        Pipes().Put(d.pipe);
        return Finish(i, {});
      }
      int e = errno;
      if (e == EINTR) continue;
      // The pipe is empty here, so this is the socket having no data.
      if (e != EAGAIN) return Finish(i, Errno(e));
      Pipes().Put(d.pipe);
      return WaitReadable(i);
    }
  }

  Dir dirs_[2];
  bool toRightFirst_ = false;
  RelayResult* out_ = nullptr;  // while Run waits, or until Start's end
  // Run's wait, cancelled once both directions have ended; on the heap, as
  // a relay started by Start has none.
  std::unique_ptr<asio::steady_timer> done_;
  std::function<void()> ended_;  // Start's
};


}  // namespace

// Not a coroutine itself: the plan is made at once and only the loop's
// frame stays alive while the copy waits, which keeps idle relays small.
asio::awaitable<CopyResult> Copy(ConnPtr dst, ConnPtr src) { return Run(MakePlan(std::move(dst), std::move(src))); }

std::error_code CloseWriteChain(const ConnPtr& c) {
  for (ConnPtr cur = c; cur;) {
    if (cur->CanCloseWrite()) return cur->CloseWrite();
    ConnPtr next = cur->Upstream();
    if (!next) next = cur->NetConn();
    cur = std::move(next);
  }
  return c->Close();
}

namespace {

// A coroutine per direction, for pairs the splice pair does not take.
asio::awaitable<void> RelayCopies(ConnPtr left, ConnPtr right, Plan rl, Plan lr, RelayResult* out) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<runtime::AsyncEvent>();
  // Right to left in a task of its own; its end is handled in the
  // completion, so no frame of ours waits beside the copy's. out outlives
  // the completion: this frame waits for it.
  asio::co_spawn(ex, Run(std::move(rl)), [left, done, out](std::exception_ptr ep, CopyResult r) {
    if (ep) {
      runtime::ReportFailure("relay", ep);
      left->Close();
    } else {
      if (out) {
        out->toLeft = r;
        if (out->toLeftEnding) out->toLeftEnding(*out);
      }
      EndDirection(left, r);
    }
    done->Set();
  });
  auto r = co_await Run(std::move(lr));
  if (out) {
    out->toRight = r;
    out->toRightEndedFirst = !done->IsSet();
    if (out->toRightEndedFirst && out->toRightEnded) out->toRightEnded(*out);
  }
  EndDirection(right, r);
  co_await done->Wait();
}

}  // namespace

asio::awaitable<void> Relay(ConnPtr left, ConnPtr right) { return Relay(std::move(left), std::move(right), nullptr); }

namespace {

// However the relay ends, both connections end closed.
struct CloseBoth {
  ConnPtr l, r;
  ~CloseBoth() {
    l->Close();
    r->Close();
  }
};

// The plans live on the heap, not in the relay's frame, which stays for the
// relay's whole life.
struct Plans {
  Plan rl, lr;
};

// StartRelay's task for pairs the splice pair does not take.
asio::awaitable<void> PlannedCopies(ConnPtr left, ConnPtr right, std::unique_ptr<Plans> plans, RelayResult* out) {
  CloseBoth final_step{left, right};
  auto copies = RelayCopies(left, right, std::move(plans->rl), std::move(plans->lr), out);
  plans.reset();
  co_await std::move(copies);
}

}  // namespace

asio::awaitable<void> Relay(ConnPtr left, ConnPtr right, RelayResult* out) {
  CloseBoth final_step{left, right};
  auto ex = co_await asio::this_coro::executor;
  auto plans = std::make_unique<Plans>();
  plans->rl = MakePlan(left, right);
  plans->lr = MakePlan(right, left);
  if (auto pair = SplicePair::For(ex, plans->lr, right, plans->rl, left)) {
    plans.reset();
    co_await pair->Run(out);
    co_return;
  }
  auto copies = RelayCopies(left, right, std::move(plans->rl), std::move(plans->lr), out);
  plans.reset();
  co_await std::move(copies);
}

void StartRelay(const asio::any_io_executor& ex, ConnPtr left, ConnPtr right, RelayResult* out,
                std::function<void()> ended) {
  auto plans = std::make_unique<Plans>();
  plans->rl = MakePlan(left, right);
  plans->lr = MakePlan(right, left);
  if (auto pair = SplicePair::For(ex, plans->lr, right, plans->rl, left)) {
    pair->Start(out, std::move(ended));
    return;
  }
  asio::co_spawn(ex, PlannedCopies(std::move(left), std::move(right), std::move(plans), out),
                 [ended = std::move(ended)](std::exception_ptr ep) {
                   if (ep) runtime::ReportFailure("relay", ep);
                   ended();
                 });
}

asio::awaitable<Error> RelayContext(Context::Ptr ctx, ConnPtr left, ConnPtr right) {
  if (!ctx->CanEnd()) {
    co_await Relay(std::move(left), std::move(right));
    co_return Error{};
  }
  auto closed = std::make_shared<runtime::AsyncEvent>();
  auto ex = co_await asio::this_coro::executor;
  auto handle = ctx->AfterFunc(ex, [left, right, closed] {
    left->Close();
    right->Close();
    closed->Set();
  });
  // Should the relay throw, the after-function must not outlive it holding the connections.
  struct StopOnExit {
    std::shared_ptr<Context::AfterFuncHandle> h;
    bool armed = true;
    ~StopOnExit() {
      if (armed) h->Stop();
    }
  } guard{handle};
  co_await Relay(left, right);
  guard.armed = false;
  if (handle->Stop()) co_return Error{};
  co_await closed->Wait();
  co_return ctx->Err();
}

}  // namespace veltrane::net
