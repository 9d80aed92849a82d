#include "core/adapter/inbound/pipe.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "tests/support/source_path.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

namespace veltrane::adapter::inbound {
namespace {

using testing::RunCo;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

mode_t Mode(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
bool IsSocket(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(PipePath, Mapping) {
  const std::string dir = "/run/user/1000";
  struct Case {
    std::string name;
    const char* want;  // nullptr: an error naming the pipe or the path
  };
  const Case cases[] = {
      {R"(\\.\pipe\Veltrane\veltrane-kernel-1234)", "/run/user/1000/Veltrane/veltrane-kernel-1234"},
      {R"(\\.\pipe\veltrane)", "/run/user/1000/veltrane"},
      {R"(\\.\PIPE\Mixed\Case)", "/run/user/1000/Mixed/Case"},
      {R"(veltrane)", nullptr},
      {R"(\\.\pipe\)", nullptr},
      {R"(\\.\pipe\a\\b)", nullptr},
      {R"(\\.\pipe\..\..\etc\passwd)", nullptr},
      {R"(\\.\pipe\a\.\b)", nullptr},
      {R"(\\.\pipe\a/b)", nullptr},
      {R"(\\.\pipe\)" + std::string(120, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PipeSocketPath(c.name, dir);
    if (c.want == nullptr) {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.error().Message().find(c.name.size() > 100 ? "/run/user/1000/xxxx" : c.name) != std::string::npos)
          << p.error().Message();
    } else {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(*p, c.want);
    }
  }
  // The longest path a socket address holds passes; one byte more does not.
  std::string base = "/r";
  std::string name107 = std::string(107 - base.size() - 1, 'n');
  EXPECT_TRUE(PipeSocketPath(R"(\\.\pipe\)" + name107, base).ok());
  EXPECT_FALSE(PipeSocketPath(R"(\\.\pipe\)" + name107 + "n", base).ok());
}

// The table the application's tests read as well: both programs must put
// the socket of a pipe name at the same path.
TEST(PipePath, SharedVectors) {
  std::string here = testsupport::SourcePath(__FILE__);
  std::ifstream in(here.substr(0, here.rfind("/core/adapter/inbound/")) + "/tests/vectors/pipe_paths.txt");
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
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
    ++cases;
  }
  EXPECT_GE(cases, 10);
}

TEST(PipePath, RuntimeDirectory) {
  TempDir t;
  const std::string xdg = t.File("xdg");
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  const uid_t me = ::getuid();

  // An usable XDG_RUNTIME_DIR is taken as it is.
  auto d = PipeRuntimeDir({xdg, me, t.Path()});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, xdg);

  // Unset, missing or another user's: the per-user directory under tmp.
  const std::string own = t.File("veltrane-" + std::to_string(me));
  for (const auto& env : {std::optional<std::string>{}, std::optional<std::string>{""},
                          std::optional<std::string>{t.File("missing")}}) {
    auto f = PipeRuntimeDir({env, me, t.Path()});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(*f, own);
    EXPECT_EQ(Mode(own), 0700);
  }
  if (me == 0) {
    ASSERT_EQ(::chown(xdg.c_str(), kNobody, kNobody), 0);
    auto f = PipeRuntimeDir({xdg, me, t.Path()});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, own);
  }
}

TEST(PipePath, ForeignOrFakeTmpDirectoryRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make another user's directory";
  TempDir t;
  const std::string dir = t.File("veltrane-0");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto r = PipeRuntimeDir({std::nullopt, 0, t.Path()});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(dir), std::string::npos);
  EXPECT_NE(r.error().Message().find("another user"), std::string::npos);

  // A link planted in its place is not a directory of the user's.
  TempDir t2;
  const std::string real = t2.File("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), t2.File("veltrane-0").c_str()), 0);
  auto s = PipeRuntimeDir({std::nullopt, 0, t2.Path()});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("not a directory"), std::string::npos);
}

TEST(PipeSecurity, Descriptors) {
  const uid_t owner = 1000;
  struct Case {
    const char* sddl;
    std::vector<uid_t> admitted, refused;
  };
  const Case cases[] = {
      // Every user and the system: what the built-in descriptor says.
      {"D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)", {0, 1000, 1001, kNobody}, {}},
      {"D:P(A;;GA;;;OW)", {1000}, {0, 1001}},
      {"D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-1001)", {0, 1001}, {1000, kNobody}},
      {"O:SYG:SYD:P(A;;FA;;;CO)", {1000}, {0}},
      // Denials before grants win; after them they come too late.
      {"D:(D;;GA;;;S-1-22-1-1001)(A;;GA;;;WD)", {0, 1000}, {1001}},
      {"D:(A;;GA;;;WD)(D;;GA;;;S-1-22-1-1001)", {0, 1000, 1001}, {}},
      // Read alone does not open the pipe; read and write may come apart.
      {"D:(A;;GR;;;WD)", {}, {0, 1000}},
      {"D:(A;;GR;;;OW)(A;;0x40000000;;;OW)", {1000}, {0}},
      {"D:(A;IO;GA;;;WD)", {}, {1000}},  // inherit-only: not for the pipe itself
      {"D:NO_ACCESS_CONTROL", {0, 1000, kNobody}, {}},
      {"O:BA", {0, 1000}, {}},  // no access list at all
      {"D:P", {}, {0, 1000}},   // an empty one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto s = PipeSecurity::FromSDDL(c.sddl, owner);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    for (uid_t u : c.admitted) EXPECT_TRUE(s->Admits(u)) << u;
    for (uid_t u : c.refused) EXPECT_FALSE(s->Admits(u)) << u;
  }
  auto def = PipeSecurity::OwnerOnly(owner);
  EXPECT_TRUE(def.Admits(owner));
  EXPECT_FALSE(def.Admits(0));
  EXPECT_FALSE(def.Admits(1001));
}

TEST(PipeSecurity, InvalidDescriptors) {
  const char* cases[] = {
      "",
      "garbage",
      "D:(A;;GA;;;XX)",
      "D:(A;;GA;;)",
      "D:(Z;;GA;;;WD)",
      "D:(A;;GA;;;WD",
      "D:(A;QQ;GA;;;WD)",
      "D:(A;;GZ;;;WD)",
      "D:(A;;GA;not-a-guid;;WD)",
      "D:(A;;GA;;;S-2-5)",
      "D:XY(A;;GA;;;WD)",
      "D:(A;;GA;;;WD)D:(A;;GA;;;WD)",
      "X:(A;;GA;;;WD)",
      "D:(A;;GA;;;WD)junk",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto s = PipeSecurity::FromSDDL(c, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "The parameter is incorrect.");
  }
}

// Connects to path as uid in a child process and reports what the first
// read gave: the byte read, or 0 when the server ended the connection, or
// -1 when it could not connect.
int ConnectAs(const std::string& path, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::getuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(101);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(100);
    // A server that neither answers nor ends the connection fails the case
    // instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The server may have ended the connection already: no SIGPIPE.
    (void)::send(fd, "?", 1, MSG_NOSIGNAL);
    char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    ::_exit(n == 1 ? static_cast<unsigned char>(b) : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return -2;
  int code = WEXITSTATUS(status);
  return code == 100 ? -1 : code;
}

// ConnectAs while io runs the server side.
int ConnectWhileServing(asio::io_context& io, const std::string& path, uid_t uid) {
  auto f = std::async(std::launch::async, [&path, uid] { return ConnectAs(path, uid); });
  while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return f.get();
}

// Accepts one connection, answers '!' to its first byte.
asio::awaitable<Error> ServeOne(net::ListenerPtr l) {
  auto c = co_await l->Accept();
  if (!c) co_return c.error();
  uint8_t b = 0;
  auto r = co_await (*c)->Read({&b, 1});
  if (r.ec) co_return Error(r.ec);
  auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("!"), 1));
  if (w.ec) co_return Error(w.ec);
  (*c)->Close();
  co_return Error{};
}

TEST(PipeListener, FilesModesAndStaleSockets) {
  TempDir t;
  asio::io_context io;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0700), 0);
  const std::string path = t.File("Veltrane/sub/veltrane-kernel-1");
  auto l = ListenUnixPipe(io.get_executor(), path, PipeSecurity::OwnerOnly(::getuid()));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(Mode(t.File("Veltrane")), 0700);
  EXPECT_EQ(Mode(t.File("Veltrane/sub")), 0700);
  EXPECT_TRUE(IsSocket(path));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ((*l)->Addr(), net::Address::Unix(path));

  // A second listener finds the socket alive and leaves it alone.
  auto second = ListenUnixPipe(io.get_executor(), path, PipeSecurity::OwnerOnly(::getuid()));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("in use"), std::string::npos);
  EXPECT_TRUE(IsSocket(path));

  (*l)->Close();
  EXPECT_FALSE(IsSocket(path));  // the name goes with the listener

  // A socket file nobody listens on any more is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  ASSERT_TRUE(IsSocket(path));
  auto again = ListenUnixPipe(io.get_executor(), path, PipeSecurity::OwnerOnly(::getuid()));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)->Close();

  // Something that is not a socket is not removed.
  { std::ofstream(path) << "data"; }
  auto file = ListenUnixPipe(io.get_executor(), path, PipeSecurity::OwnerOnly(::getuid()));
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().Message().find("not a socket"), std::string::npos);
}

// The peer check itself, on a socket that everybody may reach.
TEST(PipeListener, RefusesPeersTheSettingDoesNotAdmit) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  asio::io_context io;
  // The loops below poll io; without work of its own it would stop between
  // the servers.
  auto work = asio::make_work_guard(io);
  const std::string path = t.File("open.sock");
  auto l = ListenUnixPipe(io.get_executor(), path, PipeSecurity::OwnerOnly(0), 0666);
  ASSERT_TRUE(l.ok()) << l.error().Message();

  auto served = std::make_shared<std::optional<Error>>();
  asio::co_spawn(io, ServeOne(*l), [served](std::exception_ptr, Error r) { served->emplace(std::move(r)); });
  // The other user reaches the socket, but the server ends its connection.
  EXPECT_EQ(ConnectWhileServing(io, path, kNobody), 0);
  ASSERT_FALSE(served->has_value()) << (*served)->Message();
  // The owner is served.
  EXPECT_EQ(ConnectWhileServing(io, path, 0), '!');
  while (!served->has_value()) io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(**served) << (*served)->Message();
  (*l)->Close();

  // With a setting that admits the other user it is served too.
  auto sec = PipeSecurity::FromSDDL("D:P(A;;GA;;;S-1-22-1-65534)", 0);
  ASSERT_TRUE(sec.ok());
  auto l2 = ListenUnixPipe(io.get_executor(), path, *sec, 0666);
  ASSERT_TRUE(l2.ok()) << l2.error().Message();
  served->reset();
  asio::co_spawn(io, ServeOne(*l2), [served](std::exception_ptr, Error r) { served->emplace(std::move(r)); });
  EXPECT_EQ(ConnectWhileServing(io, path, kNobody), '!');
  while (!served->has_value()) io.run_one_for(std::chrono::milliseconds(20));
  (*l2)->Close();
}

// Sets an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ListenNamedPipe, EndToEnd) {
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0700), 0);
  EnvScope xdg("XDG_RUNTIME_DIR", t.Path().c_str());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const std::string name = R"(\\.\pipe\Veltrane\veltrane-kernel-1234)";
  const std::string path = t.File("Veltrane/veltrane-kernel-1234");
  {
    EnvScope sddl("LISTEN_NAMEDPIPE_SDDL", "D:(A;;GA;;;");  // not valid SDDL
    auto l = ListenNamedPipe(io.get_executor(), name);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), "The parameter is incorrect.");
    EXPECT_FALSE(IsSocket(path));
  }
  EnvScope sddl("LISTEN_NAMEDPIPE_SDDL", nullptr);
  auto l = ListenNamedPipe(io.get_executor(), name);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(IsSocket(path));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(t.File("Veltrane")), 0700);

  auto served = std::make_shared<std::optional<Error>>();
  asio::co_spawn(io, ServeOne(*l), [served](std::exception_ptr, Error r) { served->emplace(std::move(r)); });
  if (::getuid() == 0) {
    // The directory keeps another user from even reaching the socket.
    EXPECT_EQ(ConnectWhileServing(io, path, kNobody), -1);
  }
  EXPECT_EQ(ConnectWhileServing(io, path, ::getuid()), '!');
  while (!served->has_value()) io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(**served) << (*served)->Message();
  (*l)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::inbound
