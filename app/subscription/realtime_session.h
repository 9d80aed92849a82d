// The session over a WebSocket stream of either type: included by the file
// that instantiates it for its stream type.
#pragma once

#include "app/subscription/realtime_loop.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tamrix::subscription::realtime_loop {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;

// Exactly the handshake's own headers: no User-Agent.
inline auto HandshakeDecorator() {
  return websocket::stream_base::decorator(
      [](websocket::request_type &req) { req.erase(beast::http::field::user_agent); });
}

inline asio::awaitable<bool> Ready(runtime::ChannelReceiver<Frame> *rx) {
  auto wait = rx->WaitReady();
  co_return co_await std::move(wait);
}

template <typename WS>
asio::awaitable<Expected<void, std::string>> Loop::Send(std::shared_ptr<WS> ws, std::string text, bool *stopped) {
  auto write = [](std::shared_ptr<WS> ws, std::string text) -> asio::awaitable<Expected<bool, std::string>> {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
    if (ec) co_return Fail(ec.message());
    co_return true;
  };
  auto r = co_await runtime::UntilStopped(in_.stop, WithTimeout<bool>(in_.clock, write(ws, std::move(text))));
  if (!r) {
    *stopped = true;
    co_return Expected<void, std::string>{};
  }
  if (!*r) co_return Fail(std::move(*r).error());
  co_return Expected<void, std::string>{};
}

template <typename WS>
asio::awaitable<void> ReadFrames(std::shared_ptr<WS> ws, runtime::ChannelSender<Frame> tx) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        tx.TrySendNow(Frame{Frame::Kind::Close, {}});
      } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        tx.TrySendNow(Frame{Frame::Kind::Eof, {}});
      } else {
        tx.TrySendNow(Frame{Frame::Kind::Error, ec.message()});
      }
      co_return;
    }
    Frame f{ws->got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buf.data())};
    const bool ok = co_await tx.Send(std::move(f));
    if (!ok) co_return;
  }
}

template <typename WS>
asio::awaitable<End> Loop::Session(std::shared_ptr<WS> ws, const RealtimeConfig &cfg) {
  auto [tx, rx] = runtime::MakeChannel<Frame>(64);
  // Control frames count as activity; the pong to a Ping (same payload) is
  // written by the WebSocket layer as part of the read.
  ws->control_callback([cb = tx](websocket::frame_type kind, beast::string_view payload) mutable {
    if (kind == websocket::frame_type::ping) cb.TrySendNow(Frame{Frame::Kind::Ping, std::string(payload)});
    if (kind == websocket::frame_type::pong) cb.TrySendNow(Frame{Frame::Kind::Pong, std::string(payload)});
  });
  asio::co_spawn(co_await asio::this_coro::executor, ReadFrames(ws, std::move(tx)), asio::detached);
  struct Closer {
    std::shared_ptr<WS> ws;
    ~Closer() {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
      ws->control_callback();
    }
  } closer{ws};
  bool stopped = false;
  for (;;) {
    auto limit = probe_ ? 10s : 30s;
    auto woke = co_await runtime::UntilStopped(in_.stop, runtime::SleepValue(in_.clock, limit) || Ready(&rx));
    if (!woke) co_return End::Stop;
    std::optional<Frame> f = rx.TryReceiveNow();
    if (!f) {
      if (woke->index() != 0) continue;
      if (probe_) {
        Warn("realtime: no activity after ping, reconnecting");
        co_return End::Reconnect;
      }
      auto sent = co_await Send(ws, PusherPingText(), &stopped);
      if (stopped) co_return End::Stop;
      if (!sent) {
        Warn("realtime: send probe ping failed: " + sent.error());
        co_return End::Reconnect;
      }
      probe_ = true;
      continue;
    }
    probe_ = false;
    switch (f->kind) {
      case Frame::Kind::Eof: Debug("realtime: stream closed"); co_return End::Reconnect;
      case Frame::Kind::Error: Warn("realtime: WS read error: " + f->data); co_return End::Reconnect;
      case Frame::Kind::Close: Debug("realtime: received Close frame"); co_return End::Reconnect;
      case Frame::Kind::Binary:
      case Frame::Kind::Ping:
      case Frame::Kind::Pong: continue;
      case Frame::Kind::Text: break;
    }
    PushMessage m = DecodePushMessage(f->data);
    switch (m.kind) {
      case PushMessage::Kind::ConnectionEstablished: {
        AuthResp auth;
        auto sid = m.socket_id;
        auto make = [this, sid, channel = cfg.channel](std::string token) {
          return http::ApiPostJson<AuthResp>(in_.client, std::string(kChannelAuthPath), ChannelAuthBody(sid, channel),
                                             std::move(token));
        };
        auto call = ServiceCall(make,
                                "realtime: 401 on channel auth \xE2\x80\x94 "
                                "refreshing token and retrying",
                                &auth);
        CallOutcome out = co_await std::move(call);
        if (out.kind == CallOutcome::Kind::Stopped) co_return End::Stop;
        if (out.kind == CallOutcome::Kind::Unauthorized) {
          Warn("realtime: auth error on channel auth \xE2\x80\x94 stopping");
          co_await SetConnected(false);
          co_return End::Finish;
        }
        if (out.kind == CallOutcome::Kind::Transient) {
          Warn("realtime: channel auth failed: " + out.text);
          co_return End::Reconnect;
        }
        auto sent = co_await Send(ws, PusherSubscribeText(auth.auth, cfg.channel), &stopped);
        if (stopped) co_return End::Stop;
        if (!sent) {
          Warn("realtime: send subscribe failed: " + sent.error());
          co_return End::Reconnect;
        }
        break;
      }
      case PushMessage::Kind::SubscriptionSucceeded:
        Info("realtime: channel subscription confirmed");
        attempt_ = 0;
        co_await SetConnected(true);
        SpawnRefresh(WatchdogTrigger::Manual);
        break;
      case PushMessage::Kind::Ping: {
        auto sent = co_await Send(ws, PusherPongText(), &stopped);
        if (stopped) co_return End::Stop;
        if (!sent) {
          Warn("realtime: send pong failed: " + sent.error());
          co_return End::Reconnect;
        }
        break;
      }
      case PushMessage::Kind::Error:
        if (TerminalPusherCode(m.code)) {
          Warn("realtime: terminal frame, stopping: " + PusherErrorText(m));
          co_await SetConnected(false);
          co_return End::Finish;
        }
        Warn("realtime: fatal frame: " + PusherErrorText(m));
        co_return End::Reconnect;
      case PushMessage::Kind::Event:
        if (m.event == "subscription.changed") {
          if (m.reason == "recharge" || m.reason == "wallet_update") {
            Info(
                "realtime: subscription.changed received \xE2\x86\x92 "
                "refreshing user info (wallet)");
            if (auto app = in_.app.lock()) events::EmitNull(*app, "user:info-changed");
          } else {
            Info(
                "realtime: subscription.changed received \xE2\x86\x92 "
                "refreshing subscription");
            SpawnRefresh(WatchdogTrigger::SubscriptionChanged);
          }
        } else if (m.event == "session.revoked" && m.device_uuid) {
          Info("realtime: session.revoked received for device " + *m.device_uuid);
          if (auto app = in_.app.lock()) events::EmitSessionRevoked(*app, *m.device_uuid);
        }
        break;
      case PushMessage::Kind::Ignored: break;
    }
  }
}

template <typename WS>
asio::awaitable<End> Loop::OpenAndRun(std::shared_ptr<WS> ws, tcp::resolver::results_type found,
                                      std::string host_header, std::string target, const RealtimeConfig &cfg,
                                      const std::string &url) {
  auto open = [](std::shared_ptr<WS> ws, tcp::resolver::results_type res, std::string host,
                 std::string target) -> asio::awaitable<Expected<bool, std::string>> {
    auto [ec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(res, kTuple);
    if (ec) co_return Fail(ec.message());
    if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
      auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return Fail(tec.message());
    }
    auto [hec] = co_await ws->async_handshake(host, target, kTuple);
    if (hec) co_return Fail(hec.message());
    co_return true;
  };
  auto r = co_await runtime::UntilStopped(
      in_.stop, WithTimeout<bool>(in_.clock, open(ws, std::move(found), std::move(host_header), std::move(target))));
  if (!r) co_return End::Stop;
  if (!*r) {
    Warn("realtime: WS connect to " + url + " failed: " + r->error());
    co_return End::ConnectFailed;
  }
  Info("realtime: connected to " + url + " (attempt " + std::to_string(attempt_) + ")");
  probe_ = false;
  co_return co_await Session(ws, cfg);
}

}  // namespace tamrix::subscription::realtime_loop
