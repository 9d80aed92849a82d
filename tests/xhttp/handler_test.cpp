// curl drives our XHTTP server handler over HTTP/1.1 and HTTP/2 in the
// clear (prior knowledge): the refusals with their statuses and texts, the
// cross-origin answer, packet-up uploads put back in order, the queue's
// limit, and the 30 s session reaper on an injected clock.
#include "tests/xhttp/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace xhttptest {
namespace {

using namespace std::chrono_literals;

const std::string kPad = "Referer: https://x/p/?x_padding=XXXXXXXXXXXXXXX";  // 15, in 10-20

class HandlerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Need("curl", "curl"); }
  void Start(xh::Config cfg) {
    cfg.Path = "/p";
    if (cfg.XPaddingBytes.empty()) cfg.XPaddingBytes = "10-20";
    Server::Options o;
    o.cfg = cfg;
    o.clock = clock_;
    o.handler = Echo(log_);
    server_ = std::make_unique<Server>(std::move(o));
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  // curl's output with -i (head and body) or the body alone.
  vt::RunResult Curl(std::vector<std::string> args, bool head = true) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", GetParam()};
    if (head) argv.push_back("-i");
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::Run(argv, 30s);
  }
  std::unique_ptr<vt::Process> CurlInBackground(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "-N", "--max-time", "60", GetParam(), "-w", "\nstatus=%{http_code}\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<vt::Process>(argv);
  }
  // Waits until p's output holds want.
  static bool OutputHas(vt::Process& p, const std::string& want) {
    for (int i = 0; i < 1000; i++) {
      if (p.Output().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool LogHas(const std::string& want) {
    for (int i = 0; i < 1000; i++) {
      if (log_->Endings().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<xh::ManualClock> clock_ = std::make_shared<xh::ManualClock>();
  std::shared_ptr<EchoLog> log_ = std::make_shared<EchoLog>();
  std::unique_ptr<Server> server_;
};

TEST_P(HandlerTest, Refusals) {
  xh::Config cfg;
  cfg.UplinkDataPlacement = "auto";
  cfg.UplinkDataKey = "x-data";
  cfg.ScMaxEachPostBytes = "1000";
  Start(cfg);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status, body;
  } cases[] = {
      {"outside the path", {URL("/other")}, " 404", "404 page not found\n"},
      {"no padding", {"-X", "POST", URL("/p/")}, " 400", "invalid xpadding\n"},
      {"padding too short", {"-H", "Referer: https://x/?x_padding=XXX", "-X", "POST", URL("/p/")}, " 400",
       "invalid xpadding\n"},
      {"GET without session", {"-H", kPad, URL("/p/")}, " 404", "404 page not found\n"},
      {"bad header payload", {"-H", kPad, "-H", "X-Data-0: !!!", "-d", "", URL("/p/s1/0")}, " 400",
       "invalid base64 in header's payload\n"},
      {"bad cookie payload", {"-H", kPad, "-H", "Cookie: x-data_0=%%", "-d", "", URL("/p/s1/0")}, " 400",
       "invalid base64 in cookies' payload\n"},
      {"bad sequence", {"-H", kPad, "-d", "x", URL("/p/s1/abc")}, " 400", "invalid xhttp seq\n"},
      {"negative sequence", {"-H", kPad, "-d", "x", URL("/p/s1/-1")}, " 400", "invalid xhttp seq\n"},
      // Refused on the declared length alone: over HTTP/1.1 the body never
      // comes; over HTTP/2 a body that fits the stream's window.
      {"declared too large",
       GetParam() == "--http1.1"
           ? std::vector<std::string>{"-H", kPad, "-H", "Content-Length: 5000000", "-H", "Expect:", "-d", "x",
                                      URL("/p/s1/0")}
           : std::vector<std::string>{"-H", kPad, "--data-binary", std::string(2000, 'b'), URL("/p/s1/0")},
       " 413", "body too large\n"},
      // No declared length: the body read past the limit.
      {"payload too large", {"-H", kPad, "-H", "Transfer-Encoding: chunked", "--data-binary", std::string(1001, 'a'), URL("/p/s1/0")}, " 413",
       "body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.args);
    EXPECT_NE(r.out.find("HTTP/"), std::string::npos) << c.name << r.err;
    const auto line = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(line.find(c.status), std::string::npos) << line;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\n" + c.body)) << r.out;
    if (c.status != " 404" || c.name == "GET without session") {
      EXPECT_NE(r.out.find("text/plain; charset=utf-8"), std::string::npos);
    }
  }
  // The handler's own answers carry the response padding.
  auto r = Curl({"-X", "POST", URL("/p/")});
  EXPECT_NE(r.out.find("XXXXXXXXXX"), std::string::npos) << r.out;
}

TEST_P(HandlerTest, OptionsAnswersCrossOrigin) {
  Start({});
  auto r = Curl({"-X", "OPTIONS", URL("/p/")});
  EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out;
  std::string lower = r.out;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* h : {"access-control-allow-origin: *", "access-control-allow-methods: *",
                        "access-control-allow-headers: *"})
    EXPECT_NE(lower.find(h), std::string::npos) << h << "\n" << r.out;
}

TEST_P(HandlerTest, PacketUploadsInOrderAndTheQueueLimit) {
  Start({});
  auto down = CurlInBackground({"-H", kPad, URL("/p/sess1")});
  // The session is connected once the download's head is out; uploads that
  // come first wait in the queue all the same.
  for (std::string seq : {"2", "0", "1"}) {
    auto r = Curl({"-H", kPad, "--data-binary", "<" + seq + ">", URL("/p/sess1/" + seq)});
    EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(OutputHas(*down, "<0><1><2>")) << down->Output();
  // A number already passed: answered and dropped.
  auto late = Curl({"-H", kPad, "--data-binary", "late", URL("/p/sess1/1")});
  EXPECT_NE(late.out.find(" 200"), std::string::npos) << late.out;
  // Number 3 missing while 4..34 arrive: the 31st held packet over the
  // limit of 30 ends the connection with the queue's error.
  for (int seq = 4; seq <= 34; seq++) {
    auto r = Curl({"-H", kPad, "--data-binary", "x", URL("/p/sess1/" + std::to_string(seq))});
    ASSERT_NE(r.out.find(" 200"), std::string::npos) << seq << r.out;
  }
  EXPECT_TRUE(LogHas("packet queue is too large")) << log_->Endings();
  EXPECT_TRUE(OutputHas(*down, "status=200")) << down->Output();
  EXPECT_EQ(down->Output().find("late"), std::string::npos);
}

TEST_P(HandlerTest, StreamUploadsAndTheReaper) {
  Start({});
  auto up = CurlInBackground({"-i", "-H", kPad, "--data-binary", "abc", URL("/p/sess2")});
  // The first upload holds the session's stream (its head is out); a
  // second is refused.
  ASSERT_TRUE(OutputHas(*up, " 200")) << up->Output() << up->Errors();
  // It sent a Referer: keep-alive bytes "X" come back at once, then every
  // sc-stream-up-server-secs.
  EXPECT_TRUE(OutputHas(*up, "\r\n\r\nXXXXXXXXXX")) << up->Output();
  auto second = Curl({"-H", kPad, "--data-binary", "x", URL("/p/sess2")});
  EXPECT_NE(second.out.find(" 409"), std::string::npos) << second.out;
  EXPECT_TRUE(second.out.ends_with("uploadQueue.reader already exists\n")) << second.out;
  // A packet for a session with an upload stream.
  auto p = Curl({"-H", kPad, "--data-binary", "x", URL("/p/sess2/0")});
  EXPECT_NE(p.out.find(" 500"), std::string::npos) << p.out;
  // No download within 30 s of the injected clock: the reaper ends the
  // session, and with it the upload.
  clock_->Advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up->Output().find("status="), std::string::npos) << up->Output() << up->Errors();
  clock_->Advance(1s);
  EXPECT_TRUE(OutputHas(*up, "status=200")) << up->Output();
  // The id names a new, empty session now.
  auto again = CurlInBackground({"-H", kPad, "--data-binary", "abc", URL("/p/sess2")});
  auto down = CurlInBackground({"-H", kPad, URL("/p/sess2")});
  EXPECT_TRUE(OutputHas(*down, "abc")) << down->Output();
}

TEST_P(HandlerTest, StreamOneEchoes) {
  Start({});
  auto r = Curl({"-H", kPad, "--data-binary", "ping over one request", URL("/p/")}, false);
  EXPECT_EQ(r.out, "ping over one request") << r.err;
  xh::Config packetOnly;
  packetOnly.Mode = "packet-up";
  server_.reset();
  Start(packetOnly);
  auto refused = Curl({"-H", kPad, "-X", "POST", URL("/p/")});
  EXPECT_NE(refused.out.find(" 404"), std::string::npos) << refused.out << refused.err;
}

INSTANTIATE_TEST_SUITE_P(Protocols, HandlerTest, ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const auto& info) { return info.param == "--http1.1" ? "http1" : "h2c"; });

}  // namespace
}  // namespace xhttptest
