// The engine's inbound settings at work in the real binary: the soft
// open-files limit raised to the hard one at start-up, and
// inbound-handshake-timeout closing a client that never sends its
// handshake.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace vt = veltrane::testing;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class EngineInbound : public ::testing::Test {
 protected:
  // The engine on a mixed port, under the given limits (soft:hard).
  std::unique_ptr<vt::Process> Start(const std::string& limits, const std::string& extra = "") {
    if (!vt::HaveProgram("prlimit")) throw std::runtime_error("prlimit is missing: install the package util-linux");
    port_ = vt::FreePort();
    dir_.Write("config.yaml", "mixed-port: " + std::to_string(port_) + "\n" + extra);
    auto p = std::make_unique<vt::Process>(std::vector<std::string>{
        "prlimit", "--nofile=" + limits, kEngine, "-d", dir_.Path(), "-f", dir_.File("config.yaml")});
    if (!vt::WaitForPort(port_, std::chrono::seconds(20))) throw std::runtime_error("no port: " + p->Output());
    return p;
  }
  vt::TempDir dir_;
  uint16_t port_ = 0;
};

TEST_F(EngineInbound, RaisesTheSoftOpenFilesLimitToTheHardOne) {
  auto engine = Start("256:4096");
  EXPECT_EQ(OpenFilesLimit(engine->Pid()), std::make_pair(std::string("4096"), std::string("4096")));
}

TEST_F(EngineInbound, ClosesAClientThatNeverSendsItsHandshake) {
  auto engine = Start("1024:1024", "inbound-handshake-timeout: 1\n");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char b;
  const ssize_t r = ::recv(fd, &b, 1, 0);
  const int e = errno;
  ::close(fd);
  // 0 is the engine's close; -1 with EAGAIN would be our own 15 s running out.
  EXPECT_TRUE(r == 0 || (r < 0 && e == ECONNRESET)) << "recv " << r << " errno " << e;
}

}  // namespace
