#include "core/transport/ssr/obfs/obfs.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/ssr/tools/vectors_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <mutex>

namespace veltrane::transport::ssr::obfs {
namespace {

using testvec::Bytes;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

class RecordingConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    co_return co_await ScriptedConn::Write(b);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Writes that take a while, so that another task's write arrives
// meanwhile; counts writes that begin while one is under way (on a socket
// their bytes could interleave).
class SlowConn : public RecordingConn {
 public:
  using RecordingConn::RecordingConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (busy_) overlaps++;
    busy_ = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await RecordingConn::Write(b);
    busy_ = false;
    co_return r;
  }
  int overlaps = 0;

 private:
  bool busy_ = false;
};

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

asio::awaitable<std::pair<std::string, std::vector<size_t>>> ReadN(net::Conn& c, size_t n, size_t bufSize,
                                                                   std::error_code* last = nullptr) {
  std::string out;
  std::vector<size_t> counts;
  std::vector<uint8_t> b(bufSize);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    if (r.ec) {
      if (last) *last = r.ec;
      break;
    }
    counts.push_back(r.n);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  co_return std::pair{out, counts};
}

BasePtr MakeBase(std::string host, int port, size_t iv, std::string param, tools::SourcesPtr src,
                 Bytes key = Bytes(16, 7)) {
  auto b = std::make_shared<Base>();
  b->Host = std::move(host);
  b->Port = port;
  b->IVSize = iv;
  b->Param = std::move(param);
  b->Key = std::move(key);
  b->Sources = std::move(src);
  return b;
}

class SSRObfsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<RecordingConn> Sink(std::string input = "", ScriptedConn::Options opt = {}) {
    return std::make_shared<RecordingConn>(io.get_executor(), std::move(input), std::move(opt));
  }
};

TEST_F(SSRObfsTest, Registry) {
  auto base = MakeBase("h", 1, 16, "", tools::DefaultSources());
  struct Row {
    const char* name;
    int overhead;
  };
  for (Row r : {Row{"plain", 0}, Row{"http_simple", 0}, Row{"http_post", 0}, Row{"random_head", 0},
                Row{"tls1.2_ticket_auth", 5}, Row{"tls1.2_ticket_fastauth", 5}}) {
    auto p = PickObfs(r.name, base);
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(p->overhead, r.overhead) << r.name;
  }
  for (const char* bad : {"HTTP_SIMPLE", "Plain", "", "tls1.2_ticket"}) {
    auto p = PickObfs(bad, base);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), fmt::format("Obfs {} not supported", bad));
  }
  auto conn = Sink();
  EXPECT_EQ(PickObfs("plain", base)->obfs->StreamConn(conn), conn);
  EXPECT_EQ(UserAgents().size(), 250u);
  EXPECT_EQ(UserAgents()[2],
            "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/69.0.3497.100 Mobile Safari/537.36");
}

// The request heads equal the fixture's, through the connection's first write.
TEST_F(SSRObfsTest, HTTPHeadsMatchFixture) {
  for (const auto& r : testvec::Load("http")) {
    auto base = MakeBase(r.Raw("host"), int(r.Int("port")), size_t(r.Int("ivsize")), r.Text("param"),
                         testvec::Fixed(0, uint64_t(r.Int("fseed"))));
    std::string want = r.Text("before");
    if (r.Int("ua") >= 0) want += std::string(UserAgents()[size_t(r.Int("ua"))]) + r.Text("after");
    auto sink = Sink();
    auto c = PickObfs(r.Int("post") ? "http_post" : "http_simple", base)->obfs->StreamConn(sink);
    Bytes data = r.Get("data");
    EXPECT_EQ(RunCo(io, c->Write(data)).n, data.size());
    EXPECT_EQ(RunCo(io, c->Write(B("later"))).n, 5u);
    auto w = sink->Writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], want) << r.Raw("param");
    EXPECT_EQ(w[1], "later");
  }
}

TEST_F(SSRObfsTest, HTTPHeadLengthRule) {
  auto base = MakeBase("h", 80, 16, "", tools::DefaultSources());
  auto urlBytes = [](const Bytes& req) { return size_t(std::count(req.begin(), req.end(), '%')); };
  EXPECT_EQ(urlBytes(BuildHTTPRequest(*base, false, Bytes(110, 'a'))), 110u);
  for (int i = 0; i < 50; i++) {
    size_t n = urlBytes(BuildHTTPRequest(*base, false, Bytes(111, 'a')));
    EXPECT_GE(n, 46u);
    EXPECT_LE(n, 110u);
  }
  std::string empty = Str(BuildHTTPRequest(*base, true, {}));
  EXPECT_EQ(empty.rfind("POST / HTTP/1.1\r\nHost: h\r\n", 0), 0u) << empty;
  EXPECT_EQ(empty.find("Content-Length"), std::string::npos);
}

TEST_F(SSRObfsTest, HTTPResponseHead) {
  auto base = MakeBase("h", 80, 0, "", tools::DefaultSources());
  auto obfs = PickObfs("http_simple", base)->obfs;
  // Head and 10 bytes in one read, taken with a 4-byte buffer.
  auto c = obfs->StreamConn(Sink("HTTP/1.1 200 OK\r\nX: y\r\n\r\n0123456789", {.chunks = {100}}));
  auto [got, counts] = RunCo(io, ReadN(*c, 10, 4));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  // A head over several reads, and a head alone before the stream.
  c = obfs->StreamConn(Sink("HTTP/1.1 200 OK\r\n\r\nabc", {.chunks = {5, 7, 4, 3, 3}}));
  std::tie(got, counts) = RunCo(io, ReadN(*c, 3, 64));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(counts, (std::vector<size_t>{3}));
  // No head within the limit ends the stream.
  std::error_code ec;
  c = obfs->StreamConn(Sink(std::string(kMaxResponseHead + 10, 'x')));
  std::tie(got, counts) = RunCo(io, ReadN(*c, 1, 64, &ec));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(IsEOFCode(ec)) << ec.message();
}

TEST_F(SSRObfsTest, RandomHead) {
  for (const auto& r : testvec::Load("random_head")) {
    auto src = testvec::Fixed(int(r.Int("cseed")), uint64_t(r.Int("fseed")));
    Bytes head = MakeRandomHead(*src);
    EXPECT_EQ(testvec::ToHex(head), r.Raw("wire"));
  }
  for (int i = 0; i < 100; i++) {
    Bytes head = MakeRandomHead(*tools::DefaultSources());
    ASSERT_GE(head.size(), 8u);
    ASSERT_LE(head.size(), 103u);
    size_t n = head.size() - 4;
    uint32_t tail = uint32_t(head[n]) | uint32_t(head[n + 1]) << 8 | uint32_t(head[n + 2]) << 16 | uint32_t(head[n + 3]) << 24;
    EXPECT_EQ(uint32_t(crc32(0, head.data(), uInt(n))) ^ tail, 0xFFFFFFFFu);
  }
  // The data waits for the server's first packet, then leaves in one write
  // with what was written meanwhile.
  auto base = MakeBase("h", 80, 0, "", tools::DefaultSources());
  auto sink = Sink("discarded!stream", {.chunks = {10}});
  auto c = PickObfs("random_head", base)->obfs->StreamConn(sink);
  EXPECT_EQ(RunCo(io, c->Write(Bytes(100, 'a'))).n, 100u);
  EXPECT_EQ(RunCo(io, c->Write(B("bb"))).n, 2u);
  ASSERT_EQ(sink->Writes().size(), 1u);
  auto [got, counts] = RunCo(io, ReadN(*c, 6, 64));
  EXPECT_EQ(got, "stream");
  auto w = sink->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], std::string(100, 'a') + "bb");
  EXPECT_EQ(RunCo(io, c->Write(B("raw"))).n, 3u);
  EXPECT_EQ(sink->Writes().back(), "raw");
}

// A failed first read still ends the opening; the flush goes out.
TEST_F(SSRObfsTest, RandomHeadFirstReadError) {
  auto base = MakeBase("h", 80, 0, "", tools::DefaultSources());
  auto sink = Sink("");
  auto c = PickObfs("random_head", base)->obfs->StreamConn(sink);
  EXPECT_EQ(RunCo(io, c->Write(B("data"))).n, 4u);
  std::error_code ec;
  RunCo(io, ReadN(*c, 1, 64, &ec));
  EXPECT_TRUE(IsEOFCode(ec));
  auto w = sink->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], "data");
}

// The flush's failure comes back on the next write.
TEST_F(SSRObfsTest, RandomHeadFlushErrorKept) {
  auto base = MakeBase("h", 80, 0, "", tools::DefaultSources());
  auto sink = Sink("x", {.chunks = {1}, .end = {}});
  auto c = PickObfs("random_head", base)->obfs->StreamConn(sink);
  EXPECT_EQ(RunCo(io, c->Write(B("data"))).n, 4u);
  sink->FailWrites(make_error_code(NetErrc::closed_pipe));
  sink->SetReadDeadline(net::Clock::now());
  std::error_code ec;
  RunCo(io, ReadN(*c, 1, 64, &ec));
  EXPECT_EQ(ec, make_error_code(NetErrc::closed_pipe)) << ec.message();
}

// The whole exchange equals the fixture: hello, the handshake end with the
// record written before it, the records after it, and the server's records
// delivered whatever the reads' sizes.
TEST_F(SSRObfsTest, TLSMatchesFixture) {
  int i = 0;
  for (const auto& r : testvec::Load("tls")) {
    auto base = MakeBase(r.Raw("host"), 443, 16, r.Text("param"),
                         testvec::Fixed(int(r.Int("cseed")), uint64_t(r.Int("fseed"))), r.Get("key"));
    ClientID id;
    Bytes cid = r.Get("clientid");
    std::copy(cid.begin(), cid.end(), id.begin());
    EXPECT_EQ(CheckServerFlight(*base, id, r.Get("flight")), std::error_code{});
    std::string server = r.Text("server");
    std::vector<size_t> chunks = {r.Get("flight").size()};
    for (size_t at = 0; at < server.size(); at += 777) chunks.push_back(std::min<size_t>(777, server.size() - at));
    auto sink = Sink(r.Text("flight") + server, {.chunks = chunks});
    auto c = NewTLS12TicketConn(sink, base, id);
    Bytes first = testvec::Pattern(3000, i);
    EXPECT_EQ(RunCo(io, c->Write(first)).n, 3000u);
    auto [got, counts] = RunCo(io, ReadN(*c, 6000, 1000));
    EXPECT_EQ(got, Str(testvec::Pattern(6000, i + 2)));
    Bytes second = testvec::Pattern(5000, i + 1);
    EXPECT_EQ(RunCo(io, c->Write(second)).n, 5000u);
    auto w = sink->Writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(testvec::ToHex(B(w[0])), r.Raw("hello")) << r.Raw("host");
    EXPECT_EQ(testvec::ToHex(B(w[1])), r.Raw("finish"));
    EXPECT_EQ(testvec::ToHex(B(w[2])), r.Raw("later"));
    i++;
  }
}

TEST_F(SSRObfsTest, TLSHelloShape) {
  ClientID id{};
  auto base = MakeBase("192.0.2.7", 443, 16, "", tools::DefaultSources());
  Bytes hello = MakeClientHello(*base, id);
  size_t t = hello.size() - 5 - 186;  // the record header, then 186 + H + T
  EXPECT_GE(t, 128u);
  EXPECT_LE(t, 384u);
  EXPECT_EQ(t % 16, 0u);
  std::string empty("\x00\x00\x00\x05\x00\x03\x00\x00\x00", 9);
  EXPECT_NE(Str(hello).find(empty), std::string::npos);
  base = MakeBase("h", 443, 16, "a.example,bb.example", tools::DefaultSources());
  for (int k = 0; k < 10; k++) {
    std::string h = TicketHost(*base);
    EXPECT_TRUE(h == "a.example" || h == "bb.example") << h;
    std::string hello2 = Str(MakeClientHello(*base, id));
    EXPECT_TRUE(hello2.find("a.example") != std::string::npos || hello2.find("bb.example") != std::string::npos);
  }
}

TEST_F(SSRObfsTest, TLSFailures) {
  ClientID id{};
  auto base = MakeBase("h", 443, 16, "", tools::DefaultSources());
  auto fill = [](size_t n) { return Bytes(n, 0x42); };
  EXPECT_EQ(CheckServerFlight(*base, id, fill(75)), tools::Errc::tls_too_short);
  EXPECT_EQ(CheckServerFlight(*base, id, fill(76)), tools::Errc::tls_hmac);
  // A 76-byte flight with both authenticators right passes.
  Bytes flight = fill(76);
  auto a = TicketAuth(*base, id, std::span<const uint8_t>(flight).subspan(11, 22));
  std::copy(a.begin(), a.end(), flight.begin() + 33);
  auto b = TicketAuth(*base, id, std::span<const uint8_t>(flight).first(66));
  std::copy(b.begin(), b.end(), flight.begin() + 66);
  EXPECT_EQ(CheckServerFlight(*base, id, flight), std::error_code{});

  // After the handshake: a record split over reads, then an alert record.
  std::string recs = std::string("\x17\x03\x03\x00\x03", 5) + "abc" + std::string("\x15\x03\x03\x00\x02", 5) + "zz";
  auto sink = Sink(Str(flight) + recs, {.chunks = {76, 4, 3, 1, 7}});
  auto c = NewTLS12TicketConn(sink, base, id);
  EXPECT_EQ(RunCo(io, c->Write(B("x"))).n, 1u);
  std::error_code ec;
  auto [got, counts] = RunCo(io, ReadN(*c, 4, 64, &ec));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(ec, tools::Errc::tls_magic);

  sink = Sink(Str(fill(75)));
  c = NewTLS12TicketConn(sink, base, id);
  RunCo(io, ReadN(*c, 1, 64, &ec));
  EXPECT_EQ(ec, tools::Errc::tls_too_short);
}

TEST_F(SSRObfsTest, TLSRecordCuts) {
  ClientID id{};
  auto base = MakeBase("h", 443, 16, "", tools::DefaultSources());
  Bytes out;
  // Cuts are random and one may take all that is left: every record holds
  // 100 to 4195 bytes, the last one possibly fewer.
  PackRecords(*base->Sources, Bytes(20000, 1), out);
  std::vector<size_t> sizes;
  size_t total = 0;
  for (size_t at = 0; at < out.size();) {
    size_t len = size_t(out[at + 3]) << 8 | out[at + 4];
    sizes.push_back(len);
    total += len;
    at += 5 + len;
  }
  EXPECT_EQ(total, 20000u);
  ASSERT_GE(sizes.size(), 5u);
  EXPECT_LE(sizes.back(), 4195u);
  for (size_t k = 0; k + 1 < sizes.size(); k++) {
    EXPECT_GE(sizes[k], 100u);
    EXPECT_LE(sizes[k], 4195u);
  }
  // Before the handshake ends a write is one record, several past 65535.
  auto sink = Sink("", {.end = {}});
  auto c = NewTLS12TicketConn(sink, base, id);
  EXPECT_EQ(RunCo(io, c->Write(Bytes(3000, 1))).n, 3000u);
  EXPECT_EQ(RunCo(io, c->Write(Bytes(70000, 2))).n, 70000u);
  Bytes flight = Bytes(76, 0x42);
  auto a = TicketAuth(*base, id, std::span<const uint8_t>(flight).subspan(11, 22));
  std::copy(a.begin(), a.end(), flight.begin() + 33);
  auto b = TicketAuth(*base, id, std::span<const uint8_t>(flight).first(66));
  std::copy(b.begin(), b.end(), flight.begin() + 66);
  auto sink2 = Sink(Str(flight), {.end = {}});
  c = NewTLS12TicketConn(sink2, base, id);
  EXPECT_EQ(RunCo(io, c->Write(Bytes(3000, 1))).n, 3000u);
  EXPECT_EQ(RunCo(io, c->Write(Bytes(70000, 2))).n, 70000u);
  sink2->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  std::error_code ec;
  RunCo(io, ReadN(*c, 1, 64, &ec));
  auto w = sink2->Writes();
  ASSERT_EQ(w.size(), 2u);
  std::string fin = w[1].substr(43);
  std::vector<size_t> lens;
  for (size_t at = 0; at < fin.size();) {
    size_t len = size_t(uint8_t(fin[at + 3])) << 8 | uint8_t(fin[at + 4]);
    lens.push_back(len);
    at += 5 + len;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{3000, 65535, 70000 - 65535}));
}

// A write that arrives while the read side ends the opening waits for it:
// nothing interleaves and nothing is lost.
TEST_F(SSRObfsTest, OpeningHandOverUnderLock) {
  auto base = MakeBase("h", 443, 16, "", tools::DefaultSources());
  ClientID id{};
  Bytes flight(76, 0x42);
  auto a = TicketAuth(*base, id, std::span<const uint8_t>(flight).subspan(11, 22));
  std::copy(a.begin(), a.end(), flight.begin() + 33);
  auto b = TicketAuth(*base, id, std::span<const uint8_t>(flight).first(66));
  std::copy(b.begin(), b.end(), flight.begin() + 66);
  struct Case {
    const char* name;
    std::string serverFirst;
  };
  for (const auto& tc : {Case{"random_head", "server!"}, Case{"tls1.2_ticket_auth", Str(flight)}}) {
    SCOPED_TRACE(tc.name);
    auto sink = std::make_shared<SlowConn>(io.get_executor(), tc.serverFirst, ScriptedConn::Options{.end = {}});
    net::ConnPtr c = std::string(tc.name) == "random_head" ? PickObfs("random_head", base)->obfs->StreamConn(sink)
                                                           : NewTLS12TicketConn(sink, base, id);
    EXPECT_EQ(RunCo(io, c->Write(B("first"))).n, 5u);
    sink->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(300));
    asio::co_spawn(
        io,
        [](net::ConnPtr c) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
          (void)co_await c->Write(B("second"));
        }(c),
        asio::detached);
    std::error_code ec;
    RunCo(io, ReadN(*c, 1, 64, &ec));
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink->overlaps, 0);
    auto w = sink->Writes();
    ASSERT_EQ(w.size(), 3u);
    std::string later = w[1] + w[2];
    size_t first = later.find("first"), second = later.find("second");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(later.find("first", first + 1), std::string::npos);
    EXPECT_EQ(later.find("second", second + 1), std::string::npos);
    EXPECT_NE(w[2].find("second"), std::string::npos);  // a write of its own, after the flush
    io.restart();
  }
}

}  // namespace
}  // namespace veltrane::transport::ssr::obfs
