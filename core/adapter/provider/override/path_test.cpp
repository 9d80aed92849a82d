#include "core/adapter/provider/override/path.h"

#include "core/adapter/provider/override/expr.h"
#include "core/adapter/provider/override/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider::override {
namespace {

using testutil::Same;
using testutil::Show;
using testutil::Y;

// The segments of a path text, parsed by the language's own parser.
std::vector<overridePathSegment> P(const std::string& text) {
  auto e = parseOverrideValueExpr(text);
  EXPECT_TRUE(e.ok()) << text;
  auto* p = e.ok() ? dynamic_cast<const overridePathExpr*>(e->get()) : nullptr;
  EXPECT_NE(p, nullptr) << text;
  return p ? p->path.segments : std::vector<overridePathSegment>{};
}

TEST(Paths, Text) {
  EXPECT_EQ(overridePathText({}), ".");
  std::vector<overridePathSegment> s{overridePathSegment::Key("a"), overridePathSegment::Index(0),
                                     overridePathSegment::Key("b")};
  EXPECT_EQ(overridePathText(s), ".a[0].b");
  std::vector<overridePathSegment> it{overridePathSegment::Iterate()};
  EXPECT_EQ(overridePathText(it), ".[]");
  std::vector<overridePathSegment> q{overridePathSegment::Key("two words"), overridePathSegment::Index(-1)};
  EXPECT_EQ(overridePathText(q), ".two words[-1]");
}

TEST(Paths, Lookup) {
  struct Case {
    std::string path, input, want;
  } cases[] = {
      {".a.b", "{a: x}", "[null]"},
      {".a.b", "{}", "[null]"},
      {".a[]", "{}", "[]"},
      {".a[-1]", "{a: [1, 2, 3]}", "[3]"},
      {".a[5]", "{a: [1, 2, 3]}", "[null]"},
      {".a[-4]", "{a: [1, 2, 3]}", "[null]"},
      {".[]", "{b: 2, a: 1}", "[1, 2]"},
      {".missing.b[]", "{}", "[null]"},
      {".missing[]", "{}", "[]"},
      {".", "{a: 1}", "[{a: 1}]"},
      {".a[0]", "{a: {x: 1}}", "[null]"},
      {".a[].b", "{a: [{b: 1}, {c: 2}, 5]}", "[1, null, null]"},
      {".[][]", "{x: [1, 2], y: [3]}", "[1, 2, 3]"},
      {".[]", "5", "[]"},
  };
  for (const auto& c : cases) {
    auto r = lookupOverridePathStream(Y(c.input), P(c.path));
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_TRUE(Same(Value(*r), Y(c.want))) << c.path << " in " << c.input;
  }
}

TEST(Paths, TargetExpansion) {
  struct Case {
    std::string path, input;
    std::vector<std::pair<std::string, std::string>> want;  // path text, value
  } cases[] = {
      {".a[1]", "{a: [5]}", {{".a[1]", "null"}}},
      {".a[-3]", "{a: [5]}", {}},
      {".a[-1]", "{a: [5, 6]}", {{".a[1]", "6"}}},
      {".a[]", "{a: {y: 2, x: 1}}", {{".a.x", "1"}, {".a.y", "2"}}},
      {".a[]", "{a: [7, 8]}", {{".a[0]", "7"}, {".a[1]", "8"}}},
      {".a[-2].b", "{}", {{".a[-2].b", "null"}}},  // an index that meets null stays as written
      {".a.b", "{a: 5}", {}},
      {".a[]", "{}", {}},
  };
  for (const auto& c : cases) {
    Value in = Y(c.input);
    auto r = expandOverrideTargetPath(in, {}, P(c.path));
    ASSERT_TRUE(r.ok()) << c.path;
    ASSERT_EQ(r->size(), c.want.size()) << c.path;
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ(overridePathText((*r)[i].path), c.want[i].first) << c.path;
      EXPECT_TRUE(Same(*(*r)[i].value, Y(c.want[i].second))) << c.path;
    }
  }
}

TEST(Paths, Update) {
  auto set = [](Value v) -> overrideUpdater {
    return [v](const Value&) -> Result<OptValue> { return OptValue(v); };
  };
  overrideUpdater add1 = [](const Value& cur) -> Result<OptValue> {
    auto r = evaluateOverrideBinary("+", cur, Value(1));
    if (!r) return r.error();
    return OptValue(std::move(*r));
  };
  struct Case {
    std::string path, input;
    overrideUpdater f;
    std::string want, err;
  } cases[] = {
      {".a.b", "{}", set(Value(1)), "{a: {b: 1}}", ""},
      {".a[2]", "{}", set(Value(1)), "{a: [null, null, 1]}", ""},
      {".a[-1]", "{a: [1, 2]}", set(Value(9)), "{a: [1, 9]}", ""},
      {".a[-1]", "{}", set(Value(9)), "", "array index -1 is out of range"},
      {".a[-3]", "{a: [1, 2]}", set(Value(9)), "", "array index -3 is out of range"},
      {".a.b", "{a: x}", set(Value(1)), "{a: x}", ""},
      {".a[0]", "{a: {k: 1}}", set(Value(1)), "{a: {k: 1}}", ""},
      {".a[]", "{}", set(Value(1)), "{a: null}", ""},
      {".a[]", "{a: [1, 2]}", add1, "{a: [2, 3]}", ""},
      {".a[]", "{a: {x: 1, y: 2}}", add1, "{a: {x: 2, y: 3}}", ""},
      {".a[].b", "{a: [{b: 1}, {}]}", add1, "{a: [{b: 2}, {b: 1}]}", ""},
      {".", "{a: 1}", set(Y("{b: 2}")), "{b: 2}", ""},
      {".a", "{a: {}}", add1, "", "cannot add mapping and !!int"},
  };
  for (const auto& c : cases) {
    Value v = Y(c.input);
    Error err = updateOverridePath(v, P(c.path), c.f);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err) << c.path;
      continue;
    }
    ASSERT_FALSE(err) << c.path << ": " << err.Message();
    EXPECT_TRUE(Same(v, Y(c.want))) << c.path << " in " << c.input;
  }
}

// A list grown through an index past its end is capped: the record it
// grows in comes from a remote subscription.
TEST(Paths, ExtensionIsCapped) {
  overrideUpdater one = [](const Value&) -> Result<OptValue> { return OptValue(Value(1)); };
  Value v = Y("{}");
  std::vector<overridePathSegment> last{overridePathSegment::Key("a"),
                                        overridePathSegment::Index(kMaxExtendedListLength - 1)};
  ASSERT_FALSE(updateOverridePath(v, last, one));
  EXPECT_EQ(v.Find("a")->AsSequence().size(), static_cast<size_t>(kMaxExtendedListLength));
  Value w = Y("{}");
  std::vector<overridePathSegment> beyond{overridePathSegment::Key("a"),
                                          overridePathSegment::Index(kMaxExtendedListLength)};
  EXPECT_EQ(updateOverridePath(w, beyond, one).Message(),
            "array index 1000000 is beyond the limit of 1000000 elements");
  std::vector<overridePathSegment> huge{overridePathSegment::Index(std::numeric_limits<int64_t>::max())};
  Value l = Y("[]");
  EXPECT_FALSE(updateOverridePath(l, huge, one).ok());
  EXPECT_TRUE(l.AsSequence().empty());
}

TEST(Paths, Delete) {
  struct Case {
    std::vector<std::string> paths;
    std::string input, want;
  } cases[] = {
      {{".a[0]", ".a[1]"}, "{a: [1, 2, 3]}", "{a: [3]}"},
      {{".a[]"}, "{a: [1, 2, 3]}", "{a: []}"},
      {{".a", ".a.b"}, "{a: {b: 1}, c: 2}", "{c: 2}"},
      {{".x"}, "{}", "{}"},
      {{".a.b"}, "{a: s}", "{a: s}"},
      {{".[]"}, "{a: 1, b: 2}", "{}"},
      {{".a[-1]"}, "{a: [1, 2, 3]}", "{a: [1, 2]}"},
      {{".a[5]", ".a[-9]"}, "{a: [1]}", "{a: [1]}"},
      {{".a[].x"}, "{a: [{x: 1, y: 2}, {x: 3}]}", "{a: [{y: 2}, {}]}"},
      {{".a[0].x", ".a[0]"}, "{a: [{x: 1}, 2]}", "{a: [2]}"},
      {{".a[1]", ".a[0].x"}, "{a: [{x: 1, y: 0}, 2]}", "{a: [{y: 0}]}"},
      {{".[].x"}, "{a: {x: 1}, b: {x: 2, y: 3}, c: 4}", "{a: {}, b: {y: 3}, c: 4}"},
      {{".a.b"}, "{a: [{b: 1}]}", "{a: [{b: 1}]}"},  // a key never names a list element
      {{".a[0]"}, "{a: {\"0\": 1}}", "{a: {\"0\": 1}}"},
  };
  for (const auto& c : cases) {
    Value v = Y(c.input);
    std::vector<std::vector<overridePathSegment>> segs;
    for (const auto& p : c.paths) segs.push_back(P(p));
    std::vector<overrideSegments> views(segs.begin(), segs.end());
    ASSERT_FALSE(deleteOverridePaths(v, views));
    EXPECT_TRUE(Same(v, Y(c.want))) << c.input;
  }
  // The order of the remaining keys is kept.
  Value v = Y("{c: 1, b: 2, a: 3}");
  std::vector<overridePathSegment> b{overridePathSegment::Key("b")};
  ASSERT_FALSE(deleteOverridePaths(v, {b}));
  EXPECT_EQ(v.AsMapping().at(0).first, "c");
  EXPECT_EQ(v.AsMapping().at(1).first, "a");
}

TEST(Paths, MalformedSegmentsFail) {
  std::vector<overridePathSegment> bad{{static_cast<overridePathSegmentKind>(7), "", 0}};
  Value v = Y("{a: 1}");
  EXPECT_EQ(lookupOverridePathStream(v, bad).error().Message(), "invalid path");
  EXPECT_EQ(expandOverrideTargetPath(v, {}, bad).error().Message(), "invalid path");
  overrideUpdater keep = [](const Value&) -> Result<OptValue> { return OptValue(); };
  EXPECT_EQ(updateOverridePath(v, bad, keep).Message(), "invalid path");
  EXPECT_EQ(deleteOverridePaths(v, {bad}).Message(), "invalid path");
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
