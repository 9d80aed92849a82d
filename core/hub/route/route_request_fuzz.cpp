// The control API's request path fed arbitrary client bytes in arbitrary
// chunks: HTTP/1.1 framing (lengths, chunked bodies, "100 Continue",
// pipelining), the secret and the WebSocket token, CORS, route matching
// with path parameters, query reading, the WebSocket handshake and the
// DNS-over-HTTPS mount. It must end, write only answers, and never take
// more input than it was given.
#include "core/common/runtime/runtime.h"
#include "core/hub/route/http.h"
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/hub/route/websocket.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace route = veltrane::hub::route;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Handlers without side effects that use what a request carries.
asio::awaitable<void> Echo(route::Request& req, route::ResponseWriter& w) {
  bool more = false;
  auto body = co_await req.ReadBody(64, &more);
  std::string text = req.Param("name") + "|" + route::getEscapeParam(req.Param("name")) + "|" + req.Query("q") + "|" +
                     (body ? *body : std::string("-")) + (more ? "+" : "");
  co_await route::SendText(w, 200, text);
}

asio::awaitable<void> Lines(route::Request& req, route::ResponseWriter& w) {
  auto sink = co_await route::RecordSink::Open(req, w);
  if (!sink) co_return;
  for (int i = 0; i < 2; ++i) {
    std::string line = route::JSONBody("{\"n\":\"<&>\"}");
    if (auto awaited = co_await sink->Send(line)) co_return;
  }
}

std::shared_ptr<const route::Router> MakeRouter() {
  auto t = std::make_shared<route::RouteTable>();
  t->Add("GET", "/echo/{name}", Echo);
  t->Add("PUT", "/echo/{name}", Echo);
  t->Add("GET", "/group/{name}/delay", Echo);
  t->Add("GET", "/lines", Lines);
  route::RouterOptions o;
  o.Secret = "s";
  o.DohServer = "/dns-query";
  o.cors.AllowOrigins = {"https://a.example", "https://*.b.example"};
  o.cors.AllowPrivateNetwork = true;
  o.Routes = t;
  return std::make_shared<const route::Router>(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static const auto router = MakeRouter();
  if (size == 0 || size > (1 << 16)) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  ScriptedConn::Options opt;
  if (data[0] & 1) opt.chunks.assign(in.size(), 1);
  if (data[0] & 2) opt.chunks.assign(in.size() / 7 + 1, 7);
  auto c = ScriptedConn::Make(io.get_executor(), in, opt);
  asio::co_spawn(io, route::ServeHTTP1(c, router), asio::detached);
  io.restart();
  io.run();
  Check(c->Consumed() <= in.size());
  const std::string out = c->Written();
  Check(out.empty() || out.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
