// The realtime task itself: the connection's life on Beast WebSocket (over
// TLS for wss, with the chain and host name checked and SNI sent), the
// Pusher messages, the keep-alive probe and the backoff.
#include "app/auth/refresh.h"
#include "app/events/emitter.h"
#include "app/logging/log.h"
#include "app/subscription/availability.h"
#include "app/subscription/fetch_error.h"
#include "app/subscription/realtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace tamrix::subscription {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTimedOut = "realtime WebSocket operation timed out";

void Info(const std::string& m) { log::Info(kRealtimeTarget, m); }
void Warn(const std::string& m) { log::Warn(kRealtimeTarget, m); }
void Debug(const std::string& m) { log::Debug(kRealtimeTarget, m); }

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close, Eof, Error } kind;
  std::string data;
};

asio::awaitable<bool> Ready(runtime::ChannelReceiver<Frame>* rx) {
  auto wait = rx->WaitReady();
  co_return co_await std::move(wait);
}

// An error text, or none when the operation finished in time.
template <typename T>
asio::awaitable<Expected<T, std::string>> WithTimeout(std::shared_ptr<runtime::Clock> clock,
                                                      asio::awaitable<Expected<T, std::string>> op) {
  auto r = co_await (std::move(op) || runtime::SleepValue(clock, 10s));
  if (r.index() == 1) co_return Fail(std::string(kTimedOut));
  co_return std::move(std::get<0>(r));
}

enum class End { Stop, Reconnect, Finish, ConnectFailed };

struct CallOutcome {
  enum class Kind { Ok, Unauthorized, Transient, Stopped } kind = Kind::Ok;
  std::string text;
};

class Loop {
 public:
  explicit Loop(RealtimeInputs in) : in_(std::move(in)) {}

  asio::awaitable<void> Run();

 private:
  // The service call with one token refresh after a 401.
  template <typename T, typename MakeOp>
  asio::awaitable<CallOutcome> ServiceCall(MakeOp make, std::string_view on_401, T* out);
  asio::awaitable<bool> Backoff(bool after_session);
  template <typename WS>
  asio::awaitable<End> Session(std::shared_ptr<WS> ws, const RealtimeConfig& cfg);
  template <typename WS>
  asio::awaitable<Expected<void, std::string>> Send(std::shared_ptr<WS> ws, std::string text, bool* stopped);
  asio::awaitable<End> Connect(const RealtimeConfig& cfg, const std::string& url);
  // The TCP connect, TLS for a secure stream, the handshake, then the session.
  template <typename WS>
  asio::awaitable<End> OpenAndRun(std::shared_ptr<WS> ws, tcp::resolver::results_type found, std::string host_header,
                                  std::string target, const RealtimeConfig& cfg, const std::string& url);
  asio::awaitable<void> SetConnected(bool v) {
    if (auto app = in_.app.lock()) {
      auto op = SetPushConnectedAndEmit(app, v);
      co_await std::move(op);
    }
  }
  void SpawnRefresh(WatchdogTrigger t);

  RealtimeInputs in_;
  uint32_t attempt_ = 0;
  bool probe_ = false;
};

template <typename T, typename MakeOp>
asio::awaitable<CallOutcome> Loop::ServiceCall(MakeOp make, std::string_view on_401, T* out) {
  if (!in_.store) co_return CallOutcome{CallOutcome::Kind::Transient, "no session store"};
  auto session = LoadSessionForFetch(*in_.store);
  if (!session) {
    auto kind = session.error().kind == FetchError::Kind::Unauthorized ? CallOutcome::Kind::Unauthorized
                                                                       : CallOutcome::Kind::Transient;
    co_return CallOutcome{kind, session.error().message};
  }
  auto first = co_await runtime::UntilStopped(in_.stop, make(session->access_token));
  if (!first) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (*first) {
    *out = std::move(**first);
    co_return CallOutcome{};
  }
  const http::ApiError& e = first->error();
  if (e.kind() != http::ApiError::Kind::Server || e.status() != 401) {
    co_return CallOutcome{CallOutcome::Kind::Transient, e.Debug()};
  }
  Info(std::string(on_401));
  auto refreshed = co_await runtime::UntilStopped(in_.stop, RefreshForFetch(*in_.store, in_.client));
  if (!refreshed) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (!*refreshed) {
    auto kind = refreshed->error().kind == FetchError::Kind::Unauthorized ? CallOutcome::Kind::Unauthorized
                                                                          : CallOutcome::Kind::Transient;
    co_return CallOutcome{kind, refreshed->error().message};
  }
  auto second = co_await runtime::UntilStopped(in_.stop, make((*refreshed)->access_token));
  if (!second) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (!*second) co_return CallOutcome{CallOutcome::Kind::Transient, second->error().Debug()};
  *out = std::move(**second);
  co_return CallOutcome{};
}

asio::awaitable<bool> Loop::Backoff(bool after_session) {
  auto delay = BackoffDelay(attempt_);
  if (attempt_ != std::numeric_limits<uint32_t>::max()) ++attempt_;
  if (after_session) Debug("realtime: reconnecting in " + CompactDuration(delay));
  auto slept = co_await runtime::UntilStopped(in_.stop, runtime::SleepValue(in_.clock, delay));
  co_return slept.has_value();
}

void Loop::SpawnRefresh(WatchdogTrigger t) {
  auto app = in_.app.lock();
  if (!app) return;
  auto task = [](AppHandle app, WatchdogTrigger t) -> asio::awaitable<void> {
    auto h = app->state().Get<AvailabilityHandle>();
    if (!h) co_return;
    auto op = RefreshAvailability(h, app, t);
    co_await std::move(op);
  };
  app->runtime().Spawn(task(app, t), t == WatchdogTrigger::Manual ? "realtime_resync" : "realtime_push_refresh");
}

template <typename WS>
asio::awaitable<Expected<void, std::string>> Loop::Send(std::shared_ptr<WS> ws, std::string text, bool* stopped) {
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
asio::awaitable<End> Loop::Session(std::shared_ptr<WS> ws, const RealtimeConfig& cfg) {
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
        auto call = ServiceCall(make, "realtime: 401 on channel auth \xE2\x80\x94 refreshing token and retrying", &auth);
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
            Info("realtime: subscription.changed received \xE2\x86\x92 refreshing user info (wallet)");
            if (auto app = in_.app.lock()) events::EmitNull(*app, "user:info-changed");
          } else {
            Info("realtime: subscription.changed received \xE2\x86\x92 refreshing subscription");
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

asio::awaitable<End> Loop::Connect(const RealtimeConfig& cfg, const std::string& url) {
  auto ex = co_await asio::this_coro::executor;
  bool secure = url.rfind("wss://", 0) == 0;
  std::string target = cfg.path + "/" + cfg.app_key;
  std::string host_header = cfg.host + ":" + std::to_string(cfg.port);
  // Exactly the handshake's own headers: no User-Agent.
  auto decorate = [] {
    return websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); });
  };

  auto fail = [&](const std::string& why) {
    Warn("realtime: WS connect to " + url + " failed: " + why);
    return End::ConnectFailed;
  };
  if (std::string problem = RealtimeUrlProblem(cfg); !problem.empty()) co_return fail(problem);

  auto resolve = [](asio::any_io_executor ex, std::string host,
                    uint16_t port) -> asio::awaitable<Expected<tcp::resolver::results_type, std::string>> {
    tcp::resolver r(ex);
    auto [ec, res] = co_await r.async_resolve(host, std::to_string(port), kTuple);
    if (ec) co_return Fail(ec.message());
    co_return res;
  };
  auto found = co_await runtime::UntilStopped(
      in_.stop, WithTimeout<tcp::resolver::results_type>(in_.clock, resolve(ex, cfg.host, cfg.port)));
  if (!found) co_return End::Stop;
  if (!*found) co_return fail(found->error());

  if (!secure) {
    using WS = websocket::stream<beast::tcp_stream>;
    auto ws = std::make_shared<WS>(ex);
    ws->set_option(decorate());
    co_return co_await OpenAndRun(ws, **found, host_header, target, cfg, url);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (std::string ca = http::TestCaFileSetting(); !ca.empty()) {
    ctx->load_verify_file(ca, ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) co_return fail(ec.message());
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  // The context is kept alive beside the stream that uses it.
  struct Holder {
    std::shared_ptr<ssl::context> ctx;
    WS ws;
    Holder(asio::any_io_executor ex, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), ws(ex, *ctx) {}
  };
  auto holder = std::make_shared<Holder>(ex, ctx);
  std::shared_ptr<WS> ws(holder, &holder->ws);
  ws->set_option(decorate());
  auto& tls = ws->next_layer();
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(cfg.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), cfg.host.c_str())) co_return fail("cannot set the server name");
  co_return co_await OpenAndRun(ws, **found, host_header, target, cfg, url);
}

template <typename WS>
asio::awaitable<End> Loop::OpenAndRun(std::shared_ptr<WS> ws, tcp::resolver::results_type found,
                                      std::string host_header, std::string target, const RealtimeConfig& cfg,
                                      const std::string& url) {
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

asio::awaitable<void> Loop::Run() {
  Info("realtime: loop started");
  attempt_ = 0;
  bool after_session = false;
  for (;;) {
    if (after_session) {
      co_await SetConnected(false);
      const bool ok = co_await Backoff(true);
      if (!ok) co_return;
      after_session = false;
    }
    Info("realtime: fetching config");
    RealtimeConfigResponse resp;
    auto make = [this](std::string token) {
      return http::ApiGetJson<RealtimeConfigResponse>(in_.client, std::string(kRealtimeConfigPath), std::move(token));
    };
    auto call = ServiceCall(make, "realtime: 401 fetching config \xE2\x80\x94 refreshing token and retrying", &resp);
    CallOutcome out = co_await std::move(call);
    if (out.kind == CallOutcome::Kind::Stopped) co_return;
    if (out.kind == CallOutcome::Kind::Unauthorized) {
      Warn("realtime: auth error fetching config \xE2\x80\x94 stopping");
      co_await SetConnected(false);
      co_return;
    }
    if (out.kind == CallOutcome::Kind::Transient) {
      Warn("realtime: config fetch failed (" + out.text + "), retrying");
      const bool ok = co_await Backoff(false);
      if (!ok) co_return;
      continue;
    }
    const RealtimeConfig& cfg = resp.data;
    if (!cfg.enabled) {
      Info("realtime: disabled by server, staying on polling");
      co_await SetConnected(false);
      co_return;
    }
    std::string url = RealtimeUrl(cfg);
    Info("realtime: connecting to " + url + " (attempt " + std::to_string(attempt_) + ")");
    auto connect = Connect(cfg, url);
    End end = co_await std::move(connect);
    if (end == End::Stop || end == End::Finish) co_return;
    // A failed connect backs off without the session's record; a session
    // that ended lowers the flag first.
    if (end == End::ConnectFailed) {
      const bool ok = co_await Backoff(false);
      if (!ok) co_return;
      continue;
    }
    after_session = true;
  }
}

}  // namespace

asio::awaitable<void> RealtimeLoop(RealtimeInputs in) {
  auto app = in.app;
  bool faulted = false;
  try {
    Loop loop(std::move(in));
    co_await loop.Run();
  } catch (const std::exception& e) {
    log::Error(kRealtimeTarget, std::string("realtime: task failed: ") + e.what());
    faulted = true;
  }
  // A fault must not leave the watchdog believing push is up.
  if (faulted) {
    if (auto a = app.lock()) co_await SetPushConnectedAndEmit(a, false);
  }
}

asio::awaitable<void> EnsureRealtimeStarted(AppHandle app, std::shared_ptr<RealtimeHandle> rt) {
  auto permit = co_await rt->task_lock.Lock();
  if (rt->task && !rt->task->IsFinished()) co_return;
  auto [tx, rx] = runtime::MakeStop();
  {
    auto stop_permit = co_await rt->stop_lock.Lock();
    rt->stop.reset();  // a task still waiting on the old signal sees it fire
    rt->stop.emplace(std::move(tx));
  }
  http::ApiClient client = rt->client ? *rt->client : http::BuildApiClient(*app, auth::PanelBaseUrl(*app));
  RealtimeInputs in{app, std::move(client), rt->session_store, std::move(rx), rt->clock};
  // One strand: the reader and the writer of a connection never run at once.
  auto strand = asio::make_strand(app->runtime().Executor());
  rt->task = runtime::TaskHandle::Spawn(strand, RealtimeLoop(std::move(in)), "realtime");
}

}  // namespace tamrix::subscription
