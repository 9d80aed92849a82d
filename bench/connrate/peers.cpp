#include "bench/connrate/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

CpuSet CpuSet::Parse(const std::string& text) {
  CpuSet s;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    int lo = std::stoi(part.substr(0, dash));
    int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) s.cpus.push_back(c);
  }
  return s;
}

std::string CpuSet::Text() const {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) {
      out += '-';
      out += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return out.empty() ? "-" : out;
}

void PinThisThread(const CpuSet& set) {
  if (set.Empty()) return;
  cpu_set_t s;
  CPU_ZERO(&s);
  for (int c : set.cpus) CPU_SET(c, &s);
  sched_setaffinity(0, sizeof s, &s);
}

uint64_t RaiseOpenFiles() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_cur;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Child::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

void Child::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

void DieWithParent() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(1);
}

}  // namespace

Child Exec(const std::vector<std::string>& argv, const CpuSet& set, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    DieWithParent();
    PinThisThread(set);
    int out = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return Child(pid);
}

Child Fork(const CpuSet& set, const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    DieWithParent();
    PinThisThread(set);
    fn();
    _exit(0);
  }
  return Child(pid);
}

int ListenTCP(uint16_t port, bool reusePort) {
  // A port picked by the kernel for a reuse-port socket may be one another
  // reuse-port socket of this user holds in another state, and listen then
  // fails: pick again.
  for (int attempt = 0;; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4096) == 0) return fd;
    const int err = errno;
    close(fd);
    if (port != 0 || err != EADDRINUSE || attempt == 20) {
      errno = err;
      std::perror("listen");
      std::exit(1);
    }
  }
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, int millis) {
  for (int waited = 0; waited < millis; waited += 20) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServeEcho(const std::vector<int>& listeners, int threads) {
  std::vector<uint16_t> ports;
  for (int l : listeners) ports.push_back(LocalPort(l));
  auto loop = [ports](std::vector<int> own) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int l : own) {
      fcntl(l, F_SETFL, O_NONBLOCK);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = (uint64_t(1) << 32) | uint32_t(l);
      epoll_ctl(ep, EPOLL_CTL_ADD, l, &e);
    }
    epoll_event evs[256];
    char b[4096];
    for (;;) {
      int n = epoll_wait(ep, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = static_cast<int>(evs[i].data.u64 & 0xffffffffu);
        if (evs[i].data.u64 >> 32) {
          for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.u64 = uint32_t(c);
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
          }
          continue;
        }
        ssize_t r = read(fd, b, sizeof b);
        if (r > 0) {
          // Replies are tiny; a short write would be a benchmark fault.
          (void)!send(fd, b, static_cast<size_t>(r), MSG_NOSIGNAL);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(fd);
        }
      }
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // Thread 0 takes the listeners made by the caller; the others open their
    // own on the same ports.
    std::vector<int> own = listeners;
    if (t > 0) {
      own.clear();
      for (uint16_t p : ports) own.push_back(ListenTCP(p, true));
    }
    ts.emplace_back(loop, std::move(own));
  }
  for (auto& t : ts) t.join();
}

namespace {

bool ReadN(int fd, uint8_t* b, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* b, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Moves what src has through the pipe into dst; false at the end of src or
// on an error.
bool SpliceOnce(int src, int dst, int pipeRd, int pipeWr) {
  ssize_t n = splice(src, nullptr, pipeWr, nullptr, 1 << 16, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  while (n > 0) {
    ssize_t m = splice(pipeRd, nullptr, dst, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    n -= m;
  }
  return true;
}

void* RelayClient(void* arg) {
  int c = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  int u = -1;
  int p[2] = {-1, -1};
  uint8_t h[262];
  do {
    if (!ReadN(c, h, 2) || h[0] != 5 || !ReadN(c, h + 2, h[1])) break;
    const uint8_t method[] = {5, 0};
    if (!WriteAll(c, method, 2)) break;
    if (!ReadN(c, h, 10) || h[1] != 1 || h[3] != 1) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, h + 4, 4);
    std::memcpy(&to.sin_port, h + 8, 2);
    u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) break;
    int one = 1;
    setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (!WriteAll(c, ok, sizeof ok)) break;
    // One pipe for both directions: each splice drains it before the next.
    if (pipe2(p, O_CLOEXEC) != 0) break;
    bool upOpen = true, downOpen = true;
    while (upOpen || downOpen) {
      pollfd fds[2] = {{c, short(upOpen ? POLLIN : 0), 0}, {u, short(downOpen ? POLLIN : 0), 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (upOpen && fds[0].revents) {
        if (!SpliceOnce(c, u, p[0], p[1])) {
          upOpen = false;
          shutdown(u, SHUT_WR);
        }
      }
      if (downOpen && fds[1].revents) {
        if (!SpliceOnce(u, c, p[0], p[1])) {
          downOpen = false;
          shutdown(c, SHUT_WR);
        }
      }
    }
  } while (false);
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
  if (u >= 0) close(u);
  close(c);
  return nullptr;
}

}  // namespace

void ServeSpliceRelay(int listener) {
  signal(SIGPIPE, SIG_IGN);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: let the clients see it rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, &attr, RelayClient, reinterpret_cast<void*>(intptr_t(c))) != 0) close(c);
  }
}

namespace {

// One connection of the epoll relay: the client's socket and the origin's,
// and the end each epoll registration points at.
struct EpollConn;
struct EpollEnd {
  EpollConn* c;
  int side;  // 0 the client, 1 the origin, -1 the listener
};
struct EpollConn {
  int fd[2] = {-1, -1};
  enum { kGreeting, kRequest, kConnecting, kRelaying, kClosed } state = kGreeting;
  bool eof[2] = {false, false};
  EpollEnd ends[2];
};

struct EpollWorker {
  int ep = -1;
  std::vector<EpollConn*> closed;  // freed once the batch of events is done

  void Close(EpollConn* c) {
    for (int fd : c->fd) {
      if (fd >= 0) close(fd);  // closing the last descriptor leaves the epoll set
    }
    c->state = EpollConn::kClosed;
    closed.push_back(c);
  }

  // Moves what side s has to the other side; its end half-closes the other.
  // A short write ends the connection: the benchmark moves a byte a way.
  void Relay(EpollConn* c, int s) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(c->fd[s], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (send(c->fd[1 - s], buf, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL) != n) return Close(c);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) return Close(c);
      if (c->eof[s]) return;
      c->eof[s] = true;
      shutdown(c->fd[1 - s], SHUT_WR);
      if (c->eof[1 - s]) Close(c);
      return;
    }
  }

  void Client(EpollConn* c) {
    uint8_t b[262];
    if (c->state == EpollConn::kGreeting) {
      ssize_t n = recv(c->fd[0], b, sizeof b, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) return;
      // The greeting alone: the benchmark's client waits for the answer before
      // its request.
      if (n < 3 || b[0] != 5 || n != 2 + b[1]) return Close(c);
      const uint8_t method[] = {5, 0};
      if (send(c->fd[0], method, 2, MSG_DONTWAIT | MSG_NOSIGNAL) != 2) return Close(c);
      c->state = EpollConn::kRequest;
    }
    if (c->state == EpollConn::kRequest) {
      ssize_t n = recv(c->fd[0], b, sizeof b, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) return;
      if (n != 10 || b[1] != 1 || b[3] != 1) return Close(c);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, b + 4, 4);
      std::memcpy(&to.sin_port, b + 8, 2);
      int u = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (u < 0) return Close(c);
      c->fd[1] = u;
      int one = 1;
      setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.ptr = &c->ends[1];
      if (epoll_ctl(ep, EPOLL_CTL_ADD, u, &ev) != 0) return Close(c);
      if (connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return Close(c);
      c->state = EpollConn::kConnecting;
      return;
    }
    if (c->state == EpollConn::kRelaying) Relay(c, 0);
  }

  void Origin(EpollConn* c, uint32_t events) {
    if (c->state == EpollConn::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c->fd[1], SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Close(c);
      if (!(events & EPOLLOUT)) return;
      const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
      if (send(c->fd[0], ok, sizeof ok, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof ok) return Close(c);
      c->state = EpollConn::kRelaying;
      // The client sends only after the reply, so its edge is still to come.
    }
    if (c->state == EpollConn::kRelaying && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) Relay(c, 1);
  }

  void Run(int listener, const CpuSet& cpu) {
    PinThisThread(cpu);
    ep = epoll_create1(EPOLL_CLOEXEC);
    EpollEnd lend{nullptr, -1};
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.ptr = &lend;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
    epoll_event evs[256];
    for (;;) {
      int n = epoll_wait(ep, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<EpollEnd*>(evs[i].data.ptr);
        if (e->side < 0) {
          Accept(listener);
        } else if (e->c->state != EpollConn::kClosed) {
          if (e->side == 0) {
            Client(e->c);
          } else {
            Origin(e->c, evs[i].events);
          }
        }
      }
      for (EpollConn* c : closed) delete c;
      closed.clear();
    }
  }

  void Accept(int listener) {
    for (int k = 0; k < 64; ++k) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new EpollConn;
      c->fd[0] = fd;
      c->ends[0] = {c, 0};
      c->ends[1] = {c, 1};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.ptr = &c->ends[0];
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(c);
        continue;
      }
      Client(c);  // the greeting may be here already
    }
  }
};

}  // namespace

void ServeEpollRelay(int listener, const CpuSet& cpus) {
  signal(SIGPIPE, SIG_IGN);
  int flags = fcntl(listener, F_GETFL);
  fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  std::vector<std::thread> workers;
  // A worker on each CPU; with no set, one wherever the process runs.
  std::vector<CpuSet> on;
  for (int cpu : cpus.cpus) on.push_back(CpuSet{{cpu}});
  if (on.empty()) on.emplace_back();
  for (const CpuSet& cpu : on) workers.emplace_back([listener, cpu] { EpollWorker().Run(listener, cpu); });
  for (auto& w : workers) w.join();
}

int Connect(uint16_t port, int src) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (src > 0) {
    // The port is chosen at connect time, with the whole address pair, so
    // each source address has the full ephemeral range.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(src - 1));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Socks5Connect(int fd, uint16_t target) {
  const uint8_t hello[] = {5, 1, 0};
  uint8_t rep[10];
  if (!WriteAll(fd, hello, 3) || !ReadN(fd, rep, 2) || rep[1] != 0) return false;
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
  if (!WriteAll(fd, req, sizeof req) || !ReadN(fd, rep, 4) || rep[1] != 0) return false;
  // The bound address: IPv4, IPv6 or a name.
  size_t rest = rep[3] == 1 ? 6 : rep[3] == 4 ? 18 : 0;
  if (rep[3] == 3) {
    uint8_t len = 0;
    if (!ReadN(fd, &len, 1)) return false;
    rest = len + 2u;
  }
  uint8_t skip[260];
  return rest > 0 && ReadN(fd, skip, rest);
}

bool EchoByte(int fd) {
  uint8_t b = 'x';
  return WriteAll(fd, &b, 1) && ReadN(fd, &b, 1) && b == 'x';
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vbench-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  (void)!std::system(cmd.c_str());
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p) << text;
  return p;
}

namespace {

uint16_t FreePort() {
  int fd = ListenTCP(0, false);
  uint16_t p = LocalPort(fd);
  close(fd);
  return p;
}

}  // namespace

bool Engine::Start(const std::string& binary, const CpuSet& set, uint16_t probe) {
  port = FreePort();
  std::string cfg = dir.Write("config.yaml", "mixed-port: " + std::to_string(port) +
                                                 "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
                                                 "log-level: silent\nipv6: false\nrules:\n  - MATCH,DIRECT\n");
  proc = Exec({binary, "-d", dir.Path(), "-f", cfg}, set, dir.Path() + "/engine.log");
  if (!WaitForPort(port)) return false;
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    bool ok = fd >= 0 && Socks5Connect(fd, probe) && EchoByte(fd);
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Dante::Start(const CpuSet& set) {
  port = FreePort();
  const passwd* pw = getpwuid(getuid());
  const std::string user = pw ? pw->pw_name : "root";
  std::string cfg = dir.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                                 "user.privileged: " + user + "\nuser.unprivileged: " + user +
                                                 "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  proc = Exec({"danted", "-f", cfg}, set, dir.Path() + "/danted.log");
  return WaitForPort(port);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

void ParseOptions(int argc, char** argv, const std::function<bool(const std::string&, const std::string&)>& set) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (!set(key, val)) {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
}

bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::map<pid_t, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> f;
    rest >> utime >> stime;
    // schedstat: time on a CPU, time waiting on a run queue, slices.
    std::ifstream sched(base + "/" + e->d_name + "/schedstat");
    uint64_t ran = 0, waited = 0;
    sched >> ran >> waited;
    out[static_cast<pid_t>(std::atoi(e->d_name))] = {line.substr(open + 1, close - open - 1), utime + stime, waited};
  }
  closedir(d);
  return out;
}

uint64_t GroupTicks(pid_t pgid) {
  uint64_t total = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != pgid) continue;
    std::string f;
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
    for (int i = 6; i <= 13; ++i) rest >> f;
    // With the children it has reaped: dante serves from short-lived
    // processes.
    rest >> utime >> stime >> cutime >> cstime;
    total += utime + stime + cutime + cstime;
  }
  closedir(d);
  return total;
}

uint64_t TimeWaitCount() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string word; in >> word;) {
    if (word == "tw") {
      uint64_t n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

uint64_t TimeWaitLimit() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_max_tw_buckets");
  uint64_t n = 0;
  in >> n;
  return n;
}

Busy BusyTicks(const CpuSet& set) {
  std::ifstream in("/proc/stat");
  Busy total;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream f(line.substr(3));
    int cpu = -1;
    // user nice system idle iowait irq softirq (guest time is inside user)
    uint64_t v[7] = {};
    f >> cpu;
    for (auto& x : v) f >> x;
    if (std::find(set.cpus.begin(), set.cpus.end(), cpu) == set.cpus.end()) continue;
    total.kernel += v[2] + v[5] + v[6];
    total.all += v[0] + v[1] + v[2] + v[5] + v[6];
  }
  return total;
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench
