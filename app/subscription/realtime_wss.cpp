// The realtime session over TLS (wss://), with the chain and host name
// checked and SNI sent.
#include "app/subscription/realtime_session.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace tamrix::subscription::realtime_loop {

asio::awaitable<End> Loop::OpenSecure(tcp::resolver::results_type found, std::string host_header, std::string target,
                                      const RealtimeConfig &cfg, const std::string &url) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (std::string ca = http::TestCaFileSetting(); !ca.empty()) {
    ctx->load_verify_file(ca, ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) co_return ConnectFailed(url, ec.message());
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // The context is kept alive beside the stream that uses it.
  struct Holder {
    std::shared_ptr<ssl::context> ctx;
    WS ws;
    Holder(asio::any_io_executor ex, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), ws(ex, *ctx) {}
  };
  auto holder = std::make_shared<Holder>(ex, ctx);
  std::shared_ptr<WS> ws(holder, &holder->ws);
  ws->set_option(HandshakeDecorator());
  auto &tls = ws->next_layer();
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(cfg.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), cfg.host.c_str()))
    co_return ConnectFailed(url, "cannot set the server name");
  co_return co_await OpenAndRun(ws, std::move(found), std::move(host_header), std::move(target), cfg, url);
}

}  // namespace tamrix::subscription::realtime_loop
