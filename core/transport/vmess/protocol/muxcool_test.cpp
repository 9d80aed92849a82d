// Mux.Cool sub-sessions: a TCP sub-session opened by a New frame with data,
// its replies as Keep frames of its id and End on close; the client's End
// ending its reads; XUDP datagrams from our own client, each to its
// target, replies naming their source; bad frames ending the session.
#include "core/transport/vmess/protocol/muxcool.h"

#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/v2ray-plugin/v2ray.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::transport::vmess::protocol {
namespace {

using testing::RunCo;
using testing::ScriptedConn;
namespace s5 = socks5;

std::vector<uint8_t> Frame(uint16_t id, uint8_t status, uint8_t network, std::string_view target, std::string_view data,
                           bool withData = true) {
  std::vector<uint8_t> meta = {uint8_t(id >> 8), uint8_t(id), status, uint8_t(withData ? 1 : 0)};
  if (network) {
    meta.push_back(network);
    auto a = VmessAddr(s5::ParseAddr(target));
    meta.insert(meta.end(), a->begin(), a->end());
  }
  std::vector<uint8_t> out;
  out.reserve(2 + meta.size() + 2 + data.size());
  out.push_back(uint8_t(meta.size() >> 8));
  out.push_back(uint8_t(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  if (withData) {
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

std::string Str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MuxCool, FrameTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    size_t size;
  } cases[] = {
      {"incomplete length", {0}, true, 0},
      {"short metadata", {0, 3, 0, 1, 1}, false, 0},
      {"bad status", Frame(1, 9, 0, "", "", false), false, 0},
      {"new without target", Frame(1, kStatusNew, 0, "", "x"), false, 0},
      {"bad network", Frame(1, kStatusNew, 3, "1.2.3.4:80", "x"), false, 0},
      {"tcp new", Frame(1, kStatusNew, kMuxNetworkTCP, "example.org:80", "GET"), true, 0},
      {"keep alive", Frame(0, kStatusKeepAlive, 0, "", "", false), true, 6},
  };
  for (auto& c : cases) {
    auto f = ParseMuxFrame(c.in);
    EXPECT_EQ(bool(f), c.ok) << c.name;
    if (f && c.size) {
      EXPECT_EQ(f->size, c.size) << c.name;
    }
  }
  auto whole = Frame(7, kStatusNew, kMuxNetworkTCP, "example.org:80", "GET");
  auto f = ParseMuxFrame(whole);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, whole.size());
  EXPECT_EQ(f->id, 7);
  EXPECT_EQ(s5::String(f->target), "example.org:80");
  EXPECT_EQ(std::string(whole.begin() + f->offset, whole.begin() + f->offset + f->length), "GET");
  whole.pop_back();  // cut inside the data
  EXPECT_EQ(ParseMuxFrame(whole)->size, 0u);
}

TEST(MuxCool, TcpSubSession) {
  asio::io_context io;
  std::string in = Str(Frame(5, kStatusNew, kMuxNetworkTCP, "example.org:80", "GET")) +
                   Str(Frame(5, kStatusKeep, 0, "", " /")) + Str(Frame(5, kStatusEnd, 0, "", "", false));
  auto conn = ScriptedConn::Make(io.get_executor(), in, {.end = {}});
  net::ConnPtr sub;
  std::string target;
  MuxCoolReceiver r;
  r.stream = [&](net::ConnPtr s, s5::Addr t) {
    sub = std::move(s);
    target = s5::String(t);
  };
  asio::co_spawn(io, ServeMuxCool(conn, r), asio::detached);
  for (int i = 0; i < 100 && !sub; i++) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sub);
  EXPECT_EQ(target, "example.org:80");
  auto readAll = [](net::ConnPtr c) -> asio::awaitable<std::string> {
    std::string got;
    std::array<uint8_t, 2> b{};
    for (;;) {
      auto r = co_await c->Read(b);
      got.append(b.begin(), b.begin() + r.n);
      if (r.ec) co_return got + (r.ec == NetErrc::eof ? "|eof" : "|err");
    }
  };
  EXPECT_EQ(RunCo(io, readAll(sub)), "GET /|eof");
  auto reply = [](net::ConnPtr c) -> asio::awaitable<bool> { co_return !(co_await c->Write(Bytes("200"))).ec; };
  EXPECT_TRUE(RunCo(io, reply(sub)));
  sub->Close();
  for (int i = 0; i < 20; i++) io.poll();
  EXPECT_EQ(conn->Written(), Str(Frame(5, kStatusKeep, 0, "", "200")) + Str(Frame(5, kStatusEnd, 0, "", "", false)));
  conn->Close();
}

// Our own XUDP client: datagrams to two targets, a reply naming its source.
TEST(MuxCool, XudpFromOurClient) {
  asio::io_context io;
  auto [client, server] = net::deadline::Pipe(io.get_executor());
  const auto dns = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 1), 53});
  const auto other = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 2), 53});
  auto pc = NewXUDPConn(client, dns, GlobalID{1, 2, 3, 4, 5, 6, 7, 8});
  net::PacketConnPtr sub;
  std::string target;
  MuxCoolReceiver r;
  r.packets = [&](net::PacketConnPtr s, s5::Addr t) {
    sub = std::move(s);
    target = s5::String(t);
  };
  asio::co_spawn(io, ServeMuxCool(server, r), asio::detached);
  auto send = [](net::PacketConnPtr pc, net::Address a, net::Address b) -> asio::awaitable<void> {
    co_await pc->WriteTo(Bytes("q1"), a);
    co_await pc->WriteTo(Bytes("q2"), b);
  };
  RunCo(io, send(pc, dns, other));
  for (int i = 0; i < 100 && !sub; i++) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sub);
  EXPECT_EQ(target, "10.0.0.1:53");
  auto read = [](net::PacketConnPtr p) -> asio::awaitable<std::string> {
    std::array<uint8_t, 64> b{};
    auto r = co_await p->ReadFrom(b);
    if (r.ec) co_return "error";
    co_return std::string(b.begin(), b.begin() + r.n) + "@" + r.from.String();
  };
  EXPECT_EQ(RunCo(io, read(sub)), "q1@10.0.0.1:53");
  EXPECT_EQ(RunCo(io, read(sub)), "q2@10.0.0.2:53");
  // The pipe hands a write over only when the other end reads.
  auto reply = [](net::PacketConnPtr p, net::Address from) -> asio::awaitable<void> {
    co_await p->WriteTo(Bytes("a2"), from);
  };
  asio::co_spawn(io, reply(sub, other), asio::detached);
  EXPECT_EQ(RunCo(io, read(pc)), "a2@10.0.0.2:53");
  client->Close();
  EXPECT_EQ(RunCo(io, read(sub)), "error");  // the session ended
}

// The v2ray-plugin client's one-session Mux.Cool (written apart from this
// server): a request and its answer both ways.
TEST(MuxCool, PluginClientSession) {
  asio::io_context io;
  auto [client, server] = net::deadline::Pipe(io.get_executor());
  auto mux = std::make_shared<v2rayplugin::Mux>(client);
  net::ConnPtr sub;
  MuxCoolReceiver r;
  r.stream = [&](net::ConnPtr s, s5::Addr) { sub = std::move(s); };
  asio::co_spawn(io, ServeMuxCool(server, r), asio::detached);
  auto hello = [](net::ConnPtr c) -> asio::awaitable<bool> { co_return !(co_await c->Write(Bytes("ping"))).ec; };
  EXPECT_TRUE(RunCo(io, hello(mux)));
  for (int i = 0; i < 100 && !sub; i++) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sub);
  auto read = [](net::ConnPtr c, size_t n) -> asio::awaitable<std::string> {
    std::string got(n, 0);
    auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), n));
    co_return ec ? "error" : got;
  };
  EXPECT_EQ(RunCo(io, read(sub, 4)), "ping");
  auto pong = [](net::ConnPtr c) -> asio::awaitable<void> { co_await c->Write(Bytes("pong")); };
  asio::co_spawn(io, pong(sub), asio::detached);
  EXPECT_EQ(RunCo(io, read(mux, 4)), "pong");
  mux->Close();
  client->Close();
}

// A frame larger than the reader's first buffer, in small reads.
TEST(MuxCool, LargeFrameInPieces) {
  asio::io_context io;
  const std::string big(60000, 'z');
  std::string in = Str(Frame(1, kStatusNew, kMuxNetworkTCP, "example.org:80", big));
  auto conn = ScriptedConn::Make(io.get_executor(), in, {.chunks = {3000}, .end = {}});
  net::ConnPtr sub;
  MuxCoolReceiver r;
  r.stream = [&](net::ConnPtr s, s5::Addr) { sub = std::move(s); };
  asio::co_spawn(io, ServeMuxCool(conn, r), asio::detached);
  for (int i = 0; i < 200 && !sub; i++) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sub);
  auto read = [](net::ConnPtr c, size_t n) -> asio::awaitable<std::string> {
    std::string got(n, 0);
    auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), n));
    co_return ec ? "error" : got;
  };
  EXPECT_EQ(RunCo(io, read(sub, big.size())), big);
  conn->Close();
}

TEST(MuxCool, BadFrameEndsTheSession) {
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), Str(Frame(1, 9, 0, "", "", false)));
  int opened = 0;
  MuxCoolReceiver r;
  r.stream = [&](net::ConnPtr, s5::Addr) { ++opened; };
  Error err = RunCo(io, ServeMuxCool(conn, r));
  EXPECT_TRUE(err);
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(conn->Written(), "");
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace veltrane::transport::vmess::protocol
