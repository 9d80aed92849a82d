#include "app/testbridge/testbridge.h"

#include "app/assets/assets.h"
#include "app/bridge/envelope.h"
#include "app/bridge/router.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tamrix::testbridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "veltrane_lib::testbridge";
constexpr std::string_view kSocketPath = "/__bridge";
// How long an event may wait for the events after it: one display frame.
constexpr std::chrono::milliseconds kEventHold{16};

// One WebSocket page.
class Session : public bridge::Channel, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, AppHandle app) : ws_(std::move(s)), app_(std::move(app)) {}

  static asio::awaitable<void> Run(std::shared_ptr<Session> self, http::request<http::string_body> req) {
    try {
      co_await self->ws_.async_accept(req, asio::use_awaitable);
      self->ws_.text(true);
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await self->ws_.async_read(buf, asio::use_awaitable);
        std::string text = beast::buffers_to_string(buf.data());
        auto msg = bridge::ParseInvokeMessage(text);
        if (!msg) {
          self->Send(bridge::ReplyEnvelope(std::nullopt, commands::Answer::ErrText(msg.error())));
          continue;
        }
        self->Invoke(std::move(msg).value());
      }
    } catch (const std::exception&) {
      // The page went away.
    }
  }

  // A reply goes out at once; an event may wait for others (see Write).
  void Send(std::string text, bool event = false) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), t = std::move(text), event]() mutable {
      self->queue_.push_back(std::move(t));
      if (!event) {
        self->urgent_ = true;
        self->hold_.cancel();
      }
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->ws_.get_executor(), Write(self), asio::detached);
    });
  }

 protected:
  void Push(std::string_view name, std::string_view payload_json) override {
    Send(bridge::EventEnvelope(name, payload_json), true);
  }

 private:
  void Invoke(bridge::InvokeMessage msg) {
    auto self = shared_from_this();
    auto id = msg.id;
    // Calls are served on the main thread, as the window's are.
    app_->services().main->Post([self, id, m = std::move(msg)]() mutable {
      bridge::Route(self->app_, self,
                    bridge::Request{std::move(m.cmd), std::move(m.args), "main", std::string(kAppOrigin)},
                    [self, id](commands::Answer a) { self->Send(bridge::ReplyEnvelope(id, a)); });
    });
  }

  // What queued goes out as one frame, a JSON array of the messages in
  // order. Events alone wait up to one display frame for the ones after
  // them (a burst of log lines costs the page a message a frame, not one a
  // line); a reply ends the wait and takes them along.
  static asio::awaitable<void> Write(std::shared_ptr<Session> self) {
    try {
      while (!self->queue_.empty()) {
        if (!self->urgent_) {
          self->hold_.expires_after(kEventHold);
          co_await self->hold_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::string frame = self->queue_.size() == 1 ? std::move(self->queue_.front()) : bridge::MessageArray(self->queue_);
        self->queue_.clear();
        self->urgent_ = false;
        co_await self->ws_.async_write(asio::buffer(frame), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      self->queue_.clear();
    }
    self->writing_ = false;
  }

  websocket::stream<tcp::socket> ws_;
  AppHandle app_;
  std::vector<std::string> queue_;
  bool writing_ = false;
  bool urgent_ = false;  // a reply is queued
  asio::steady_timer hold_{ws_.get_executor()};
};

std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, key.size() + 1) == std::string(key) + "=") return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  AppHandle app;
  std::shared_ptr<bridge::Hub> hub;
  tcp::acceptor acceptor;
  Info info;

  // On a strand of its own: Stop() closes it from another thread.
  Impl(AppHandle a, std::shared_ptr<bridge::Hub> h)
      : app(std::move(a)), hub(std::move(h)), acceptor(asio::make_strand(app->runtime().Executor())) {}

  static asio::awaitable<void> Accept(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(asio::make_strand(self->app->runtime().Executor()),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(self, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, tcp::socket sock) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        co_await http::async_read(sock, buf, parser, asio::use_awaitable);
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
          std::string_view target(req.target().data(), req.target().size());
          std::string origin(req[http::field::origin]);
          bool path_ok = target.substr(0, target.find('?')) == kSocketPath;
          bool token_ok = bridge::TokenEquals(QueryValue(target, "token"), self->info.token);
          std::string own = "http://127.0.0.1:" + std::to_string(self->info.port);
          if (!path_ok || !token_ok || origin != own) {
            log::Warn(kTarget, "test bridge: socket refused", {{"origin", log::EscapeControl(origin)}});
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "forbidden\n";
            res.prepare_payload();
            res.keep_alive(false);
            co_await http::async_write(sock, res, asio::use_awaitable);
            co_return;
          }
          auto session = std::make_shared<Session>(std::move(sock), self->app);
          self->hub->Add(session);
          co_await Session::Run(session, std::move(req));
          co_return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        std::optional<assets::Served> served;
        if (req.method() == http::verb::get || req.method() == http::verb::head) {
          auto path = assets::DecodeRequestPath(std::string_view(req.target().data(), req.target().size()));
          if (path) served = assets::Serve(assets::Embedded(), *path);
          if (served) {
            res.set(http::field::content_type, std::string(served->mime));
            if (req.method() == http::verb::get) res.body() = std::move(served->body);
          } else {
            res.result(http::status::not_found);
            res.body() = "not found\n";
          }
        } else {
          res.result(http::status::method_not_allowed);
        }
        res.prepare_payload();
        co_await http::async_write(sock, res, asio::use_awaitable);
        if (!res.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
    }
  }
};

Server::~Server() { Stop(); }

const Info& Server::info() const { return impl_->info; }

void Server::Stop() {
  if (!impl_) return;
  asio::post(impl_->acceptor.get_executor(), [i = impl_] {
    boost::system::error_code ec;
    i->acceptor.close(ec);
  });
}

Expected<std::unique_ptr<Server>, std::string> Start(const AppHandle& app, std::shared_ptr<bridge::Hub> hub,
                                                    uint16_t port) {
  auto impl = std::make_shared<Server::Impl>(app, std::move(hub));
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("test bridge: " + ec.message());
  impl->info.port = impl->acceptor.local_endpoint().port();
  impl->info.token = bridge::NewToken();
  impl->info.http_url = "http://127.0.0.1:" + std::to_string(impl->info.port) + "/";
  impl->info.ws_url = "ws://127.0.0.1:" + std::to_string(impl->info.port) + std::string(kSocketPath) +
                      "?token=" + impl->info.token;
  asio::co_spawn(impl->acceptor.get_executor(), Server::Impl::Accept(impl), asio::detached);
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::move(impl);
  return s;
}

Expected<void, std::string> WriteDescriptor(const std::string& path, const Info& info) {
  json::Writer w;
  w.BeginObject().Key("url").String(info.http_url).Key("ws").String(info.ws_url).Key("token").String(info.token);
  w.EndObject();
  std::string text = w.Take() + "\n";
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(tmp + ": " + std::strerror(errno));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Fail(path + ": could not be written");
  }
  return {};
}

}  // namespace tamrix::testbridge
