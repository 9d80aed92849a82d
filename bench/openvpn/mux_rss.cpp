// What one session's packet multiplexer holds when nobody reads it: a
// server floods data and control packets of one size, the reader task
// fills the data queue (256) and the control queue (64) and then waits
// with one more packet in hand. Prints the resident memory that adds, for
// each packet size, each size in a fresh child process.
// Usage: bench_openvpn_mux_rss [bytes...]   (default: 1400 65535)
#include "bench/support/proc_status.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ov = veltrane::transport::openvpn;

namespace {

constexpr size_t kControlCap = 64, kDataCap = 256;

long RssKiB() { return veltrane::bench::StatusKiB("VmRSS:"); }

// Data packets until the data queue is full, then control packets.
class FloodIO final : public ov::PacketIO {
 public:
  explicit FloodIO(size_t bytes) : bytes_(bytes) {}
  asio::awaitable<veltrane::Result<ov::Packet>> ReadPacket() override {
    reads_++;
    ov::Packet p(bytes_, 0x5a);
    p[0] = uint8_t((reads_ <= kDataCap ? ov::P_DATA_V2 : ov::P_CONTROL_V1) << 3);
    co_return p;
  }
  asio::awaitable<veltrane::Error> WritePacket(std::span<const uint8_t>) override { co_return veltrane::Error(); }
  std::error_code Close() override { return {}; }
  veltrane::net::Address LocalAddr() const override { return {}; }
  veltrane::net::Address RemoteAddr() const override { return {}; }
  size_t reads() const { return reads_; }

 private:
  size_t bytes_;
  size_t reads_ = 0;
};

struct Figure {
  long baseKiB = 0, fullKiB = 0;
  size_t reads = 0;
};

Figure Measure(size_t bytes) {
  asio::io_context io;
  auto flood = std::make_shared<FloodIO>(bytes);
  auto mux = std::make_shared<ov::PacketMux>(io.get_executor(), flood, kControlCap, kDataCap);
  Figure f;
  f.baseKiB = RssKiB();
  asio::co_spawn(io, mux->Run(), asio::detached);
  // The reader stops reading once both queues are full; it then holds the
  // one packet it has no room for.
  for (int i = 0; i < 100000 && flood->reads() < kDataCap + kControlCap + 1; i++) io.poll();
  io.poll();
  f.fullKiB = RssKiB();
  f.reads = flood->reads();
  (void)mux->Close();
  io.poll();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {1400, 65535};
  std::printf("%8s %8s %10s %10s %12s\n", "bytes", "packets", "base KiB", "full KiB", "added KiB");
  for (size_t bytes : sizes) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      Figure f = Measure(bytes);
      (void)!write(fds[1], &f, sizeof f);
      _exit(0);
    }
    close(fds[1]);
    Figure f;
    const bool got = read(fds[0], &f, sizeof f) == sizeof f;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!got) return 1;
    std::printf("%8zu %8zu %10ld %10ld %12ld\n", bytes, f.reads, f.baseKiB, f.fullKiB, f.fullKiB - f.baseKiB);
  }
  return 0;
}
