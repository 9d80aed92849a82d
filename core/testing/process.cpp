#include "core/testing/process.h"

#include "core/testing/sentinel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltrane::testing {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string MakeTemp(const char* tag) {
  std::string t = std::string("/tmp/veltrane-test-") + tag + "-XXXXXX";
  int fd = mkstemp(t.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return t;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::string stdin_text) {
  out_path_ = MakeTemp("out");
  err_path_ = MakeTemp("err");
  std::string in_path = MakeTemp("in");
  {
    std::ofstream f(in_path, std::ios::binary);
    f << stdin_text;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so Kill reaches whatever it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  unlink(in_path.c_str());
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  // The group dies with this program, should it end before the destructor.
  WatchGroup(pid_);
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = WaitPeer(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)); }

void Process::Kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::string Process::Output() const { return ReadFile(out_path_); }
std::string Process::Errors() const { return ReadFile(err_path_); }

RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit, std::string stdin_text) {
  Process p(std::move(argv), std::move(stdin_text));
  auto st = p.Wait(limit);
  RunResult r;
  r.status = st ? *st : -1;
  r.out = p.Output();
  r.err = p.Errors();
  return r;
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace {

bool Bindable(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first port of the kernel's range for outgoing connections.
int EphemeralStart() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  f >> lo;
  return lo;
}

// Test programs run side by side and each draws ports on its own, so two
// could draw the same port before either binds it. A lock on a file per
// port, held until the program ends, keeps a port to the first of them;
// the kernel drops the lock when the holder dies.
bool Claim(uint16_t port) {
  static const bool dir = [] {
    // Open to every user, as /tmp is: whoever runs tests first makes it.
    if (::mkdir("/tmp/veltrane-test-ports", 01777) == 0) ::chmod("/tmp/veltrane-test-ports", 01777);
    return true;
  }();
  (void)dir;
  const std::string path = "/tmp/veltrane-test-ports/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared directory: the bind checks alone decide
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open for the program's life
}

}  // namespace

// A port below the range the kernel gives outgoing connections, free for
// TCP and UDP: a port from that range can be taken as the local end of
// some other test's connection before the server binds it.
// Each draw is hashed on its own: test programs that stepped through one
// shared sequence from different starts handed out the same runs of ports
// when their starts fell close, and lost several ports at once to each other.
uint16_t FreePort() {
  static const int start = EphemeralStart();
  if (start > 12000) {
    static const uint64_t seed = (uint64_t(std::random_device{}()) << 32) ^ uint64_t(getpid());
    // A port handed out once is not handed out again: callers take
    // several before they bind any.
    static std::mutex mu;
    static std::set<uint16_t> given;
    static uint64_t draw = 0;
    const uint64_t span = static_cast<uint64_t>(start - 10000);
    std::lock_guard lock(mu);
    for (int i = 0; i < 1000; ++i) {
      uint64_t z = seed + 0x9E3779B97F4A7C15ull * ++draw;  // splitmix64
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      const auto port = static_cast<uint16_t>(10000 + z % span);
      if (given.count(port) || !Bindable(SOCK_STREAM, port) || !Bindable(SOCK_DGRAM, port) || !Claim(port)) continue;
      given.insert(port);
      return port;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ConnectLoopback(uint16_t port, std::chrono::seconds recvTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (recvTimeout.count() > 0) {
    timeval tv{static_cast<time_t>(recvTimeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TempDir::TempDir() {
  std::string t = "/tmp/veltrane-test-dir-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream f(File(name), std::ios::binary);
  f << content;
}

}  // namespace veltrane::testing
