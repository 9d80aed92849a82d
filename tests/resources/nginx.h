// nginx-light on loopback for the resource tests: plain and TLS servers
// over one directory, a CA made per run by openssl, bodies under /slow/
// sent at a limited rate, and an access log with each request's end
// ($msec) and duration ($request_time).
#pragma once

#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace tamrix::testing {

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

inline void Sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) throw std::runtime_error("failed: " + script);
}

class Nginx {
 public:
  explicit Nginx(std::string rate = "256k") {
    char tmpl[] = "/tmp/tamrix-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::create_directories(www());
    std::filesystem::create_directories(dir_ + "/tmp");
    Sh("cd " + dir_ + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tamrix-test-ca "
       "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
       "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr >/dev/null 2>&1 && "
       "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
       "-out srv.pem >/dev/null 2>&1");
    port_ = FreePort();
    tls_port_ = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << (::getuid() == 0 ? "user root;\n" : "") << "error_log " << dir_ << "/error.log;\npid " << dir_
         << "/nginx.pid;\nevents { worker_connections 512; }\nhttp {\n"
         << "  log_format timing '$msec $request_time $status $uri';\n"
         << "  access_log " << dir_ << "/access.log timing;\n"
         << "  client_body_temp_path " << dir_ << "/tmp/body;\n  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/tmp/fcgi;\n  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n  default_type application/octet-stream;\n  sendfile on;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << www() << ";\n"
         << "    location /slow/ { alias " << www() << "/; limit_rate " << rate << "; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n    ssl_certificate " << dir_
         << "/srv.pem;\n    ssl_certificate_key " << dir_ << "/srv.key;\n    root " << www() << ";\n"
         << "    location /slow/ { alias " << www() << "/; limit_rate " << rate << "; }\n  }\n}\n";
    conf.close();
    peer_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, false);
    for (int i = 0; i < 200 && !(Connects(port_) && Connects(tls_port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!Connects(port_)) throw std::runtime_error("nginx did not start: " + ReadFile(dir_ + "/error.log"));
  }
  ~Nginx() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string www() const { return dir_ + "/www"; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string Port() const { return std::to_string(port_); }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string TlsUrl(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + std::string(path);
  }

  struct Request {
    double start, end;
    int status;
    std::string uri;
  };
  // The access log so far: each request's start and end in seconds.
  std::vector<Request> Log() const {
    std::vector<Request> out;
    std::istringstream in(ReadFile(dir_ + "/access.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      Request r{};
      double took = 0;
      f >> r.end >> took >> r.status >> r.uri;
      r.start = r.end - took;
      out.push_back(r);
    }
    return out;
  }
  // The most requests in progress at one moment; the log's times have
  // millisecond steps, so a request that starts within 2 ms of another's
  // end does not count as overlapping it.
  static size_t MaxOverlap(const std::vector<Request>& rs) {
    size_t best = 0;
    for (const auto& a : rs) {
      size_t n = 0;
      for (const auto& b : rs) n += (&a == &b || (b.start <= a.start && a.start < b.end - 0.002)) ? 1 : 0;
      best = std::max(best, n);
    }
    return best;
  }

 private:
  std::string dir_;
  int port_ = 0, tls_port_ = 0;
  std::optional<Peer> peer_;
};

}  // namespace tamrix::testing
