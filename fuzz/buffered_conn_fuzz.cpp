// Drives a BufferedConn over a scripted connection with operations taken
// from the input and checks every byte it yields against a model of the
// stream: the prepended bytes, then the unread ones, then the connection's.
#include "core/common/net/bufconn.h"
#include "core/testing/memory_conn.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace veltrane;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "buffered_conn: %s\n", what);
  std::abort();
}

struct Model {
  std::deque<uint8_t> next;  // what the reader must yield, in order
  int last = -1;             // the last byte consumed, when it may be put back

  void Consumed(std::span<const uint8_t> got) {
    if (got.size() > next.size()) Fail("more bytes than the stream holds");
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != next[i]) Fail("a byte out of order");
    }
    next.erase(next.begin(), next.begin() + static_cast<long>(got.size()));
  }
  void Peeked(std::span<const uint8_t> got) const {
    if (got.size() > next.size()) Fail("peek beyond the stream");
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != next[i]) Fail("peek disagrees with the stream");
    }
  }
};

struct Kept {
  buf::Buffer b;
  std::string copy;
};

asio::awaitable<void> Program(std::shared_ptr<net::BufferedConn> bc, FuzzedDataProvider* in, Model* m) {
  std::vector<Kept> kept;
  for (int step = 0; step < 256 && in->remaining_bytes() > 0; ++step) {
    switch (in->ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        auto n = in->ConsumeIntegralInRange<int64_t>(-2, 10000);
        auto p = co_await bc->Peek(n);
        if (n < 0 && p.ec != NetErrc::negative_count) Fail("negative peek accepted");
        if (n >= 0 && !p.ec && p.bytes.size() != static_cast<size_t>(n)) Fail("short peek without error");
        m->Peeked(p.bytes);
        if (!bc->Peeked()) Fail("peek did not set the flag");
        if (n >= 0) m->last = -1;
        break;
      }
      case 1: {
        auto n = in->ConsumeIntegralInRange<int64_t>(-2, 10000);
        size_t avail = m->next.size();
        auto d = co_await bc->Discard(n);
        if (n < 0) {
          if (d.ec != NetErrc::negative_count) Fail("negative discard accepted");
          break;
        }
        if (!d.ec && d.n != static_cast<size_t>(n)) Fail("short discard without error");
        if (d.n > avail) Fail("discarded more than the stream holds");
        m->next.erase(m->next.begin(), m->next.begin() + static_cast<long>(d.n));
        if (n > 0) m->last = -1;
        break;
      }
      case 2: {
        size_t before = bc->Reader() ? bc->Reader()->Size() : 0;
        auto n = in->ConsumeIntegralInRange<size_t>(0, 70000);
        bc->Grow(n);
        if (bc->Reader()) {
          size_t after = bc->Reader()->Size();
          if (after < before || after < n) Fail("grow shrank or fell short");
        }
        break;
      }
      case 3: {
        auto s = in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<size_t>(0, 300));
        bc->PrependData(s);
        m->next.insert(m->next.begin(), s.begin(), s.end());
        if (!s.empty()) m->last = -1;
        break;
      }
      case 4: {
        auto b = co_await bc->ReadByte();
        if (!b.ec) {
          m->Consumed(std::span<const uint8_t>(&b.b, 1));
          m->last = b.b;
        }
        break;
      }
      case 5: {
        auto err = bc->UnreadByte();
        if (!err) {
          if (m->last < 0) Fail("put back a byte that was not read");
          m->next.push_front(static_cast<uint8_t>(m->last));
        }
        m->last = -1;
        break;
      }
      case 6: {
        std::vector<uint8_t> area(in->ConsumeIntegralInRange<size_t>(0, 9000));
        auto r = co_await bc->Read(area);
        m->Consumed(std::span<const uint8_t>(area.data(), r.n));
        m->last = r.n > 0 ? area[r.n - 1] : m->last;
        break;
      }
      case 7: {
        auto held = bc->ReadCached();
        if (held) {
          m->Consumed(held->Bytes());
          if (held->IsEmpty()) Fail("empty cached buffer");
          std::string copy(reinterpret_cast<const char*>(held->Bytes().data()), held->Len());
          kept.push_back({std::move(*held), std::move(copy)});
        } else if (bc->Reader()) {
          Fail("reader kept after nothing was cached");
        }
        m->last = -1;
        break;
      }
      case 8:
        bc->ResetPeeked();
        if (bc->Peeked()) Fail("flag not cleared");
        break;
      case 9: {
        auto b = buf::Buffer::NewSize(in->ConsumeIntegralInRange<size_t>(1, 9000));
        auto ec = co_await bc->ReadBuffer(b);
        (void)ec;
        m->Consumed(b.Bytes());
        if (!b.IsEmpty()) m->last = b.Bytes().back();
        break;
      }
    }
    if (!bc->Reader() && !bc->ReaderReplaceable()) Fail("dropped reader but not replaceable");
  }
  // Bytes handed out earlier stay as they were.
  for (auto& k : kept) {
    if (std::string_view(reinterpret_cast<const char*>(k.b.Bytes().data()), k.b.Len()) != k.copy) {
      Fail("cached bytes changed after hand-out");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  asio::io_context io;
  testing::ScriptedConn::Options opt;
  size_t nchunks = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < nchunks; ++i) opt.chunks.push_back(in.ConsumeIntegralInRange<size_t>(0, 5000));
  std::string stream = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 20000));
  Model m;
  m.next.assign(stream.begin(), stream.end());
  auto sc = testing::ScriptedConn::Make(io.get_executor(), stream, opt);
  auto bc = net::NewBufferedConn(sc);
  bool done = false;
  asio::co_spawn(io, Program(bc, &in, &m), [&](std::exception_ptr ep) {
    if (ep) Fail("exception escaped");
    done = true;
  });
  io.run();
  if (!done) Fail("program did not finish");
  return 0;
}
