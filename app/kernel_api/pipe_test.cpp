#include "app/kernel_api/pipe.h"

#include "app/kernel_api/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tamrix::kernel_api {
namespace {

using namespace testing;

// Connects and closes again; the socket must not outlive the task's context.
asio::awaitable<std::string> Connect(ControlPipe pipe) {
  auto sock = co_await PipeConnectWithRetry(pipe);
  co_return sock.ok() ? std::string() : sock.error().Display();
}

// The table the engine's tests read as well: both programs must put the
// socket of a pipe name at the same path.
TEST(PipePath, SharedVectors) {
  std::ifstream in(SourceRoot() + "/tests/vectors/pipe_paths.txt");
  ASSERT_TRUE(in) << "tests/vectors/pipe_paths.txt";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string name = line.substr(0, tab), want = line.substr(tab + 1);
    SCOPED_TRACE(name);
    auto got = PipeSocketPath(name, "/run/user/1000");
    if (want == "error") {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_NE(got.error().find(name.size() > 100 ? "/run/user/1000/nnn" : name), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, want);
    }
    ++cases;
  }
  EXPECT_GE(cases, 10);
}

TEST(PipePath, RuntimeDirectory) {
  TempDir t;
  const uid_t me = ::getuid();
  const std::string xdg = t.path() + "/xdg";
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);

  // A usable runtime directory is taken as it is.
  auto d = PipeRuntimeDir({xdg, me, t.path()});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, xdg);

  // Unset, missing, or another user's: the private fallback, made 0700.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>(t.path() + "/gone")}) {
    auto f = PipeRuntimeDir({env, me, t.path()});
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(*f, t.path() + "/veltrane-" + std::to_string(me));
    struct stat st {};
    ASSERT_EQ(::stat(f->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Another user's runtime directory is not taken, nor a fallback that
  // belongs to someone else.
  auto other = PipeRuntimeDir({xdg, me + 1, t.path()});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "named pipe directory " + t.path() + "/veltrane-" + std::to_string(me + 1) +
                               " is owned by another user (uid " + std::to_string(me) + ")");

  // A fallback that is not a directory is refused with its path.
  std::ofstream(t.path() + "/veltrane-7") << "";
  auto bad = PipeRuntimeDir({std::nullopt, 7, t.path()});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find(t.path() + "/veltrane-7"), std::string::npos) << bad.error();
}

TEST(PipePath, NameCarriesTheProcessId) {
  EXPECT_EQ(ControlPipeName(), "\\\\.\\pipe\\Veltrane\\veltrane-kernel-" + std::to_string(::getpid()));
}

TEST(PipeConnect, MissingPipeFailsAtOnceWithTheSystemText) {
  TempDir t;
  ControlPipe pipe{ControlPipeName(), t.path(), {}};
  auto start = std::chrono::steady_clock::now();
  auto r = RunTask(Connect(pipe));
  EXPECT_EQ(r, "kernel: connect " + pipe.name + ": No such file or directory (os error 2)");
  // No busy-pipe retry (half a second of them) for a pipe that does not exist.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  ControlPipe broken{"veltrane", t.path(), {}};
  EXPECT_EQ(RunTask(Connect(broken)), "kernel: connect veltrane: invalid named pipe name: veltrane");
}

// Fills the listener's backlog so that the next connect finds it busy.
std::vector<int> FillBacklog(const std::string& path) {
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

TEST(PipeConnect, BusyPipeIsRetriedForHalfASecond) {
  TempDir t;
  ControlPipe pipe{ControlPipeName(), t.path(), {}};
  std::string path = *pipe.SocketPath();
  ScriptedServer server(path, [](const std::string&, ScriptedServer::Conn&) {}, 0, false);
  auto held = FillBacklog(path);
  ASSERT_FALSE(held.empty());

  auto start = std::chrono::steady_clock::now();
  auto r = RunTask(Connect(pipe));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, "kernel: connect " + pipe.name + ": Resource temporarily unavailable (os error 11)");
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  // A pipe that frees within the window lets the connect through.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int fd : held) ::close(fd);
    server.StartAccepting();
  });
  auto ok = RunTask(Connect(pipe));
  freer.join();
  EXPECT_EQ(ok, "");
}

}  // namespace
}  // namespace tamrix::kernel_api
