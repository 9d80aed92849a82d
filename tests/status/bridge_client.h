// The test bridge seen from outside: the application's invoke channel on
// its loopback WebSocket, driven synchronously as the web UI's page would
// drive it. The main thread of the headless application is pumped on a
// thread of its own while the client is open.
#pragma once

#include "app/bridge/channel.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/testbridge/testbridge.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <thread>

namespace tamrix::testing {

struct BridgeReply {
  bool ok = false;
  std::string value;  // JSON text
};

class BridgeClient {
 public:
  explicit BridgeClient(headless::Harness& h) : h_(h), guard_(boost::asio::make_work_guard(h.main)) {
    hub_ = std::make_shared<bridge::Hub>();
    auto started = testbridge::Start(h.handle(), hub_);
    if (!started) throw std::runtime_error("test bridge: " + started.error());
    server_ = std::move(started).value();
    pump_ = std::thread([this] { h_.main.run(); });
    const auto& info = server_->info();
    namespace beast = boost::beast;
    boost::asio::ip::tcp::resolver r(io_);
    beast::get_lowest_layer(ws_).connect(*r.resolve("127.0.0.1", std::to_string(info.port)).begin());
    std::string origin = "http://127.0.0.1:" + std::to_string(info.port);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(info.port), "/__bridge?token=" + info.token);
  }
  ~BridgeClient() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).close(ec);
    server_->Stop();
    guard_.reset();
    h_.main.stop();
    pump_.join();
    h_.main.restart();
  }

  // Sends one invocation; its id.
  uint64_t Send(std::string_view cmd, std::string_view args_json = "{}") {
    uint64_t id = next_++;
    ws_.text(true);
    ws_.write(boost::asio::buffer("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) +
                                  "\",\"args\":" + std::string(args_json) + "}"));
    return id;
  }
  // Reads until the reply to id has come (events and other replies are kept).
  BridgeReply Await(uint64_t id) {
    while (!replies_.count(id)) {
      boost::beast::flat_buffer buf;
      ws_.read(buf);
      std::string text = boost::beast::buffers_to_string(buf.data());
      auto v = json::Read(text);
      if (!v || !v->is_object()) continue;
      auto& o = v->as_object();
      if (!o.contains("id")) continue;
      // The value as the application wrote it (the reply ends with it).
      auto at = text.find(",\"value\":");
      BridgeReply r{o.at("ok").as_bool(), text.substr(at + 9, text.size() - at - 10)};
      replies_[static_cast<uint64_t>(o.at("id").as_int64())] = r;
    }
    return replies_.at(id);
  }
  BridgeReply Call(std::string_view cmd, std::string_view args_json = "{}") { return Await(Send(cmd, args_json)); }

 private:
  headless::Harness& h_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<bridge::Hub> hub_;
  std::unique_ptr<testbridge::Server> server_;
  std::thread pump_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  uint64_t next_ = 1;
  std::map<uint64_t, BridgeReply> replies_;
};

}  // namespace tamrix::testing
