// Client start, fatal-error capture and crash capture.
//
// Crash capture runs in two processes. The application starts a second copy
// of its program with TAMRIX_CRASH_REPORTER naming a Unix socket in a fresh
// private directory, connects to it, and installs handlers for the fatal
// signals. On a crash the handler writes the signal and the return addresses
// to the socket (nothing but write(2), poll(2) and read(2) in the handler),
// waits briefly for the reporter to read the process's module list, and lets
// the signal end the process. The reporter turns the record into an event and
// uploads it; it ends with status 0 when the application closes the socket.
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/process/child.h"
#include "app/sentry_support/event.h"
#include "app/sentry_support/sentry.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

namespace tamrix::sentry_support {

namespace bj = boost::json;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kMaxFrames = 64;

// ------------------------------------------------------------ signal side

int g_crash_fd = -1;
struct sigaction g_previous[std::size(kSignals)];
bool g_handlers_installed = false;
char g_altstack[64 * 1024];
char g_record[8192];

size_t PutText(char* buf, size_t at, const char* s) {
  while (*s && at < sizeof g_record - 1) buf[at++] = *s++;
  return at;
}

size_t PutHex(char* buf, size_t at, uintptr_t v) {
  char tmp[2 + 2 * sizeof v];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v && n < static_cast<int>(sizeof tmp));
  at = PutText(buf, at, "0x");
  while (n > 0 && at < sizeof g_record - 1) buf[at++] = tmp[--n];
  return at;
}

size_t PutDec(char* buf, size_t at, long v) {
  if (v < 0) {
    at = PutText(buf, at, "-");
    v = -v;
  }
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < static_cast<int>(sizeof tmp));
  while (n > 0 && at < sizeof g_record - 1) buf[at++] = tmp[--n];
  return at;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void RestoreHandlers() {
  if (!g_handlers_installed) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_handlers_installed = false;
}

void OnCrash(int sig, siginfo_t* info, void*) {
  int fd = g_crash_fd;
  if (fd >= 0) {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    size_t at = PutText(g_record, 0, "crash ");
    at = PutDec(g_record, at, sig);
    at = PutText(g_record, at, " ");
    at = PutDec(g_record, at, info ? info->si_code : 0);
    at = PutText(g_record, at, " ");
    at = PutHex(g_record, at, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    at = PutText(g_record, at, " ");
    at = PutDec(g_record, at, static_cast<long>(syscall(SYS_gettid)));
    at = PutText(g_record, at, "\n");
    // The first frames are this handler and the signal trampoline.
    for (int i = 2; i < n; ++i) {
      at = PutText(g_record, at, "frame ");
      at = PutHex(g_record, at, reinterpret_cast<uintptr_t>(frames[i]));
      at = PutText(g_record, at, "\n");
    }
    at = PutText(g_record, at, "end\n");
    WriteAll(fd, g_record, at);
    // The reporter reads our module list while we still exist.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      char ack;
      (void)!::read(fd, &ack, 1);
    }
  }
  // The default action ends the process with this signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void InstallHandlers(int fd) {
  // backtrace loads its unwinder on first use: never inside the handler.
  void* warm[2];
  backtrace(warm, 2);
  stack_t ss{};
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  sigaltstack(&ss, nullptr);
  g_crash_fd = fd;
  struct sigaction sa {};
  sa.sa_sigaction = OnCrash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  g_handlers_installed = true;
}

// ------------------------------------------------------------ fatal errors

std::terminate_handler g_previous_terminate = nullptr;

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

[[noreturn]] void OnTerminate() {
  if (auto c = Client::Current()) {
    std::string type = "std::terminate", value = "terminate called without an active exception";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        type = Demangle(typeid(e).name());
        value = e.what();
      } catch (...) {
        if (auto* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
        value = "";
      }
    }
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    bj::object ex = detail::Exception(type, value, "terminate");
    bj::object st;
    st["frames"] = detail::Frames(frames, n);
    ex["stacktrace"] = std::move(st);
    bj::object ev;
    ev["level"] = "fatal";
    bj::object values;
    values["values"] = bj::array{std::move(ex)};
    ev["exception"] = std::move(values);
    c->CaptureEvent(json::Write(bj::value(std::move(ev))));
    c->Flush(c->options().shutdown_timeout);
  }
  // Reported already: the abort that follows is no second, native crash.
  RestoreHandlers();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// ------------------------------------------------------------ reporter side

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
  }
  return "SIGNAL";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A crash record and the lines after it, up to "end".
struct CrashRecord {
  int sig = 0, code = 0;
  uintptr_t addr = 0;
  long tid = 0;
  std::vector<void*> frames;
};

std::string CrashEvent(const CrashRecord& r, const std::string& maps, const std::deque<std::string>& crumbs) {
  const char* name = SignalName(r.sig);
  bj::object ex = detail::Exception(
      name, fmt::format("{} (si_code {}) at {:#x}", strsignal(r.sig), r.code, r.addr), "signalhandler");
  bj::object meta, signal;
  signal["number"] = r.sig;
  signal["code"] = r.code;
  signal["name"] = name;
  meta["signal"] = std::move(signal);
  ex["mechanism"].as_object()["meta"] = std::move(meta);
  ex["thread_id"] = r.tid;
  bj::object st;
  st["frames"] = detail::Frames(r.frames.data(), static_cast<int>(r.frames.size()));
  ex["stacktrace"] = std::move(st);
  bj::object ev;
  ev["level"] = "fatal";
  bj::object values;
  values["values"] = bj::array{std::move(ex)};
  ev["exception"] = std::move(values);
  bj::object dm;
  dm["images"] = detail::ModulesFromMaps(maps);
  ev["debug_meta"] = std::move(dm);
  if (!crumbs.empty()) {
    bj::array list;
    for (const auto& c : crumbs) {
      if (auto v = json::Read(c); v && v->is_object()) list.push_back(std::move(v).value());
    }
    bj::object b;
    b["values"] = std::move(list);
    ev["breadcrumbs"] = std::move(b);
  }
  return json::Write(bj::value(std::move(ev)));
}

// Waits for the application (our parent, of our user) to connect.
int AcceptApplication(int listener, pid_t app) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only the application that started us may hand over crash records.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == app && cred.uid == getuid()) {
      return fd;
    }
    ::close(fd);
  }
}

[[noreturn]] void RunReporter(const std::string& socket_path, std::shared_ptr<Client> client) {
  pid_t app = getppid();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int fd = -1;
  if (listener >= 0 && socket_path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::chmod(socket_path.c_str(), 0600);
      if (::listen(listener, 1) == 0) fd = AcceptApplication(listener, app);
    }
  }
  if (listener >= 0) ::close(listener);
  std::deque<std::string> crumbs;
  std::string pending;
  std::optional<CrashRecord> record;
  char buf[4096];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("crumb ", 0) == 0) {
        crumbs.push_back(line.substr(6));
        while (crumbs.size() > client->options().max_breadcrumbs) crumbs.pop_front();
      } else if (line.rfind("crash ", 0) == 0) {
        CrashRecord r;
        std::istringstream in(line.substr(6));
        std::string addr_text;
        in >> r.sig >> r.code >> addr_text >> r.tid;
        r.addr = std::strtoull(addr_text.c_str(), nullptr, 16);
        record = r;
      } else if (line.rfind("frame ", 0) == 0 && record) {
        record->frames.push_back(reinterpret_cast<void*>(std::strtoull(line.c_str() + 6, nullptr, 16)));
      } else if (line == "end" && record) {
        std::string maps = ReadText(fmt::format("/proc/{}/maps", app));
        WriteAll(fd, "k", 1);  // the application may go now
        client->CaptureEvent(CrashEvent(*record, maps, crumbs));
        record.reset();
      }
    }
  }
  if (fd >= 0) ::close(fd);
  // A crash report is this process's whole work: give its upload time.
  client->Flush(std::chrono::seconds(30));
  client->Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string OwnProgram() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ConnectWithRetry(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace

struct ErrorReporting::Crash {
  boost::asio::io_context io;
  std::optional<process::Child> reporter;
  pid_t pid = 0;
  int fd = -1;
  std::mutex write_mu;

  ~Crash() {
    if (g_crash_fd == fd) {
      RestoreHandlers();
      g_crash_fd = -1;
    }
    // The reporter ends when the application closes its end.
    if (fd >= 0) ::close(fd);
    reporter.reset();
  }

  // Starts the reporter and connects; false leaves the process without
  // crash capture.
  bool Start(const std::string& program) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tamrix-crash-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    std::string dir = tmpl, path = dir + "/reporter.sock";
    process::Command cmd;
    cmd.argv = {program};
    cmd.env = {{kCrashReporterVar, path}};
    cmd.err = process::Stdio::Inherit;
    cmd.kill_on_drop = false;
    auto child = process::Child::Spawn(io.get_executor(), cmd);
    if (child) {
      pid = child->Pid();
      reporter.emplace(std::move(child).value());
      fd = ConnectWithRetry(path, std::chrono::seconds(5));
    }
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    if (fd < 0) {
      if (reporter) reporter->Kill();
      reporter.reset();
      return false;
    }
    InstallHandlers(fd);
    return true;
  }

  // Breadcrumbs travel to the reporter as they are kept, so a crash report
  // carries them; a busy socket drops one rather than stall the caller.
  void Mirror(const std::string& crumb) {
    std::string line = "crumb " + crumb + "\n";
    std::lock_guard lk(write_mu);
    (void)!::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
};

ErrorReporting::ErrorReporting() = default;

ErrorReporting::~ErrorReporting() {
  if (client_) client_->OnBreadcrumb(nullptr);
  crash_.reset();
  if (client_) {
    std::set_terminate(g_previous_terminate);
    if (Client::Current() == client_) Client::SetCurrent(nullptr);
    client_->Close();
  }
}

std::optional<pid_t> ErrorReporting::reporter_pid() const {
  if (!crash_ || !crash_->reporter) return std::nullopt;
  return crash_->pid;
}

std::unique_ptr<ErrorReporting> StartErrorReporting(StartOptions opts) {
  std::unique_ptr<ErrorReporting> r(new ErrorReporting());
  auto dsn_text = ErrorReportDsn();
  if (!dsn_text) return r;
  auto dsn = Dsn::Parse(*dsn_text);
  if (!dsn) {
    // Reporting is all or nothing: a DSN that does not parse starts none of it.
    std::fputs("veltrane: error reporting off: the DSN does not parse\n", stderr);
    return r;
  }
  auto client = std::make_shared<Client>(DefaultClientOptions(std::move(*dsn)));
  if (const char* marker = std::getenv(kCrashReporterVar); marker && *marker) RunReporter(marker, client);
  Client::SetCurrent(client);
  r->client_ = client;
  g_previous_terminate = std::set_terminate(OnTerminate);
  auto crash = std::make_unique<ErrorReporting::Crash>();
  std::string program = opts.reporter_program.empty() ? OwnProgram() : opts.reporter_program;
  if (!program.empty() && crash->Start(program)) {
    auto* c = crash.get();
    client->OnBreadcrumb([c](const std::string& crumb) { c->Mirror(crumb); });
    r->crash_ = std::move(crash);
  }
  return r;
}

}  // namespace tamrix::sentry_support
