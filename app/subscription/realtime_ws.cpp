// The realtime session over plain TCP (ws://).
#include "app/subscription/realtime_session.h"

namespace tamrix::subscription::realtime_loop {

asio::awaitable<End> Loop::OpenPlain(tcp::resolver::results_type found, std::string host_header, std::string target,
                                     const RealtimeConfig &cfg, const std::string &url) {
  using WS = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_shared<WS>(co_await asio::this_coro::executor);
  ws->set_option(HandshakeDecorator());
  co_return co_await OpenAndRun(ws, std::move(found), std::move(host_header), std::move(target), cfg, url);
}

}  // namespace tamrix::subscription::realtime_loop
