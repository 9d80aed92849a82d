// The C++ side of push_server.py: starts it in a temporary directory,
// writes its script and reads its log.
#pragma once

#include "app/json/reader.h"
#include "app/process/child.h"
#include "tests/provider_service/provider_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include <fstream>
#include <sstream>

namespace tamrix::testing {

class PushServer {
 public:
  explicit PushServer(const std::string& cert_dir) {
    char tmpl[] = "/tmp/tamrix-push-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    process::Command cmd;
    cmd.argv = {"/usr/bin/python3", ProviderSourceRoot() + "/tests/status/push_server.py", dir_, cert_dir};
    cmd.in = process::Stdio::Pipe;
    cmd.out = process::Stdio::Pipe;
    cmd.err = process::Stdio::Inherit;
    auto child = process::Child::Spawn(io_.get_executor(), cmd);
    if (!child) throw std::runtime_error("cannot start the push server: " + child.error().message());
    child_.emplace(std::move(child).value());
    stdin_ = child_->TakeStdin();
    int out = child_->TakeStdout();
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    auto v = json::Read(line);
    if (!v || !v->is_object()) throw std::runtime_error("push server did not start: " + line);
    ws_ = static_cast<int>(v->as_object().at("ws").as_int64());
    wss_ = static_cast<int>(v->as_object().at("wss").as_int64());
  }
  ~PushServer() {
    if (stdin_ >= 0) ::close(stdin_);
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PushServer(const PushServer&) = delete;
  PushServer& operator=(const PushServer&) = delete;

  int ws() const { return ws_; }
  int wss() const { return wss_; }
  // A JSON list of step lists, one per connection.
  void Script(const std::string& json) {
    std::ofstream f(dir_ + "/script.json.tmp", std::ios::trunc);
    f << json;
    f.close();
    std::filesystem::rename(dir_ + "/script.json.tmp", dir_ + "/script.json");
  }
  boost::json::array Log() const {
    boost::json::array out;
    std::ifstream f(dir_ + "/log.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      if (auto v = json::Read(line)) out.push_back(*v);
    }
    return out;
  }
  // Log entries of one kind ("open", "recv", "pong", "closed", ...).
  std::vector<boost::json::object> Entries(std::string_view key, int conn = -1) const {
    std::vector<boost::json::object> out;
    for (auto& e : Log()) {
      auto& o = e.as_object();
      if (!o.contains(key)) continue;
      if (conn >= 0 && o.at("conn").as_int64() != conn) continue;
      out.push_back(o);
    }
    return out;
  }
  size_t Connections() const { return Entries("open").size(); }

 private:
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
  int stdin_ = -1;
  std::string dir_;
  int ws_ = 0, wss_ = 0;
};

}  // namespace tamrix::testing
