#include "core/common/net/bufconn.h"

#include "core/common/net/tcp.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A loopback pair whose server end is read through a BufferedConn.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<TcpConn> peer;  // writes what the buffered side reads
  std::shared_ptr<TcpConn> raw;
  std::shared_ptr<BufferedConn> bc;

  Fixture() {
    auto p = MakeTcpPair(io);
    peer = p.client;
    raw = p.server;
    bc = NewBufferedConn(raw);
  }
  void Send(std::string_view s) {
    RunCo(io, [](std::shared_ptr<TcpConn> c, std::string data) -> asio::awaitable<void> {
      auto w = co_await c->Write(Bytes(data));
      EXPECT_FALSE(w.ec);
    }(peer, std::string(s)));
  }
  PeekResult Peek(int64_t n) {
    return RunCo<PeekResult>(io, [](std::shared_ptr<BufferedConn> c, int64_t n) -> asio::awaitable<PeekResult> {
      co_return co_await c->Peek(n);
    }(bc, n));
  }
  std::string PeekStr(int64_t n) { return Str(Peek(n).bytes); }
  IoResult Read(std::string& out, size_t n, ConnPtr from = nullptr) {
    out.assign(n, '\0');
    auto r = RunCo<IoResult>(io, [](ConnPtr c, std::string* out) -> asio::awaitable<IoResult> {
      co_return co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out->data()), out->size()));
    }(from ? from : bc, &out));
    out.resize(r.n);
    return r;
  }
  std::string ReadStr(size_t n, ConnPtr from = nullptr) {
    std::string out;
    Read(out, n, std::move(from));
    return out;
  }
  ByteResult ReadByte() {
    return RunCo<ByteResult>(io, [](std::shared_ptr<BufferedConn> c) -> asio::awaitable<ByteResult> {
      co_return co_await c->ReadByte();
    }(bc));
  }
  IoResult Discard(int64_t n) {
    return RunCo<IoResult>(io, [](std::shared_ptr<BufferedConn> c, int64_t n) -> asio::awaitable<IoResult> {
      co_return co_await c->Discard(n);
    }(bc, n));
  }
};

TEST(BufferedConn, NewBufferedConnKeepsTheSameObjectAndItsBytes) {
  Fixture f;
  f.Send("hello");
  EXPECT_EQ(f.PeekStr(2), "he");
  auto again = NewBufferedConn(f.bc);
  EXPECT_EQ(again.get(), f.bc.get());
  EXPECT_TRUE(again->Peeked());
  EXPECT_EQ(f.ReadStr(16, again), "hello");
  EXPECT_EQ(again->Upstream(), f.raw);
  EXPECT_TRUE(again->WriterReplaceable());
}

TEST(BufferedConn, PeekedBytesAreReadWithoutAnotherRead) {
  Fixture f;
  EXPECT_FALSE(f.bc->Peeked());
  f.Send("abc");
  auto p = f.Peek(1);
  ASSERT_FALSE(p.ec);
  EXPECT_EQ(Str(p.bytes), "a");
  EXPECT_TRUE(f.bc->Peeked());
  EXPECT_FALSE(f.bc->ReaderReplaceable());
  // These are in the socket by now; a second read of it would return them too.
  f.Send("def");
  EXPECT_EQ(f.ReadStr(64), "abc");
  EXPECT_TRUE(f.bc->Peeked());  // reads leave the flag alone
  f.bc->ResetPeeked();
  EXPECT_FALSE(f.bc->Peeked());
  EXPECT_EQ(f.ReadStr(64), "def");
}

TEST(BufferedConn, PeekBeyondTheStorageNeedsGrow) {
  Fixture f;
  const size_t size = BufReader::kDefaultSize;
  std::string data(size + 1, 'x');
  data.back() = 'y';
  f.Send(data);
  auto p = f.Peek(size + 1);
  EXPECT_EQ(p.ec, NetErrc::buffer_full);
  EXPECT_EQ(p.bytes.size(), size);  // the storage filled, then gave up
  EXPECT_EQ(f.bc->Reader()->Size(), size);

  f.bc->Grow(size + 1);
  EXPECT_EQ(f.bc->Reader()->Size(), 2 * size);
  p = f.Peek(size + 1);
  ASSERT_FALSE(p.ec);
  EXPECT_EQ(Str(p.bytes), data);
}

TEST(BufferedConn, GrowToTheStorageSizeChangesNothing) {
  Fixture f;
  f.Send("0123456789");
  auto before = f.Peek(10).bytes;
  f.bc->Grow(BufReader::kDefaultSize);
  f.bc->Grow(1);
  EXPECT_EQ(f.bc->Reader()->Size(), BufReader::kDefaultSize);
  auto after = f.Peek(10).bytes;
  EXPECT_EQ(after.data(), before.data());
}

TEST(BufferedConn, NegativeCounts) {
  Fixture f;
  EXPECT_EQ(f.Peek(-1).ec, NetErrc::negative_count);
  EXPECT_EQ(f.Discard(-1).ec, NetErrc::negative_count);
  EXPECT_EQ(f.Discard(0).n, 0u);
}

TEST(BufferedConn, ReadErrorComesAfterTheUnreadBytes) {
  Fixture f;
  f.Send("xyz");
  f.peer->CloseWrite();
  // The fill meets the end of stream after the data; the peek keeps it.
  auto p = f.Peek(5);
  EXPECT_EQ(Str(p.bytes), "xyz");
  EXPECT_EQ(p.ec, NetErrc::eof);
  auto b = f.ReadByte();
  EXPECT_EQ(b.b, 'x');
  EXPECT_FALSE(b.ec);
  EXPECT_EQ(f.Discard(5).n, 2u);  // "yz", then the end again
  std::string out;
  EXPECT_EQ(f.Read(out, 8).ec, NetErrc::eof);
}

TEST(BufferedConn, DiscardReadsAcrossFills) {
  Fixture f;
  std::string data(BufReader::kDefaultSize * 2 + 5, 'd');
  data += "tail";
  f.Send(data);
  auto d = f.Discard(static_cast<int64_t>(data.size() - 4));
  EXPECT_FALSE(d.ec);
  EXPECT_EQ(d.n, data.size() - 4);
  EXPECT_EQ(f.ReadStr(64), "tail");
}

TEST(BufferedConn, LargeReadGoesStraightToTheCaller) {
  Fixture f;
  std::string data(BufReader::kDefaultSize + 100, 'L');
  f.Send(data);
  std::string out;
  auto r = f.Read(out, data.size());
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(f.bc->Buffered(), 0u);  // nothing went through the storage
  // The last byte of a direct read can still be put back.
  EXPECT_FALSE(f.bc->UnreadByte());
  EXPECT_EQ(f.bc->Buffered(), 1u);
}

TEST(BufferedConn, UnreadByte) {
  Fixture f;
  // Nothing read yet.
  EXPECT_EQ(f.bc->UnreadByte(), ErrInvalidUnreadByte);
  EXPECT_EQ(f.bc->UnreadByte().Message(), "bufio: invalid use of UnreadByte");
  f.Send("ab");
  EXPECT_EQ(f.ReadByte().b, 'a');
  EXPECT_FALSE(f.bc->UnreadByte());
  // Only once.
  EXPECT_EQ(f.bc->UnreadByte(), ErrInvalidUnreadByte);
  EXPECT_EQ(f.ReadStr(8), "ab");
  // A peek forgets the last byte.
  f.Send("c");
  EXPECT_EQ(f.ReadByte().b, 'c');
  f.Peek(0);
  EXPECT_EQ(f.bc->UnreadByte(), ErrInvalidUnreadByte);
}

// PrependData in its three storage cases: room in front, room after moving
// the unread bytes up, and a new larger storage.
TEST(BufferedConn, PrependData) {
  struct Case {
    const char* name;
    size_t prepend;
    size_t want_size;
    bool same_storage;
  };
  const size_t size = BufReader::kDefaultSize;
  const Case cases[] = {
      {"in front", 3, size, true},
      {"moved up", 100, size, true},
      {"new storage", size + 10, 8192, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Send("0123456789");
    auto first = f.Peek(10).bytes.data();
    EXPECT_EQ(f.ReadStr(5), "01234");
    std::string pre(c.prepend, 'p');
    pre.front() = '<';
    pre.back() = '>';
    f.bc->PrependData(Bytes(pre));
    EXPECT_EQ(f.bc->Buffered(), c.prepend + 5);
    EXPECT_EQ(f.bc->Reader()->Size(), c.want_size);
    // Prepending needs no peek and leaves the flag alone.
    f.bc->ResetPeeked();
    f.bc->PrependData({});
    EXPECT_FALSE(f.bc->Peeked());
    auto now = f.Peek(1).bytes.data();
    if (c.same_storage) {
      EXPECT_GE(now, first);
      EXPECT_LT(now, first + size);
    } else {
      EXPECT_TRUE(now < first || now >= first + size);
    }
    EXPECT_EQ(f.bc->UnreadByte(), ErrInvalidUnreadByte);
    EXPECT_EQ(f.ReadStr(c.prepend + 64), pre + "56789");
  }
}

TEST(BufferedConn, UnreadByteFailsRightAfterPrependData) {
  Fixture f;
  f.Send("xy");
  EXPECT_EQ(f.ReadByte().b, 'x');
  f.bc->PrependData(Bytes("ab"));
  EXPECT_EQ(f.bc->UnreadByte(), ErrInvalidUnreadByte);
  EXPECT_EQ(f.ReadStr(8), "aby");
}

TEST(BufferedConn, PrependDataFromItsOwnPeek) {
  Fixture f;
  f.Send("abcdef");
  auto p = f.Peek(6).bytes;
  f.bc->PrependData(p.first(3));
  EXPECT_EQ(f.ReadStr(16), "abcabcdef");
}

TEST(BufferedConn, ReadCachedTwiceDropsTheReader) {
  Fixture f;
  f.Send("1234567");
  ASSERT_EQ(f.Peek(7).bytes.size(), 7u);
  auto held = f.bc->ReadCached();
  ASSERT_TRUE(held);
  EXPECT_EQ(Str(held->Bytes()), "1234567");
  EXPECT_EQ(held->Start(), 0u);
  EXPECT_EQ(held->Cap(), 7u);
  EXPECT_FALSE(held->IsManaged());
  EXPECT_TRUE(f.bc->Reader());
  EXPECT_TRUE(f.bc->ReaderReplaceable());

  // Later reads do not disturb the bytes handed out.
  f.Send("89");
  EXPECT_EQ(f.ReadStr(8), "89");
  EXPECT_EQ(Str(held->Bytes()), "1234567");

  EXPECT_FALSE(f.bc->ReadCached());
  EXPECT_FALSE(f.bc->Reader());
  EXPECT_TRUE(f.bc->ReaderReplaceable());
  // Reads go to the wrapped connection.
  f.Send("xyz");
  auto b = buf::Buffer::NewSize(64);
  auto ec = RunCo<std::error_code>(
      f.io, [](std::shared_ptr<BufferedConn> c, buf::Buffer* b) -> asio::awaitable<std::error_code> {
        co_return co_await c->ReadBuffer(*b);
      }(f.bc, &b));
  EXPECT_FALSE(ec);
  EXPECT_EQ(Str(b.Bytes()), "xyz");
}

TEST(BufferedConn, ReadBufferTakesUnreadBytesFirst) {
  Fixture f;
  f.Send("abcdef");
  f.Peek(6);
  f.Send("ghi");
  auto b = buf::Buffer::NewSize(4);
  auto read = [&] {
    return RunCo<std::error_code>(
        f.io, [](std::shared_ptr<BufferedConn> c, buf::Buffer* b) -> asio::awaitable<std::error_code> {
          co_return co_await c->ReadBuffer(*b);
        }(f.bc, &b));
  };
  EXPECT_FALSE(read());
  EXPECT_EQ(Str(b.Bytes()), "abcd");
  b.Reset();
  EXPECT_FALSE(read());
  EXPECT_EQ(Str(b.Bytes()), "ef");
  b.Reset();
  EXPECT_FALSE(read());
  EXPECT_EQ(Str(b.Bytes()), "ghi");
}

TEST(BufferedConn, ReadDeadlineBoundsFillsWithoutLosingData) {
  Fixture f;
  f.bc->SetReadDeadline(Clock::now() + 30ms);
  EXPECT_EQ(f.Peek(1).ec, NetErrc::timeout);
  f.Send("late");
  f.bc->SetReadDeadline(kNoDeadline);
  EXPECT_EQ(f.PeekStr(4), "late");
}

TEST(WrapConnWithBioReader, Cases) {
  Fixture f;
  // A reader holding nothing: the connection itself.
  auto empty = std::make_shared<BufReader>(f.raw);
  EXPECT_EQ(WrapConnWithBioReader(f.raw, empty), ConnPtr(f.raw));
  EXPECT_EQ(WrapConnWithBioReader(f.raw, nullptr), ConnPtr(f.raw));

  f.Send("GET / HTTP/1.1\r\n\r\nbody");
  // The BufferedConn's own reader: that BufferedConn.
  f.Peek(4);
  EXPECT_EQ(WrapConnWithBioReader(f.bc, f.bc->Reader()), ConnPtr(f.bc));

  // Another component's reader: a new BufferedConn over it, marked peeked.
  f.Send("more");
  auto other = std::make_shared<BufReader>(f.raw);
  auto pr = RunCo<PeekResult>(
      f.io, [](BufReader* r) -> asio::awaitable<PeekResult> { co_return co_await r->Peek(1); }(other.get()));
  EXPECT_EQ(Str(pr.bytes), "m");
  auto w = WrapConnWithBioReader(f.bc, other);
  auto wb = std::dynamic_pointer_cast<BufferedConn>(w);
  ASSERT_TRUE(wb);
  EXPECT_NE(wb, f.bc);
  EXPECT_TRUE(wb->Peeked());
  EXPECT_EQ(wb->Reader(), other);
}

buf::Buffer Held(std::string_view s) {
  auto b = buf::Buffer::NewSize(s.size());
  b.Write(Bytes(s));
  return b;
}

TEST(CachedConn, HeldBytesThenTheConnection) {
  asio::io_context io;
  auto [peer, raw] = MakeTcpPair(io);
  auto cc = NewCachedConn(raw, Held("012345"));
  EXPECT_FALSE(cc->ReaderReplaceable());
  EXPECT_TRUE(cc->WriterReplaceable());
  EXPECT_EQ(cc->Upstream(), ConnPtr(raw));
  RunCo(io, [](std::shared_ptr<CachedConn> cc, std::shared_ptr<TcpConn> peer) -> asio::awaitable<void> {
    co_await peer->Write(Bytes("net"));
    uint8_t b[64];
    auto r = co_await cc->Read(std::span<uint8_t>(b, 4));
    EXPECT_EQ(Str({b, r.n}), "0123");
    // The rest of the held bytes alone, though the area and the socket have more.
    r = co_await cc->Read(b);
    EXPECT_EQ(Str({b, r.n}), "45");
    EXPECT_TRUE(cc->ReaderReplaceable());
    EXPECT_FALSE(cc->ReadCached());
    r = co_await cc->Read(b);
    EXPECT_EQ(Str({b, r.n}), "net");
  }(cc, peer));
}

// ReadFull takes what a wrapper holds with no read, then reads the rest
// from the socket, in order; a buffered reader's last byte can still be
// put back after the held part.
TEST(ReadFull, HeldBytesFirstThenTheSocket) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "buffered");
    Fixture f;
    ConnPtr c = f.bc;
    if (cached) {
      c = NewCachedConn(f.raw, Held("held"));
    } else {
      f.Send("held");
      EXPECT_EQ(f.PeekStr(4), "held");
    }
    uint8_t two[2];
    EXPECT_EQ(c->ReadHeld(two), 2u);
    EXPECT_EQ(Str(two), "he");
    if (!cached) {
      EXPECT_FALSE(f.bc->UnreadByte());
      EXPECT_EQ(f.bc->Buffered(), 3u);
    }
    f.Send("-net");
    std::string got = RunCo<std::string>(f.io, [](ConnPtr c) -> asio::awaitable<std::string> {
      std::string out(6, '\0');
      auto ec = co_await ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
      EXPECT_FALSE(ec);
      co_return out;
    }(c));
    EXPECT_EQ(got, cached ? "ld-net" : "eld-ne");
    EXPECT_EQ(c->ReadHeld(two), cached ? 0u : 1u);
  }
}

// FillReady takes what the socket has now and never waits: nothing when
// nothing came, no more while bytes are held, and an end of stream that
// the next read reports.
TEST(BufferedConn, FillReadyNeverWaits) {
  Fixture f;
  f.bc->FillReady();
  EXPECT_EQ(f.bc->Buffered(), 0u);
  f.Send("abc");
  for (int i = 0; i < 200 && f.bc->Buffered() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
    f.bc->FillReady();
  }
  EXPECT_EQ(f.bc->Buffered(), 3u);
  f.Send("de");
  std::this_thread::sleep_for(20ms);
  f.bc->FillReady();
  EXPECT_EQ(f.bc->Buffered(), 3u) << "held bytes first";
  EXPECT_EQ(f.ReadStr(8), "abc");
  EXPECT_EQ(f.ReadStr(8), "de");
  EXPECT_FALSE(f.peer->CloseWrite());
  std::this_thread::sleep_for(20ms);
  f.bc->FillReady();
  std::string out;
  EXPECT_EQ(f.Read(out, 8).ec, NetErrc::eof);
}

TEST(CachedConn, ReadCachedAfterAPartialRead) {
  asio::io_context io;
  auto [peer, raw] = MakeTcpPair(io);
  auto cc = NewCachedConn(raw, Held("0123456789"));
  RunCo(io, [](std::shared_ptr<CachedConn> cc) -> asio::awaitable<void> {
    uint8_t b[3];
    auto r = co_await cc->Read(b);
    EXPECT_EQ(r.n, 3u);
  }(cc));
  auto rest = cc->ReadCached();
  ASSERT_TRUE(rest);
  EXPECT_EQ(Str(rest->Bytes()), "3456789");
  EXPECT_EQ(rest->Start(), 0u);
  EXPECT_EQ(rest->Cap(), 7u);
  EXPECT_FALSE(rest->IsManaged());
  EXPECT_FALSE(cc->ReadCached());
  EXPECT_TRUE(cc->ReaderReplaceable());
}

TEST(CachedConn, ReadBufferServesHeldBytesFirst) {
  asio::io_context io;
  auto [peer, raw] = MakeTcpPair(io);
  auto cc = NewCachedConn(raw, Held("abc"));
  RunCo(io, [](std::shared_ptr<CachedConn> cc, std::shared_ptr<TcpConn> peer) -> asio::awaitable<void> {
    co_await peer->Write(Bytes("def"));
    auto b = buf::Buffer::NewSize(64);
    auto ec = co_await cc->ReadBuffer(b);
    EXPECT_FALSE(ec);
    EXPECT_EQ(Str(b.Bytes()), "abc");
    b.Reset();
    ec = co_await cc->ReadBuffer(b);
    EXPECT_FALSE(ec);
    EXPECT_EQ(Str(b.Bytes()), "def");
  }(cc, peer));
}

// A wrapper that offers nothing of the conventions but its upstream.
class Plain : public Conn {
 public:
  explicit Plain(ConnPtr up, int tag = 0) : up_(std::move(up)), tag_(tag) {}
  int tag() const { return tag_; }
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
  int tag_;
};

// A foreign connection type that names the connection it runs on.
class Foreign : public Plain {
 public:
  explicit Foreign(ConnPtr on) : Plain(on), on_(std::move(on)) {}
  ConnPtr Upstream() const override { return nullptr; }
  ConnPtr NetConn() const override { return on_; }

 private:
  ConnPtr on_;
};

TEST(FindUpstream, WalksThreeWrappersAndHonoursTheFilter) {
  asio::io_context io;
  auto [peer, raw] = MakeTcpPair(io);
  auto inner = std::make_shared<Plain>(raw, 1);
  auto chain = NewCachedConn(std::make_shared<Foreign>(NewBufferedConn(inner)), {});
  // CachedConn -> Foreign -(NetConn)-> BufferedConn -> Plain(1) -> TcpConn
  EXPECT_EQ(FindUpstream<TcpConn>(chain), raw);
  EXPECT_EQ(FindUpstream<BufferedConn>(chain)->Upstream(), ConnPtr(inner));
  EXPECT_EQ(FindUpstream<Plain>(chain)->tag(), 0);  // the Foreign link is a Plain too
  EXPECT_EQ(FindUpstream<Plain>(chain, [](const Plain& p) { return p.tag() == 1; }), inner);
  EXPECT_EQ(FindUpstream<Plain>(chain, [](const Plain& p) { return p.tag() == 7; }), nullptr);
  // A link that offers neither Upstream nor NetConn ends the walk.
  EXPECT_EQ(FindUpstream<BufferedConn>(ConnPtr(raw)), nullptr);
}

}  // namespace
}  // namespace veltrane::net
