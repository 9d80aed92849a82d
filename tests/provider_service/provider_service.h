// The C++ side of the fake provider service (provider_service.py): starts it
// in a temporary directory, reads its origins and CA file, and drives its
// control port (request log, sessions, scripted replies, settings).
#pragma once

#include "app/json/reader.h"
#include "app/process/child.h"
#include "tests/support/source_path.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tamrix::testing {

// The checkout, from this header's place in tests/provider_service/.
inline std::string ProviderSourceRoot() {
  std::string here = testsupport::SourcePath(__FILE__);
  return here.substr(0, here.rfind("/tests/provider_service/"));
}

class ProviderService {
 public:
  ProviderService() {
    char tmpl[] = "/tmp/tamrix-provider-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    process::Command cmd;
    cmd.argv = {"/usr/bin/python3", ProviderSourceRoot() + "/tests/provider_service/provider_service.py", dir_};
    cmd.in = process::Stdio::Pipe;
    cmd.out = process::Stdio::Pipe;
    cmd.err = process::Stdio::Inherit;
    auto child = process::Child::Spawn(io_.get_executor(), cmd);
    if (!child) throw std::runtime_error("cannot start the provider service: " + child.error().message());
    child_.emplace(std::move(child).value());
    stdin_ = child_->TakeStdin();
    int out = child_->TakeStdout();
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    auto v = json::Read(line);
    if (!v || !v->is_object()) throw std::runtime_error("provider service did not start: " + line);
    info_ = v->as_object();
  }
  ~ProviderService() {
    if (stdin_ >= 0) ::close(stdin_);
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProviderService(const ProviderService&) = delete;
  ProviderService& operator=(const ProviderService&) = delete;

  std::string Origin(const char* name) const { return std::string(info_.at(name).as_string()); }
  std::string main() const { return Origin("main"); }
  std::string second() const { return Origin("second"); }
  std::string plain() const { return Origin("plain"); }
  std::string wronghost() const { return Origin("wronghost"); }
  std::string google() const { return Origin("google"); }
  std::string ca() const { return Origin("ca"); }

  // A session the service accepts, as its JSON object.
  boost::json::object MintSession(int64_t access_ttl = 7200, int64_t refresh_ttl = 30 * 86400) {
    return Control("/sessions", "{\"access_ttl\":" + std::to_string(access_ttl) +
                                    ",\"refresh_ttl\":" + std::to_string(refresh_ttl) + "}")
        .as_object();
  }
  // Appends replies (a JSON array text) to the route's queue.
  void Script(const std::string& route, const std::string& replies) {
    Control("/script", "{\"route\":\"" + route + "\",\"replies\":" + replies + "}");
  }
  void Config(const std::string& object) { Control("/config", object); }
  boost::json::array Log() { return Control("/log", "").as_array(); }
  void ClearLog() { Control("/log/clear", "{}"); }
  // {"access": [...], "refresh": [...]}: the tokens the service accepts now.
  boost::json::object Tokens() { return Control("/tokens", "").as_object(); }

  // Entries that are no request: {"server", "event", "path", ...}.
  boost::json::array Events() {
    boost::json::array out;
    for (auto& e : Log()) {
      if (e.as_object().contains("event")) out.push_back(e);
    }
    return out;
  }

  // The logged requests to a path (query included) on one server.
  boost::json::array Requests(const std::string& server, const std::string& path) {
    boost::json::array out;
    for (auto& e : Log()) {
      auto& o = e.as_object();
      if (!o.contains("method")) continue;
      if (o.at("server").as_string() == server && o.at("path").as_string() == path) out.push_back(o);
    }
    return out;
  }

 private:
  boost::json::value Control(const std::string& path, const std::string& body) {
    std::string origin = Origin("control");
    int port = std::atoi(origin.substr(origin.rfind(':') + 1).c_str());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      throw std::runtime_error("provider control port refused");
    }
    std::string req = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string resp;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto head_end = resp.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("provider control: no answer for " + path);
    auto v = json::Read(resp.substr(head_end + 4));
    if (!v) throw std::runtime_error("provider control: bad answer for " + path);
    return std::move(v).value();
  }

  boost::asio::io_context io_;
  std::string dir_;
  std::optional<process::Child> child_;
  int stdin_ = -1;
  boost::json::object info_;
};

}  // namespace tamrix::testing
