#include "app/kernel_api/configs.h"
#include "app/kernel_api/lines.h"
#include "app/logging/log.h"

#include <gtest/gtest.h>

namespace tamrix::kernel_api {
namespace {

using Lines = std::vector<std::string>;

TEST(LineFramer, SplitsOnNewlinesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Lines> want;  // lines returned for each chunk
    std::string rest;
  } cases[] = {
      {{"a\r\n"}, {{"a"}}, ""},
      {{"\r\n"}, {{}}, ""},
      {{"\n\n\n"}, {{}}, ""},
      {{"a\r\r\n"}, {{"a\r"}}, ""},
      {{"ab", "c\n"}, {{}, {"abc"}}, ""},
      {{"x\ny"}, {{"x"}}, "y"},
      {{"a\nb\nc"}, {{"a", "b"}}, "c"},
      {{"bad \xFF\xFE\n"}, {{"bad \xEF\xBF\xBD\xEF\xBF\xBD"}}, ""},
      {{"a", "", "b\r", "\nc\n"}, {{}, {}, {}, {"ab", "c"}}, ""},
  };
  for (const auto& c : cases) {
    LineBuffer buf;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(FrameStreamLines(buf, c.chunks[i]), c.want[i]) << "chunk " << i << " of " << c.chunks[0];
    }
    EXPECT_EQ(buf.bytes, c.rest);
  }
}

TEST(LineFramer, DropsAnOversizedUnterminatedRest) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetSink(sink);
  LineBuffer buf;
  // Complete lines are taken first; only the rest counts against the limit.
  std::string big(kMaxUnterminatedLine, 'x');
  EXPECT_EQ(FrameStreamLines(buf, "ok\n" + big), Lines{"ok"});
  EXPECT_EQ(buf.bytes.size(), kMaxUnterminatedLine);
  EXPECT_TRUE(sink->Records().empty());
  EXPECT_EQ(FrameStreamLines(buf, "y"), Lines{});
  EXPECT_TRUE(buf.bytes.empty());
  auto warned = sink->WithMessage("line framer: oversized line without a newline, dropping buffer");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "veltrane_lib::kernel_api");
  EXPECT_EQ(*warned[0].FieldValue("bytes"), std::to_string(kMaxUnterminatedLine + 1));
  // The tail of the dropped line arrives as a line of its own.
  EXPECT_EQ(FrameStreamLines(buf, "tail\nnext\n"), (Lines{"tail", "next"}));
  log::SetSink(nullptr);
}

TEST(LineFramer, LongLineInSmallChunksIsOneLine) {
  LineBuffer buf;
  std::string piece(4096, 'z');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(FrameStreamLines(buf, piece).empty());
  auto lines = FrameStreamLines(buf, "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 200u * 4096);
}

TEST(StreamRecords, TrafficFrames) {
  struct Case {
    const char* line;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {R"({"up":1,"down":2,"upTotal":10,"downTotal":20})", {{1, 2}}},
      {R"( [5,6] )", {{5, 6}}},
      {R"({"down":0,"up":18446744073709551615,"x":{"y":[1,{"z":null}]}})", {{18446744073709551615ull, 0}}},
      {R"({"up":-1,"down":2})", std::nullopt},
      {R"({"up":1.5,"down":2})", std::nullopt},
      {R"({"up":1e3,"down":2})", std::nullopt},
      {R"({"up":"1","down":2})", std::nullopt},
      {R"({"up":1})", std::nullopt},
      {R"({"up":1,"up":2,"down":3})", std::nullopt},
      {R"({"up":1,"down":2} x)", std::nullopt},
      {R"({"up":18446744073709551616,"down":2})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"(7)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = DecodeTrafficFrame(c.line);
    ASSERT_EQ(f.has_value(), c.want.has_value()) << c.line;
    if (f) {
      EXPECT_EQ(f->up, c.want->first) << c.line;
      EXPECT_EQ(f->down, c.want->second) << c.line;
    }
  }
  EXPECT_EQ(TrafficPayloadJson({1, 2}), R"({"up":1,"down":2})");
  // Nesting: 127 levels pass, deeper does not.
  auto nested = [](int depth) {
    return R"({"up":1,"down":2,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(DecodeTrafficFrame(nested(127)).has_value());
  EXPECT_FALSE(DecodeTrafficFrame(nested(129)).has_value());
}

TEST(StreamRecords, LogWires) {
  auto w = DecodeWire(R"({"payload":"[TCP] a","type":"warning","extra":[1]})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, "warning");
  EXPECT_EQ(w->payload, "[TCP] a");
  auto a = DecodeWire(R"(["info","x"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "x");
  for (const char* bad : {"plain text", R"({"type":"info"})", R"({"type":1,"payload":"x"})",
                          R"({"type":"info","payload":"x","payload":"y"})", R"({"type":"info","payload":null})"}) {
    EXPECT_FALSE(DecodeWire(bad)) << bad;
  }
}

TEST(EngineSettings, DecodesConfigsByTheRecordRules) {
  auto c = DecodeConfigs(
      R"({"port":7890,"socks-port":0,"mixed-port":7893,"allow-lan":true,"mode":"rule","log-level":"info",)"
      R"("tun":{"enable":true,"stack":"mixed"},"dns":{"a":[1,2]}})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(ConfigsJson(*c),
            R"({"mode":"rule","port":7890,"socks-port":0,"mixed-port":7893,"allow-lan":true,"log-level":"info",)"
            R"("tun":{"enable":true}})");
  auto minimal = DecodeConfigs(R"({"mode":"global","tun":null})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(ConfigsJson(*minimal),
            R"({"mode":"global","port":0,"socks-port":0,"mixed-port":0,"allow-lan":false,"log-level":"","tun":null})");
  auto no_enable = DecodeConfigs(R"({"mode":"direct","tun":{}})");
  ASSERT_TRUE(no_enable.ok());
  EXPECT_FALSE(no_enable->tun->enable);

  struct Case {
    const char* body;
    const char* reason;  // the start of the reason
  } bad[] = {
      {R"({"port":1})", "missing field `mode`"},
      {R"({"mode":"rule","mixed-port":null})", "invalid type: null"},
      {R"({"mode":"rule","port":1.5})", "invalid type: floating point"},
      {R"({"mode":"rule","port":9223372036854775808})", "invalid value"},
      {R"({"mode":null})", "invalid type: null"},
      {R"({"mode":"rule","allow-lan":"yes"})", "invalid type: string"},
      {R"({"mode":"rule","mode":"global"})", "duplicate field `mode`"},
      {R"({"mode":"rule"} {})", "trailing characters"},
      {"", ""},
  };
  for (const auto& b : bad) {
    auto r = DecodeConfigs(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.error().rfind(b.reason, 0), 0u) << b.body << " -> " << r.error();
  }

  auto v = DecodeVersion(R"({"version":"1.19.2","meta":true})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(VersionJson(*v), R"({"version":"1.19.2","meta":true,"premium":false})");
  EXPECT_FALSE(DecodeVersion(R"({"meta":true})").ok());
}

}  // namespace
}  // namespace tamrix::kernel_api
