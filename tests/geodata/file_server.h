// nginx serving the files of a directory on a loopback port, for download
// tests: /status/403, /status/404 and /status/500 answer that status, and
// every request is logged as "<status> <path>".
#pragma once

#include "core/testing/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace veltrane::testing {

class FileServer {
 public:
  static bool Available() { return HaveProgram("nginx") || ::access("/usr/sbin/nginx", X_OK) == 0; }

  FileServer() : port_(FreePort()) {
    const std::string d = dir_.Path();
    for (const char* sub : {"/www", "/tmp"}) ::mkdir((d + sub).c_str(), 0755);
    dir_.Write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format brief '$status $uri';
  access_log {0}/access.log brief;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location = /status/403 {{ return 403 "status page"; }}
    location = /status/404 {{ return 404 "status page"; }}
    location = /status/500 {{ return 500 "status page"; }}
  }}
}}
)",
                                         d, port_));
    const std::string program = HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    proc_ = std::make_unique<Process>(std::vector<std::string>{program, "-p", d, "-c", dir_.File("nginx.conf")});
    if (!WaitForPort(port_, std::chrono::seconds(20))) ADD_FAILURE() << "nginx did not start: " << proc_->Errors();
  }

  // Replaces a served file in one step.
  void Put(const std::string& name, const std::string& content) {
    dir_.Write("www/" + name + ".part", content);
    std::rename(dir_.File("www/" + name + ".part").c_str(), dir_.File("www/" + name).c_str());
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }
  // How many requests for path the server has answered. nginx logs a
  // request after its reply went out, so a client can be done before the
  // line is written: the count is read again (up to 10 s) until it reaches
  // at_least.
  int Requests(const std::string& path, int at_least = 0) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      std::ifstream in(dir_.File("access.log"));
      int n = 0;
      for (std::string status, uri; in >> status >> uri;) n += uri == "/" + path;
      if (n >= at_least || std::chrono::steady_clock::now() > until) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace veltrane::testing
