#include "core/common/net/bufconn.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace veltrane::net {
namespace {

using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs the tasks side by side on the caller's executor until all have ended.
asio::awaitable<void> All(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<size_t>(tasks.size());
  auto done = std::make_shared<runtime::AsyncEvent>();
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [left, done](std::exception_ptr ep) {
      if (ep) ADD_FAILURE() << "task failed";
      if (--*left == 0) done->Set();
    });
  }
  co_await done->Wait();
}

asio::awaitable<void> All(asio::awaitable<void> a, asio::awaitable<void> b, asio::awaitable<void> c = {}) {
  std::vector<asio::awaitable<void>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  if (c.valid()) v.push_back(std::move(c));
  co_await All(std::move(v));
}

struct Counter : ByteCounter {
  std::atomic<int64_t> n{0};
  void Add(int64_t k) override { n += k; }
};

// Forwards everything; counts what passes it, and names its counters so a
// copy that bypasses it keeps counting.
class Counting : public Conn {
 public:
  explicit Counting(ConnPtr up) : up_(std::move(up)) {}
  Counter reads, writes;
  asio::any_io_executor GetExecutor() const override { return up_->GetExecutor(); }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await up_->Read(b);
    reads.Add(static_cast<int64_t>(r.n));
    co_return r;
  }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await up_->Write(b);
    writes.Add(static_cast<int64_t>(r.n));
    co_return r;
  }
  std::error_code Close() override { return up_->Close(); }
  Address LocalAddr() const override { return up_->LocalAddr(); }
  Address RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { up_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return up_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  ByteCounter* ReadCounter() const override { return const_cast<Counter*>(&reads); }
  ByteCounter* WriteCounter() const override { return const_cast<Counter*>(&writes); }

 private:
  ConnPtr up_;
};

// Forwards everything and may not be bypassed.
class Opaque : public Conn {
 public:
  explicit Opaque(ConnPtr up) : up_(std::move(up)) {}
  asio::any_io_executor GetExecutor() const override { return up_->GetExecutor(); }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override { return up_->Read(b); }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { return up_->Write(b); }
  std::error_code Close() override { return up_->Close(); }
  Address LocalAddr() const override { return up_->LocalAddr(); }
  Address RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { up_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return up_; }

 private:
  ConnPtr up_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

asio::awaitable<void> WriteAll(std::shared_ptr<TcpConn> c, const std::string* data) {
  auto w = co_await c->Write(Bytes(*data));
  EXPECT_FALSE(w.ec);
  c->CloseWrite();
}

asio::awaitable<void> ReadAll(std::shared_ptr<TcpConn> c, std::string* out) {
  uint8_t b[8192];
  for (;;) {
    auto r = co_await c->Read(b);
    out->append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) {
      EXPECT_EQ(r.ec, NetErrc::eof);
      co_return;
    }
  }
}

asio::awaitable<void> CopyAndEnd(ConnPtr dst, ConnPtr src, CopyResult* res) {
  *res = co_await Copy(dst, src);
  CloseWriteChain(dst);
}

// Every path of the copy moves the bytes in order, takes held bytes first,
// and counts each byte once in the counters of the wrappers it passes.
TEST(Copy, PathsCountEveryByteOnce) {
  enum class Path { kSplice, kReady, kBuffer };
  struct Case {
    const char* name;
    Path path;
  };
  const Case cases[] = {{"splice", Path::kSplice}, {"socket source", Path::kReady}, {"buffer", Path::kBuffer}};
  const std::string data = Pattern(3 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto in = MakeTcpPair(io);   // in.client writes, in.server is the copy's source
    auto out = MakeTcpPair(io);  // out.client is the copy's destination, out.server reads
    // The source holds peeked bytes under a counting wrapper.
    auto bc = NewBufferedConn(in.server);
    auto src_count = std::make_shared<Counting>(bc);
    auto dst_count = std::make_shared<Counting>(out.client);
    ConnPtr src = src_count, dst = dst_count;
    if (c.path == Path::kReady) dst = std::make_shared<Opaque>(dst_count);
    if (c.path == Path::kBuffer) src = std::make_shared<Opaque>(src_count);

    std::string got;
    CopyResult res;
    RunCo(io,
          [](std::shared_ptr<TcpConn> w, std::shared_ptr<BufferedConn> bc,
             const std::string* data) -> asio::awaitable<void> {
            co_await w->Write(Bytes(std::string_view(*data).substr(0, 100)));
            auto p = co_await bc->Peek(100);
            EXPECT_EQ(p.bytes.size(), 100u);
          }(in.client, bc, &data));
    std::string rest = data.substr(100);
    RunCo(io,
          [](std::shared_ptr<TcpConn> w, std::shared_ptr<TcpConn> r, ConnPtr dst, ConnPtr src, const std::string* rest,
             std::string* got, CopyResult* res) -> asio::awaitable<void> {
            co_await All(WriteAll(w, rest), ReadAll(r, got), CopyAndEnd(dst, src, res));
          }(in.client, out.server, dst, src, &rest, &got, &res));

    EXPECT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    EXPECT_EQ(src_count->reads.n.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(dst_count->writes.n.load(), static_cast<int64_t>(data.size()));
    // A copy that reached the buffered connection dropped its reader once
    // the held bytes were out; one that reads through it leaves it.
    EXPECT_EQ(bc->Reader() == nullptr, c.path != Path::kBuffer);
  }
}

// Becomes replaceable after its first read, like a connection whose
// handshake response comes with the first bytes; may say so beforehand.
class Latch : public Opaque {
 public:
  Latch(ConnPtr up, bool says_possibly) : Opaque(std::move(up)), says_possibly_(says_possibly) {}
  int reads = 0;
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override {
    ++reads;
    opened_ = true;
    return Opaque::Read(b);
  }
  bool ReaderReplaceable() const override { return opened_; }
  bool ReaderPossiblyReplaceable() const override { return says_possibly_ && !opened_; }

 private:
  bool says_possibly_;
  bool opened_ = false;
};

asio::awaitable<void> WriteInTwo(std::shared_ptr<TcpConn> w, const std::string* got) {
  co_await w->Write(Bytes("first"));
  // The copy has passed the first part on before the second is sent.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (got->size() < 5) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(use_nothrow);
  }
  co_await w->Write(Bytes("second"));
  w->CloseWrite();
}

// A reader that may become replaceable is asked again once bytes have
// passed it, and bypassed from then on; one that does not say so is only
// asked before the copy starts.
TEST(Copy, RechecksAReaderThatMayBecomeReplaceable) {
  for (bool possibly : {true, false}) {
    SCOPED_TRACE(possibly ? "possibly replaceable" : "not said");
    asio::io_context io;
    auto in = MakeTcpPair(io);
    auto out = MakeTcpPair(io);
    auto latch = std::make_shared<Latch>(in.server, possibly);
    std::string got;
    CopyResult res;
    RunCo(io, [](std::shared_ptr<TcpConn> w, std::shared_ptr<TcpConn> r, ConnPtr dst, ConnPtr src, std::string* got,
                 CopyResult* res) -> asio::awaitable<void> {
      co_await All(WriteInTwo(w, got), ReadAll(r, got), CopyAndEnd(dst, src, res));
    }(in.client, out.server, out.client, latch, &got, &res));
    EXPECT_FALSE(res.ec);
    EXPECT_EQ(got, "firstsecond");
    EXPECT_EQ(res.n, 11);
    if (possibly) {
      EXPECT_EQ(latch->reads, 1);
    } else {
      EXPECT_GE(latch->reads, 2);
    }
  }
}

// Becomes replaceable after its first write, like a connection that sends
// its request with the first bytes or a flow that goes direct; counts every
// byte written through it or past it.
class WriteLatch : public Opaque {
 public:
  using Opaque::Opaque;
  int writes = 0;
  Counter counted;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    ++writes;
    auto r = co_await Opaque::Write(b);
    counted.Add(static_cast<int64_t>(r.n));
    sent_ = true;
    co_return r;
  }
  bool WriterReplaceable() const override { return sent_; }
  ByteCounter* WriteCounter() const override { return const_cast<Counter*>(&counted); }

 private:
  bool sent_ = false;
};

// A writer that becomes replaceable is bypassed from the write after the
// one that made it so, whatever the source, and its counter keeps counting.
TEST(Copy, BypassesAWriterOnceItBecomesReplaceable) {
  for (bool socketSource : {true, false}) {
    SCOPED_TRACE(socketSource ? "socket source" : "buffer source");
    asio::io_context io;
    auto in = MakeTcpPair(io);
    auto out = MakeTcpPair(io);
    auto latch = std::make_shared<WriteLatch>(out.client);
    ConnPtr src = in.server;
    if (!socketSource) src = std::make_shared<Opaque>(in.server);
    std::string got;
    CopyResult res;
    RunCo(io,
          [](std::shared_ptr<TcpConn> w, std::shared_ptr<TcpConn> r, ConnPtr dst, ConnPtr src, std::string* got,
             CopyResult* res) -> asio::awaitable<void> {
            co_await All(WriteInTwo(w, got), ReadAll(r, got), CopyAndEnd(dst, src, res));
          }(in.client, out.server, latch, src, &got, &res));
    EXPECT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(got, "firstsecond");
    EXPECT_EQ(res.n, 11);
    EXPECT_EQ(latch->writes, 1);
    EXPECT_EQ(latch->counted.n.load(), 11);
  }
}

// Writes until the connection fails.
asio::awaitable<void> Flood(std::shared_ptr<TcpConn> w) {
  std::string chunk(1 << 16, 'x');
  for (;;) {
    auto r = co_await w->Write(Bytes(chunk));
    if (r.ec) co_return;
  }
}

asio::awaitable<void> CopyThenClose(ConnPtr dst, ConnPtr src, CopyResult* res) {
  *res = co_await Copy(dst, src);
  src->Close();
}

TEST(Copy, WriteFailureIsReturned) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "socket source");
    asio::io_context io;
    auto in = MakeTcpPair(io);
    auto out = MakeTcpPair(io);
    ConnPtr dst = out.client;
    if (!splice) dst = std::make_shared<Opaque>(out.client);
    out.server->Close();  // the destination's peer is gone
    CopyResult res;
    RunCo(io, [](std::shared_ptr<TcpConn> w, ConnPtr dst, ConnPtr src, CopyResult* res) -> asio::awaitable<void> {
      co_await All(Flood(w), CopyThenClose(dst, src, res));
    }(in.client, dst, in.server, &res));
    EXPECT_TRUE(res.ec);
    EXPECT_FALSE(IsEOFCode(res.ec));
  }
}

// A framing writer that records the size of every write.
class Chunked : public Opaque {
 public:
  using Opaque::Opaque;
  size_t WriteChunk() const override { return 1000; }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    sizes.push_back(b.size());
    return Opaque::Write(b);
  }
  std::vector<size_t> sizes;
};

// A socket source feeding a framing writer is read at most whole chunks at
// a time (32000 of 1000, not 32768), so a full read leaves no short chunk
// behind the full ones.
TEST(Copy, SocketReadsAreWholeChunksOfAFramingWriter) {
  asio::io_context io;
  auto in = MakeTcpPair(io);
  auto out = MakeTcpPair(io);
  auto dst = std::make_shared<Chunked>(out.client);
  const std::string data = Pattern(200500);
  std::string got;
  CopyResult res;
  RunCo(io, [](std::shared_ptr<TcpConn> w, const std::string* d, ConnPtr dst, ConnPtr src, CopyResult* res,
               std::shared_ptr<TcpConn> r, std::string* got) -> asio::awaitable<void> {
    co_await All(WriteAll(w, d), CopyAndEnd(dst, src, res), ReadAll(r, got));
  }(in.client, &data, dst, in.server, &res, out.server, &got));
  EXPECT_EQ(got, data);
  ASSERT_FALSE(dst->sizes.empty());
  for (size_t n : dst->sizes) EXPECT_LE(n, 32000u);
}

// A source whose bytes lie in buffers of its own: it hands them over in
// place of the copy's empty ones, and notes whether one of its own came
// back to be read into.
class HandsOver : public Conn {
 public:
  HandsOver(asio::any_io_executor ex, std::string data) : ex_(std::move(ex)), data_(std::move(data)) {}
  bool own_back = false;
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<IoResult> Read(std::span<uint8_t>) override {
    co_return IoResult{0, make_error_code(NetErrc::not_supported)};
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (b.Cap() && !b.IsManaged()) own_back = true;
    if (at_ == data_.size()) co_return make_error_code(NetErrc::eof);
    const size_t n = std::min(data_.size() - at_, 9000 + at_ % 5000);
    auto own = std::make_shared<std::string>(data_.substr(at_, n));
    at_ += n;
    b = buf::Buffer::AsShared({reinterpret_cast<uint8_t*>(own->data()), n}, own);
    co_return std::error_code{};
  }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { co_return IoResult{b.size(), {}}; }
  std::error_code Close() override { return {}; }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}

 private:
  asio::any_io_executor ex_;
  std::string data_;
  size_t at_ = 0;
};

// A writer that keeps the buffers it is given: it notes how each write
// came and keeps the buffers to the end, so reuse of one would show.
class KeepsBuffers : public HandsOver {
 public:
  KeepsBuffers(asio::any_io_executor ex, std::string data, size_t chunk = 0)
      : HandsOver(std::move(ex), std::move(data)), chunk_(chunk) {}
  size_t WriteChunk() const override { return chunk_; }
  std::vector<buf::Buffer> kept;
  int span_writes = 0;
  bool TakesBuffers() const override { return true; }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    kept.push_back(std::move(b));
    co_return std::error_code{};
  }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    ++span_writes;
    co_return IoResult{b.size(), {}};
  }
  std::string Got() const {
    std::string s;
    for (const auto& b : kept) s.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
    return s;
  }

 private:
  size_t chunk_;
};

// A writer that takes buffers gets every read as a buffer of its own, from
// a socket source and from one that hands its buffers over; a buffer
// handed over is written as it is and never read into again. A socket is
// read into the pool's 64 KiB buffers, several at once when it holds more
// (all written before the copy starts), each of whole chunks of a framing
// writer.
TEST(Copy, BuffersPassWholeToAWriterThatTakesThem) {
  enum Source { kSocket, kSocketFull, kHandsOver };
  struct Case {
    const char* name;
    Source source;
    size_t chunk;
  };
  for (const Case& k : {Case{"socket", kSocket, 0}, Case{"socket holding it all", kSocketFull, 0},
                        Case{"socket holding it all, chunks", kSocketFull, 16383},
                        Case{"source hands over", kHandsOver, 0}}) {
    SCOPED_TRACE(k.name);
    // Within what the socket buffers hold when all is written first.
    const std::string data = Pattern(k.source == kSocketFull ? 200001 : 300001);
    asio::io_context io;
    auto in = MakeTcpPair(io);
    if (k.source == kSocketFull) {
      const int big = 4 << 20;
      ::setsockopt(in.client->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
      ::setsockopt(in.server->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    auto dst = std::make_shared<KeepsBuffers>(io.get_executor(), "", k.chunk);
    auto giver = std::make_shared<HandsOver>(io.get_executor(), data);
    const bool socket = k.source != kHandsOver;
    ConnPtr src = socket ? ConnPtr(in.server) : ConnPtr(giver);
    CopyResult res;
    RunCo(io, [](std::shared_ptr<TcpConn> w, const std::string* d, ConnPtr dst, ConnPtr src, Source source,
                 CopyResult* res) -> asio::awaitable<void> {
      if (source == kSocket) {
        co_await All(WriteAll(w, d), CopyAndEnd(dst, src, res));
      } else if (source == kSocketFull) {
        co_await WriteAll(w, d);
        *res = co_await Copy(dst, src);
      } else {
        *res = co_await Copy(dst, src);
      }
    }(in.client, &data, dst, src, k.source, &res));
    EXPECT_FALSE(res.ec) << res.ec.message();
    EXPECT_EQ(res.n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(dst->Got() == data);
    EXPECT_EQ(dst->span_writes, 0);
    EXPECT_FALSE(giver->own_back);
    for (const auto& b : dst->kept) {
      EXPECT_EQ(b.IsManaged(), socket);
      if (socket) {
        EXPECT_EQ(b.Cap(), size_t{65536});
      }
      if (k.chunk) {
        EXPECT_LE(b.Len(), 65536 - 65536 % k.chunk);
      }
    }
    // Full buffers but the last.
    if (k.source == kSocketFull && !k.chunk) {
      EXPECT_EQ(dst->kept.size(), (data.size() + 65535) / 65536);
    }
  }
}

class NoHalfClose : public Opaque {
 public:
  using Opaque::Opaque;
  bool closed = false;
  std::error_code Close() override {
    closed = true;
    return Opaque::Close();
  }
  // Hides the socket below, so nothing in the chain can half-close.
  ConnPtr Upstream() const override { return nullptr; }
};

TEST(CloseWrite, ReachesTheSocketUnderWrappersOrCloses) {
  asio::io_context io;
  auto p = MakeTcpPair(io);
  auto wrapped = NewCachedConn(NewBufferedConn(p.client), {});
  EXPECT_FALSE(CloseWriteChain(wrapped));
  EXPECT_FALSE(p.client->Closed());  // only the sending side ended
  auto r = RunCo<IoResult>(io, [](std::shared_ptr<TcpConn> s) -> asio::awaitable<IoResult> {
    uint8_t b[4];
    co_return co_await s->Read(b);
  }(p.server));
  EXPECT_EQ(r.ec, NetErrc::eof);

  auto q = MakeTcpPair(io);
  auto opaque = std::make_shared<NoHalfClose>(q.client);
  CloseWriteChain(opaque);
  EXPECT_TRUE(opaque->closed);
  EXPECT_TRUE(q.client->Closed());
}

}  // namespace
}  // namespace veltrane::net
