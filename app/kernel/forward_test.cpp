#include "app/kernel/forward.h"

#include "app/kernel_api/test_support.h"
#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace tamrix::kernel {
namespace {

TEST(EngineLogLines, StripTimeField) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"(time="2024-01-01T00:00:00Z" level=info msg="hello")", R"(level=info msg="hello")"},
      {"time=\"x\"  further text", "further text"},
      {"time=\"x\"\t\xC2\xA0\xE3\x80\x80rest ", "rest "},
      {R"(time="no closing quote)", R"(time="no closing quote)"},
      {R"(time=")", R"(time=")"},
      {R"(time=x msg="a")", R"(time=x msg="a")"},
      {R"( time="x" y)", R"( time="x" y)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTimeField(c.line), c.want) << c.line;
}

TEST(EngineLogLines, StartupNoise) {
  struct Case {
    const char* text;
    bool noise;
  } cases[] = {
      {R"(level=info msg="Start initial configuration in progress")", true},
      {R"(level=info msg="Start initial")", false},
      {R"(level=error msg="Initial configuration error: x")", true},
      {R"(msg="Finished initial GeoIP rule x")", true},
      {R"(msg="Geodata Loader mode: memconservative")", true},
      {R"(msg="Geosite Matcher implementation: succinct")", true},
      {R"(msg="Sniffer is loaded and working")", true},
      {R"(msg="Sniffer is loaded")", true},
      {R"(msg="Sniffer is load")", false},
      {R"(msg="start initial configuration")", false},
      {R"(msg="Start initial configuration)", false},
      {R"(msg=Start initial configuration")", false},
      {R"(level=info msg="[TCP] a --> b")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStartupNoise(c.text), c.noise) << c.text;
}

TEST(EngineLogLines, ListenerFailure) {
  const std::string tail = "; free the port or choose another one in Settings";
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"(time="2026-01-01T00:00:00Z" level=error msg="Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in use")",
       "the engine could not open its mixed port: listen tcp 127.0.0.1:7890: bind: address already in use" + tail},
      {R"(level=error msg="Start HTTP server error: a \"quoted\" C:\\path")",
       R"(the engine could not open its HTTP port: a "quoted" C:\path)" + tail},
      {R"(level=error msg="Start SOCKS server error: permission denied")",
       "the engine could not open its SOCKS port: permission denied" + tail},
      // Other listeners, other levels and other texts are not the client ports.
      {R"(level=error msg="Start DNS server error: address already in use")", std::nullopt},
      {R"(level=warning msg="Start Mixed(http+socks) server error: x")", std::nullopt},
      {R"(level=info msg="Mixed(http+socks) proxy listening at: 127.0.0.1:7890")", std::nullopt},
      {R"(level=error msg="[TCP] dial Start Mixed(http+socks) server error: x")", std::nullopt},
      {R"(sublevel=error msg="Start Mixed(http+socks) server error: x")", std::nullopt},
      {R"(level=error msg="Start Mixed(http+socks) server error: unterminated)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenerFailure(c.line), c.want) << c.line;
}

TEST(EngineLogLines, TunFailure) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"(time="2026-01-01T00:00:00Z" level=error msg="Start TUN listening error: interface lo exists and is not a TUN device: choose another device name")",
       "interface lo exists and is not a TUN device: choose another device name"},
      {R"(level=error msg="Start TUN listening error: create tun interface vt0: Operation not permitted")",
       "create tun interface vt0: Operation not permitted"},
      {R"(level=warning msg="Start TUN listening error: x")", std::nullopt},
      {R"(level=info msg="[TUN] Tun adapter listening at: vt0")", std::nullopt},
      {R"(level=error msg="Start Mixed(http+socks) server error: x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TunFailure(c.line), c.want) << c.line;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink);
    log::SetFilter("trace");
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetFilter("info");
  }
  // Feeds data through a pipe to a forwarder and returns what it logged.
  std::vector<log::Record> Forward(const std::string& data, bool is_stderr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    auto run = [](int fd, bool err) -> asio::awaitable<bool> {
      co_await ForwardEngineLog(fd, err);
      co_return true;
    };
    kernel_api::testing::RunTask(run(fds[0], is_stderr));
    writer.join();
    auto r = sink->Records();
    sink->Clear();
    return r;
  }
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
};

TEST_F(Forwarding, LinesBecomeRecordsOfTheKernelTarget) {
  auto recs = Forward(
      "\n"
      "time=\"t\" level=info msg=\"Start initial configuration in progress\"\r\n"
      "two CRs\r\r\n"
      "time=\"t\" level=warning msg=\"[TCP] x\"\n"
      "last without newline",
      false);
  ASSERT_EQ(recs.size(), 5u);
  for (const auto& r : recs) EXPECT_EQ(r.target, "kernel");
  EXPECT_EQ(recs[0].message, "");
  EXPECT_EQ(recs[0].level, log::Level::Info);
  EXPECT_EQ(recs[1].message, "level=info msg=\"Start initial configuration in progress\"");
  EXPECT_EQ(recs[1].level, log::Level::Debug);
  EXPECT_EQ(recs[2].message, "two CRs\r");
  EXPECT_EQ(recs[3].message, "level=warning msg=\"[TCP] x\"");
  EXPECT_EQ(recs[3].level, log::Level::Info);
  EXPECT_EQ(recs[4].message, "last without newline");
  EXPECT_TRUE(recs[4].fields.empty());

  // Standard error is a warning, start-up chatter included; a stream that
  // ends with its newline makes no extra record.
  auto err = Forward("msg=\"Start initial configuration\"\n", true);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, log::Level::Warn);
}

TEST_F(Forwarding, InvalidUtf8EndsLoggingButTheStreamIsDrained) {
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += std::string(1023, 'y') + "\n";
  auto recs = Forward("good\nbad \xFF line\n" + flood + "never logged\n", false);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "good");
  EXPECT_EQ(recs[1].message, "log forwarder read error");
  EXPECT_EQ(recs[1].level, log::Level::Warn);
  EXPECT_EQ(*recs[1].FieldValue("error"), "stream did not contain valid UTF-8");
}

TEST_F(Forwarding, AVeryLongLineIsLoggedWhole) {
  std::string big(3 * 1024 * 1024, 'z');
  auto recs = Forward(big + "\n", false);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message.size(), big.size());
}

}  // namespace
}  // namespace tamrix::kernel
