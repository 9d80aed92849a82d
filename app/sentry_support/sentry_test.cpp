#include "app/sentry_support/sentry.h"

#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/process/child.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tamrix::sentry_support {
namespace {

using namespace std::chrono_literals;

// A stand-in for the error-tracking service: accepts HTTP requests on
// loopback and keeps them.
class Collector {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  Collector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("collector: bind");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Collector() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Dsn(std::string key = "0123456789abcdef0123456789abcdef") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/42";
  }

  // Waits until at least n requests arrived.
  std::vector<Request> WaitFor(size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) Serve(c);
    }
  }
  void Serve(int c) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos, length = 0;
    Request r;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::istringstream in(data.substr(0, head_end));
        std::string line;
        std::getline(in, line);
        std::istringstream rl(line);
        rl >> r.method >> r.target;
        while (std::getline(in, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    }
    if (head_end != std::string::npos) {
      r.body = data.substr(head_end + 4, length);
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(c, ok, sizeof ok - 1);
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

// The lines of an envelope, each item's payload parsed.
struct Envelope {
  boost::json::object header;
  std::vector<std::pair<boost::json::object, std::string>> items;
};

Envelope ParseEnvelope(const std::string& body) {
  Envelope e;
  std::istringstream in(body);
  std::string line;
  std::getline(in, line);
  e.header = json::Read(line)->as_object();
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto item = json::Read(line)->as_object();
    std::string payload;
    std::getline(in, payload);
    e.items.emplace_back(std::move(item), std::move(payload));
  }
  return e;
}

boost::json::object Event(const Collector::Request& r) {
  auto e = ParseEnvelope(r.body);
  EXPECT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].first.at("type").as_string(), "event");
  EXPECT_EQ(e.items[0].first.at("length").to_number<size_t>(), e.items[0].second.size());
  return json::Read(e.items[0].second)->as_object();
}

size_t ChildCount() {
  size_t n = 0;
  std::string dir = "/proc/self/task";
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(t.path() / "children");
    for (std::string pid; in >> pid;) ++n;
  }
  return n;
}

class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uploads go straight to the collector, whatever this machine's proxy.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "SENTRY_ENVIRONMENT", kCrashReporterVar}) {
      unsetenv(v);
    }
  }
  void TearDown() override { setenv("VELTRANE_SENTRY_DSN", "  ", 1); }
};

// A program run to its end with extra variables.
struct Ran {
  process::ExitStatus status;
  std::string out;
};
Ran RunHelper(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  boost::asio::io_context io;
  process::Command cmd;
  cmd.argv = std::move(args);
  cmd.argv.insert(cmd.argv.begin(), SENTRY_HELPER);
  cmd.env = std::move(env);
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Inherit;
  auto child = process::Child::Spawn(io.get_executor(), cmd);
  if (!child) throw std::runtime_error("spawn helper");
  int out = child->TakeStdout();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out);
  for (;;) {
    if (auto s = child->TryWait()) return {*s, text};
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(SentryTest, ReleaseName) {
  EXPECT_EQ(ReleaseName(), "TAMRIX@0.2.11");
  EXPECT_EQ(&ReleaseName(), &ReleaseName()) << "built once";
  EXPECT_EQ(std::count(ReleaseName().begin(), ReleaseName().end(), '@'), 1);
}

TEST_F(SentryTest, DsnRule) {
  const std::string builtin = "https://0123456789abcdef0123456789abcdef@errors.example/7";
  struct Case {
    const char* env;  // nullptr: unset
    std::string_view builtin;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, builtin, builtin},
      {nullptr, "", std::nullopt},
      {"  ", builtin, std::nullopt},
      {"", builtin, std::nullopt},
      {" \thttps://k@h/1 \n", builtin, "https://k@h/1"},
      {"\xE3\x80\x80https://k@h/1\xC2\xA0", builtin, "https://k@h/1"},
      {"https://k@h/1\xff", builtin, builtin},  // not UTF-8: the built-in DSN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorReportDsnFrom(c.env, c.builtin), c.want) << (c.env ? c.env : "(unset)");
  }
  setenv("VELTRANE_SENTRY_DSN", "  ", 1);
  EXPECT_EQ(ErrorReportDsn(), std::nullopt);
  setenv("VELTRANE_SENTRY_DSN", " https://k@h/1 ", 1);
  EXPECT_EQ(ErrorReportDsn(), "https://k@h/1");
  unsetenv("VELTRANE_SENTRY_DSN");
  EXPECT_EQ(ErrorReportDsn(), ErrorReportDsnFrom(nullptr, BuiltinDsn()));
}

TEST_F(SentryTest, DsnParsing) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: refused
    const char* key;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.errors.example/4501", "https://o1.errors.example/api/4501/envelope/",
       "0123456789abcdef0123456789abcdef"},
      {"http://pub:secret@127.0.0.1:9000/prefix/sub/42/", "http://127.0.0.1:9000/prefix/sub/api/42/envelope/", "pub"},
      {"https://k@h/1", "https://h/api/1/envelope/", "k"},
      {"ftp://k@h/1", nullptr, nullptr},
      {"https://h/1", nullptr, nullptr},
      {"https://@h/1", nullptr, nullptr},
      {"https://k@h", nullptr, nullptr},
      {"https://k@h/", nullptr, nullptr},
      {"https://k@/1", nullptr, nullptr},
      {"not a dsn", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto d = Dsn::Parse(c.text);
    ASSERT_EQ(d.has_value(), c.url != nullptr) << c.text;
    if (!d) continue;
    EXPECT_EQ(d->EnvelopeUrl(), c.url);
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->AuthHeader(), "Sentry sentry_version=7, sentry_key=" + std::string(c.key) + ", sentry_client=tamrix/0.2.11");
  }
}

TEST_F(SentryTest, EnvelopeReachesTheCollectorWithTheRelease) {
  Collector collector;
  auto opts = DefaultClientOptions(*Dsn::Parse(collector.Dsn()));
  EXPECT_EQ(opts.environment, "production");
  EXPECT_EQ(opts.max_breadcrumbs, 100u);
  EXPECT_EQ(opts.shutdown_timeout, 2000ms);
  EXPECT_EQ(opts.sample_rate, 1.0);
  Client client(opts);
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(client.AddBreadcrumb(R"({"category":"test","message":"crumb )" + std::to_string(i) + "\"}").ok());
  }
  EXPECT_EQ(client.Breadcrumbs(), 100u);
  EXPECT_FALSE(client.AddBreadcrumb("[1]").ok());
  std::string id = client.CaptureEvent(R"({"message":{"formatted":"it broke"}})");
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(client.Flush(10s));
  auto reqs = collector.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/envelope/");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=tamrix/0.2.11");
  auto env = ParseEnvelope(r.body);
  EXPECT_EQ(env.header.at("event_id").as_string(), id);
  EXPECT_EQ(env.header.at("dsn").as_string(), collector.Dsn());
  auto ev = Event(r);
  EXPECT_EQ(ev.at("release").as_string(), "TAMRIX@0.2.11");
  EXPECT_EQ(ev.at("environment").as_string(), "production");
  EXPECT_EQ(ev.at("event_id").as_string(), id);
  EXPECT_EQ(ev.at("level").as_string(), "error");
  EXPECT_EQ(ev.at("platform").as_string(), "native");
  EXPECT_EQ(ev.at("contexts").at("os").at("name").as_string(), "Linux");
  EXPECT_FALSE(ev.at("debug_meta").at("images").as_array().empty());
  const auto& crumbs = ev.at("breadcrumbs").at("values").as_array();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs[0].at("message").as_string(), "crumb 5");
  EXPECT_EQ(crumbs[99].at("message").as_string(), "crumb 104");
}

TEST_F(SentryTest, EnvironmentNameFromTheClientsVariable) {
  setenv("SENTRY_ENVIRONMENT", "staging", 1);
  EXPECT_EQ(DefaultClientOptions(*Dsn::Parse("https://k@h/1")).environment, "staging");
  unsetenv("SENTRY_ENVIRONMENT");
  EXPECT_EQ(DefaultClientOptions(*Dsn::Parse("https://k@h/1")).environment, "production");
}

TEST_F(SentryTest, BlankDsnStartsNothing) {
  setenv("VELTRANE_SENTRY_DSN", "  ", 1);
  size_t before = ChildCount();
  auto reporting = StartErrorReporting(StartOptions{SENTRY_HELPER});
  EXPECT_FALSE(reporting->enabled());
  EXPECT_EQ(reporting->client(), nullptr);
  EXPECT_EQ(Client::Current(), nullptr);
  EXPECT_FALSE(reporting->reporter_pid().has_value());
  EXPECT_EQ(ChildCount(), before) << "no crash reporter process";
  auto a = BridgeEnvelope("{}\n");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "error reporting is off");
  headless::Harness h;
  EXPECT_EQ(h.Call("sentry_enabled").json, "false");
  // The same in a whole program: it reports itself off and has no reporter.
  auto ran = RunHelper({"status"}, {{"VELTRANE_SENTRY_DSN", "  "}});
  EXPECT_TRUE(ran.status.Success());
  EXPECT_EQ(ran.out, "enabled=0 reporter=-1\n");
}

TEST_F(SentryTest, UnparsableDsnStartsNothingButCountsAsEnabled) {
  setenv("VELTRANE_SENTRY_DSN", "no dsn", 1);
  ::testing::internal::CaptureStderr();
  auto reporting = StartErrorReporting(StartOptions{SENTRY_HELPER});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "veltrane: error reporting off: the DSN does not parse\n");
  EXPECT_FALSE(reporting->enabled());
  EXPECT_FALSE(reporting->reporter_pid().has_value());
  headless::Harness h;
  EXPECT_EQ(h.Call("sentry_enabled").json, "true");
}

TEST_F(SentryTest, StartedReportingBridgesTheWebUi) {
  Collector collector;
  setenv("VELTRANE_SENTRY_DSN", (" " + collector.Dsn() + " ").c_str(), 1);
  auto reporting = StartErrorReporting(StartOptions{SENTRY_HELPER});
  ASSERT_TRUE(reporting->enabled());
  EXPECT_EQ(Client::Current(), reporting->client());
  ASSERT_TRUE(reporting->reporter_pid().has_value());
  pid_t reporter = *reporting->reporter_pid();
  {
    std::ifstream status("/proc/" + std::to_string(reporter) + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("PPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  }
  headless::Harness h;
  EXPECT_EQ(h.Call("sentry_enabled").json, "true");

  boost::json::value crumb = *json::Read(R"({"category":"ui.click","message":"button"})");
  ASSERT_TRUE(BridgeBreadcrumb(crumb).ok());
  EXPECT_EQ(reporting->client()->Breadcrumbs(), 1u);
  EXPECT_FALSE(BridgeBreadcrumb(boost::json::value(5)).ok());
  std::string item = R"({"exception":{"values":[{"type":"TypeError","value":"x is undefined"}]},"platform":"javascript"})";
  std::string envelope = R"({"event_id":"00000000000000000000000000000001","dsn":"https://placeholder@localhost/0"})"
                         "\n" R"({"type":"event","length":)" +
                         std::to_string(item.size()) + "}\n" + item + "\n";
  ASSERT_TRUE(BridgeEnvelope(envelope).ok());
  EXPECT_FALSE(BridgeEnvelope("not json\n").ok());
  auto reqs = collector.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  auto env = ParseEnvelope(reqs[0].body);
  EXPECT_EQ(env.header.at("dsn").as_string(), collector.Dsn()) << "sent under the application's DSN";
  EXPECT_EQ(env.header.at("event_id").as_string(), "00000000000000000000000000000001");
  ASSERT_EQ(env.items.size(), 1u);
  EXPECT_EQ(env.items[0].second, item) << "the items are passed on unchanged";

  reporting.reset();
  EXPECT_EQ(Client::Current(), nullptr);
  // With the application's end closed the reporter ends by itself.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists("/proc/" + std::to_string(reporter)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(reporter)));
}

TEST_F(SentryTest, NativeCrashIsReportedByTheReporter) {
  Collector collector;
  auto ran = RunHelper({"crash"}, {{"VELTRANE_SENTRY_DSN", collector.Dsn()}});
  ASSERT_TRUE(ran.status.signal.has_value()) << ran.status.Display();
  EXPECT_EQ(*ran.status.signal, SIGSEGV);
  auto reqs = collector.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  auto ev = Event(reqs[0]);
  EXPECT_EQ(ev.at("release").as_string(), "TAMRIX@0.2.11");
  EXPECT_EQ(ev.at("level").as_string(), "fatal");
  const auto& ex = ev.at("exception").at("values").as_array().at(0);
  EXPECT_EQ(ex.at("type").as_string(), "SIGSEGV");
  EXPECT_EQ(ex.at("mechanism").at("type").as_string(), "signalhandler");
  EXPECT_FALSE(ex.at("mechanism").at("handled").as_bool());
  EXPECT_FALSE(ex.at("stacktrace").at("frames").as_array().empty());
  // The module list is the crashed program's, read while it still ran.
  bool helper_listed = false;
  for (const auto& img : ev.at("debug_meta").at("images").as_array()) {
    helper_listed |= img.at("code_file").as_string() == std::filesystem::canonical(SENTRY_HELPER).string();
  }
  EXPECT_TRUE(helper_listed);
  const auto& crumbs = ev.at("breadcrumbs").at("values").as_array();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].at("message").as_string(), "before crash");
}

TEST_F(SentryTest, FatalThreadErrorIsReportedOnce) {
  Collector collector;
  auto ran = RunHelper({"throw"}, {{"VELTRANE_SENTRY_DSN", collector.Dsn()}});
  ASSERT_TRUE(ran.status.signal.has_value()) << ran.status.Display();
  EXPECT_EQ(*ran.status.signal, SIGABRT);
  auto reqs = collector.WaitFor(1);
  ASSERT_GE(reqs.size(), 1u);
  auto ev = Event(reqs[0]);
  EXPECT_EQ(ev.at("level").as_string(), "fatal");
  const auto& ex = ev.at("exception").at("values").as_array().at(0);
  EXPECT_EQ(ex.at("type").as_string(), "std::runtime_error");
  EXPECT_EQ(ex.at("value").as_string(), "worker failed");
  EXPECT_EQ(ex.at("mechanism").at("type").as_string(), "terminate");
  // The abort that follows the report is not reported again as a crash.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(collector.WaitFor(1, 0s).size(), 1u);
}

TEST_F(SentryTest, MarkedProcessServesAndEndsWithZero) {
  char tmpl[] = "/tmp/tamrix-sentry-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string sock = std::string(tmpl) + "/r.sock";
  std::thread app([&] {
    // Plays the application: connects as the reporter's parent, then leaves.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ::close(fd);
        return;
      }
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto ran = RunHelper({"status"}, {{"VELTRANE_SENTRY_DSN", "http://k@127.0.0.1:9/1"}, {kCrashReporterVar, sock}});
  app.join();
  EXPECT_TRUE(ran.status.Success()) << ran.status.Display();
  EXPECT_EQ(ran.out, "") << "the reporter never returns into the program";
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tamrix::sentry_support
