// The XHTTP server handler behind our HTTP/1.1 server on arbitrary request
// bytes: metadata and padding extraction, header and cookie payloads, the
// sequence number, the upload queue. The first byte picks the placements.
// Every request ends, the session reaper included (its clock is moved on).
#include "core/common/httpserver/httpserver.h"
#include "core/testing/memory_conn.h"
#include "core/transport/xhttp/server.h"

#include <cstdlib>

namespace xh = veltrane::transport::xhttp;
namespace net = veltrane::net;

namespace {

asio::awaitable<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0) {
      if (auto awaited = co_await c->Write(std::span<const uint8_t>(b.data(), r.n)); awaited.ec) break;
    }
    if (r.ec) break;
  }
  c->Close();
}

void Poll(asio::io_context& io) {
  for (int i = 0; i < 64; i++) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // HTTP/2 has a fuzz target of its own; this one reads HTTP/1.1.
  if (input.starts_with("PRI")) return 0;
  static const char* kData[] = {"body", "auto", "header", "cookie"};
  static const char* kMeta[] = {"path", "query", "cookie", "header"};
  static const char* kModes[] = {"auto", "packet-up", "stream-up", "stream-one"};
  xh::Config cfg;
  cfg.Path = "/x";
  cfg.XPaddingBytes = "1-64";
  cfg.UplinkDataPlacement = kData[pick & 3];
  cfg.UplinkDataKey = "d";
  cfg.SessionPlacement = kMeta[(pick >> 2) & 3];
  cfg.SeqPlacement = kMeta[(pick >> 4) & 3];
  cfg.Mode = kModes[(pick >> 6) & 3];
  cfg.XPaddingObfsMode = (pick & 0x20) != 0;
  cfg.XPaddingKey = "p";
  cfg.XPaddingHeader = "X-P";
  cfg.XPaddingPlacement = (pick & 1) ? "cookie" : "header";
  cfg.ScMaxEachPostBytes = "256";
  cfg.ScMaxBufferedPosts = "4";
  cfg.ScStreamUpServerSecs = "0";  // no keep-alive bytes: they sleep in real time
  asio::io_context io;
  auto clock = std::make_shared<xh::ManualClock>();
  xh::ServerOptions so;
  so.clock = clock;
  auto handler = xh::NewServerHandler(cfg, Echo, nullptr, so);
  if (!handler) std::abort();
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = {7, 1, 300, 13};
  auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::move(input), opt);
  bool done = false;
  asio::co_spawn(io, veltrane::httpserver::ServeConn(conn, *handler), [&](std::exception_ptr e) {
    if (e) std::abort();
    done = true;
  });
  Poll(io);
  clock->Advance(std::chrono::seconds(31));
  Poll(io);
  if (!done) std::abort();
  return 0;
}
