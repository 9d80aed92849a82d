// The mixed port against dante-server in one run: SOCKS5 downloads over
// many parallel connections (DIRECT: the test tunnel dials the source
// itself), and the time from connect to the first byte of the target, alone
// and with 16 clients at once, each beside the direct path without any
// proxy.
#include "core/common/runtime/runtime.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/process.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace veltrane;
namespace vt = veltrane::testing;

constexpr size_t kChunk = 1 << 20;

int Connect(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

bool ReadN(int fd, uint8_t* b, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A server on loopback that greets every connection with `greeting` bytes
// and then, for a stream source, writes without end.
class Source {
 public:
  explicit Source(bool endless) : endless_(endless) {
    lis_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lis_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lis_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lis_, 4096) != 0) {
      throw std::runtime_error("source listen");
    }
    socklen_t len = sizeof a;
    getsockname(lis_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Accept(); }).detach();
  }
  uint16_t Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = accept(lis_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c, endless = endless_] {
        static const std::vector<uint8_t> block(64 * 1024, 'x');
        if (!endless) {
          if (send(c, block.data(), 1, MSG_NOSIGNAL) != 1) {
            close(c);
            return;
          }
          uint8_t b;
          while (read(c, &b, 1) > 0) {
          }
        } else {
          while (send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
          }
        }
        close(c);
      }).detach();
    }
  }
  bool endless_;
  int lis_ = -1;
  uint16_t port_ = 0;
};

// SOCKS5 without authentication, CONNECT to 127.0.0.1:target.
bool Socks5Connect(int fd, uint16_t target) {
  uint8_t hello[] = {5, 1, 0};
  uint8_t rep[2];
  if (send(fd, hello, 3, MSG_NOSIGNAL) != 3 || !ReadN(fd, rep, 2) || rep[1] != 0) return false;
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
  uint8_t r[10];
  return send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req && ReadN(fd, r, 10) && r[1] == 0;
}

struct Proxies {
  runtime::Workers workers{0};
  std::shared_ptr<listener::testutil::DirectTunnel> tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  std::shared_ptr<listener::mixed::Listener> mixed;
  std::unique_ptr<vt::TempDir> dir;
  std::unique_ptr<vt::Process> dante;
  uint16_t dantePort = 0;

  Proxies() {
    workers.Start();
    // One socket per worker, as the engine listens.
    std::vector<asio::any_io_executor> exs;
    for (size_t i = 0; i < workers.Size(); ++i) exs.push_back(workers.At(i));
    auto m = listener::mixed::Listener::New(listener::Executors(std::move(exs)), "127.0.0.1:0", tunnel);
    if (!m) throw std::runtime_error(m.error().Message());
    mixed = *m;
    if (!vt::HaveProgram("danted")) return;
    dir = std::make_unique<vt::TempDir>();
    dantePort = vt::FreePort();
    const passwd* pw = getpwuid(getuid());
    const std::string user = pw ? pw->pw_name : "root";
    dir->Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dantePort) +
                                  "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                  "user.privileged: " + user + "\nuser.unprivileged: " + user +
                                  "\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    dante = std::make_unique<vt::Process>(std::vector<std::string>{"danted", "-f", dir->File("danted.conf")});
    if (!vt::WaitForPort(dantePort)) dante.reset();
  }
  uint16_t MixedPort() const { return net::Address::ParseSocks(mixed->Address()).Port(); }
};

Proxies& P() {
  static Proxies* p = new Proxies();
  return *p;
}
Source& Stream() {
  static Source* s = new Source(true);
  return *s;
}
Source& Greeter() {
  static Source* s = new Source(false);
  return *s;
}

enum Path { kDirect, kMixed, kDante };

// Connects along the path to the target; -1 when the path is not there.
int Open(Path path, uint16_t target) {
  if (path == kDirect) return Connect(target);
  const uint16_t proxy = path == kMixed ? P().MixedPort() : (P().dante ? P().dantePort : 0);
  if (proxy == 0) return -1;
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  if (!Socks5Connect(fd, target)) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_Download(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  int fd = Open(path, Stream().Port());
  if (fd < 0) {
    state.SkipWithError(path == kDante ? "dante-server (danted) is not installed or did not start" : "connect");
    return;
  }
  std::vector<uint8_t> b(kChunk);
  for (auto _ : state) {
    if (!ReadN(fd, b.data(), b.size())) {
      state.SkipWithError("read");
      break;
    }
  }
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}
BENCHMARK(BM_Download)->ArgName("direct0_mixed1_dante2")->DenseRange(0, 2)->Threads(16)->UseRealTime();

void BM_ConnectToFirstByte(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    int fd = Open(path, Greeter().Port());
    uint8_t b = 0;
    if (fd < 0 || !ReadN(fd, &b, 1)) {
      state.SkipWithError(path == kDante ? "dante-server (danted) is not installed or did not start" : "connect");
      if (fd >= 0) close(fd);
      break;
    }
    close(fd);
  }
}
BENCHMARK(BM_ConnectToFirstByte)->ArgName("direct0_mixed1_dante2")->DenseRange(0, 2)->UseRealTime();
// Connections per second with 16 clients at once: the accepts spread over
// the workers.
BENCHMARK(BM_ConnectToFirstByte)->ArgName("direct0_mixed1_dante2")->DenseRange(0, 2)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
