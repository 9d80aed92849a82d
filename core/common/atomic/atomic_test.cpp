#include "core/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::atomic {
namespace {

TEST(Scalars, Operations) {
  auto b = NewBool(true);
  EXPECT_EQ(b.String(), "true");
  EXPECT_TRUE(b.Swap(false));
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.CompareAndSwap(true, true));
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.Load());

  auto i = NewInt32(5);
  EXPECT_EQ(i.Add(-7), -2);
  EXPECT_EQ(i.Swap(9), -2);
  EXPECT_FALSE(i.CompareAndSwap(8, 1));
  EXPECT_TRUE(i.CompareAndSwap(9, INT32_MAX));
  EXPECT_EQ(i.Add(1), INT32_MIN);  // wraps like the machine word

  auto n = NewInt64(-5);
  EXPECT_EQ(n.String(), "-5");
  EXPECT_EQ(n.Add(10), 5);
  EXPECT_TRUE(n.CompareAndSwap(5, INT64_MIN));
  EXPECT_EQ(n.String(), "-9223372036854775808");
  Int64 zero;
  EXPECT_EQ(zero.Load(), 0);
}

enum class Mode : int32_t { kRule = 0, kGlobal = 1, kDirect = 2 };

TEST(Int32Enum, LoadStore) {
  Int32Enum<Mode> m;
  EXPECT_EQ(m.Load(), Mode::kRule);
  m.Store(Mode::kDirect);
  EXPECT_EQ(m.Load(), Mode::kDirect);
  auto g = NewInt32Enum(Mode::kGlobal);
  EXPECT_EQ(g.Load(), Mode::kGlobal);
}

TEST(BoolJSON, Forms) {
  auto b = NewBool(true);
  EXPECT_EQ(b.MarshalJSON(), "true");
  struct Case {
    std::string in;
    bool ok;
    bool after;  // the held value afterwards, starting from true
  } cases[] = {
      {"false", true, false}, {" true ", true, true}, {"null", true, false},
      {"not json", false, true}, {"1", false, true},  {"\"true\"", false, true},
      {"true false", false, true}, {"", false, true},
  };
  for (const auto& c : cases) {
    b.Store(true);
    auto err = b.UnmarshalJSON(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    EXPECT_EQ(b.Load(), c.after) << c.in;
  }
}

TEST(Int64JSON, Forms) {
  auto n = NewInt64(-42);
  EXPECT_EQ(n.MarshalJSON(), "-42");
  struct Case {
    std::string in;
    bool ok;
    int64_t after;  // starting from 7
  } cases[] = {
      {"42", true, 42},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 0},
      {"9223372036854775808", false, 7},
      {"1.5", false, 7},
      {"1e3", false, 7},
      {"\"5\"", false, 7},
      {"[1]", false, 7},
      {"{", false, 7},
  };
  for (const auto& c : cases) {
    n.Store(7);
    auto err = n.UnmarshalJSON(c.in);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.Message();
    EXPECT_EQ(n.Load(), c.after) << c.in;
  }
}

TEST(TypedValue, NeverStored) {
  {
    TypedValue<std::string> v;
    EXPECT_EQ(v.Load(), "");
    EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"", false}));
    EXPECT_EQ(v.MarshalJSON(), "\"\"");
    EXPECT_EQ(v.Swap("eth0"), "");
    EXPECT_EQ(v.LoadOk(), (std::pair<std::string, bool>{"eth0", true}));
  }
  {
    TypedValue<std::string> v;
    EXPECT_TRUE(v.CompareAndSwap("", "wlan0"));  // nothing held counts as the zero value
    EXPECT_EQ(v.Load(), "wlan0");
  }
  {
    TypedValue<std::string> v;
    EXPECT_FALSE(v.CompareAndSwap("x", "y"));
    EXPECT_FALSE(v.LoadOk().second);
  }
  {
    TypedValue<std::chrono::system_clock::time_point> t;
    EXPECT_EQ(t.Load(), std::chrono::system_clock::time_point{});
  }
  auto z = NewTypedValue(std::string());
  EXPECT_EQ(z.LoadOk(), (std::pair<std::string, bool>{"", true}));
}

TEST(TypedValue, CompareAndSwapUsesValueEquality) {
  TypedValue<std::string> v(std::string("c"));
  EXPECT_FALSE(v.CompareAndSwap("a", "b"));
  EXPECT_EQ(v.Load(), "c");
  // A separate copy that compares equal counts as the held value.
  std::string same = std::string("c");
  EXPECT_TRUE(v.CompareAndSwap(same, "d"));
  EXPECT_EQ(v.Load(), "d");
}

struct Finder {
  virtual ~Finder() = default;
};

TEST(TypedValue, InstallAndRemoveAReference) {
  // How an inbound installs its own finder and takes it away again.
  TypedValue<std::shared_ptr<Finder>> global;
  auto mine = std::make_shared<Finder>();
  auto other = std::make_shared<Finder>();
  EXPECT_TRUE(global.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(global.CompareAndSwap(nullptr, other));
  EXPECT_FALSE(global.CompareAndSwap(other, nullptr));
  EXPECT_EQ(global.Load(), mine);
  EXPECT_TRUE(global.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(global.LoadOk(), (std::pair<std::shared_ptr<Finder>, bool>{nullptr, true}));
}

TEST(TypedValue, TextJSON) {
  TypedValue<std::string> v;
  ASSERT_FALSE(v.UnmarshalJSON("\"a\\\"b\\u00e9\""));
  EXPECT_EQ(v.Load(), "a\"b\xc3\xa9");
  EXPECT_EQ(v.MarshalJSON(), "\"a\\\"b\xc3\xa9\"");

  // A decoding error leaves the holder as it was, also when it held nothing.
  TypedValue<std::string> unset;
  for (const char* bad : {"x", "5", "true", "\"open", "[\"a\"]"}) {
    EXPECT_TRUE(unset.UnmarshalJSON(bad)) << bad;
    EXPECT_FALSE(unset.LoadOk().second) << bad;
    EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(v.Load(), "a\"b\xc3\xa9") << bad;
  }
  // null stores the zero value.
  ASSERT_FALSE(unset.UnmarshalJSON("null"));
  EXPECT_EQ(unset.LoadOk(), (std::pair<std::string, bool>{"", true}));
}

TEST(Concurrency, CompareAndSwapLoopLosesNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  TypedValue<int64_t> v;
  Int64 n;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          for (;;) {
            int64_t cur = v.Load();
            if (v.CompareAndSwap(cur, cur + 1)) break;
          }
          n.Add(1);
        }
      });
    }
  }
  EXPECT_EQ(v.Load(), kThreads * kEach);
  EXPECT_EQ(n.Load(), kThreads * kEach);
}

TEST(Concurrency, ReadersSeeWholeValues) {
  using Block = std::array<int64_t, 16>;
  TypedValue<Block> v(Block{});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  {
    std::vector<std::jthread> ts;
    for (int r = 0; r < 3; ++r) {
      ts.emplace_back([&] {
        while (!stop.load()) {
          Block b = v.Load();
          for (auto x : b) {
            if (x != b[0]) torn.fetch_add(1);
          }
        }
      });
    }
    for (int64_t i = 1; i <= 20000; ++i) {
      Block b;
      b.fill(i);
      v.Store(b);
    }
    stop.store(true);
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(v.Load()[15], 20000);
}

TEST(Concurrency, OneBoolWinner) {
  Bool flag;
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        if (flag.CompareAndSwap(false, true)) winners.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace veltrane::atomic
