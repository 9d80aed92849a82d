#include "app/assets/assets.h"

#include "app/logging/log.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

namespace tamrix::assets {
namespace {

// A table built the way assetgen builds it.
class Fixture {
 public:
  explicit Fixture(std::map<std::string, std::string> files) {
    for (auto& [key, raw] : files) {
      size_t n = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
      std::string out(n, '\0');
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                        reinterpret_cast<const uint8_t*>(raw.data()), &n,
                                        reinterpret_cast<uint8_t*>(out.data())));
      out.resize(n);
      keys_.push_back(key);
      entries_.push_back(PackedEntry{nullptr, pack_.size(), out.size(), raw.size()});
      pack_ += out;
    }
    for (size_t i = 0; i < keys_.size(); ++i) entries_[i].key = keys_[i].c_str();
    table_ = std::make_unique<AssetTable>(entries_, reinterpret_cast<const unsigned char*>(pack_.data()),
                                          "'sha256-x'");
  }
  const AssetTable& table() const { return *table_; }

 private:
  std::vector<std::string> keys_;
  std::vector<PackedEntry> entries_;
  std::string pack_;
  std::unique_ptr<AssetTable> table_;
};

TEST(Assets, ServesEntriesAndFallsBack) {
  Fixture f({{"/index.html", "<!doctype html>root"},
             {"/about.html", "about"},
             {"/docs/index.html", "docs"},
             {"/assets/app.js", "console.log(1)"},
             {"/flags/regions/gb.svg", "<svg/>"},
             {"/fonts/geist-LICENSE", "OFL"}});
  struct Case {
    std::string_view path, key, mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},
      {"//assets/app.js", "/assets/app.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/flags/regions/gb.svg", "/flags/regions/gb.svg", "image/svg+xml"},
      // No "uk" flag, and keys differ by case: both fall back to the page.
      {"/flags/regions/uk.svg", "/index.html", "text/html"},
      {"/Assets/app.js", "/index.html", "text/html"},
      {"/some/route", "/index.html", "text/html"},
      {"/fonts/geist-LICENSE", "/fonts/geist-LICENSE", "text/plain"},
  };
  for (const auto& c : cases) {
    auto s = Serve(f.table(), c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
    EXPECT_EQ(s->mime, c.mime) << c.path;
    EXPECT_EQ(s->body, *f.table().Get(c.key));
  }
  EXPECT_EQ(*f.table().Get("/assets/app.js"), "console.log(1)");
  EXPECT_EQ(f.table().Keys().size(), 6u);
  EXPECT_EQ(f.table().CspHashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST(Assets, FallbacksAreLoggedAtDebugLevel) {
  Fixture f(std::map<std::string, std::string>{{"/index.html", "x"}});
  auto sink = std::make_shared<log::MemorySink>();
  log::SetFilter("trace");
  log::SetSink(sink);
  auto s = Serve(f.table(), "/route");
  log::SetSink(nullptr);
  log::SetFilter("info");
  ASSERT_TRUE(s);
  auto recs = sink->WithMessage("not found; fallback to");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(*recs[0].FieldValue("path"), "/route");
  EXPECT_EQ(*recs[0].FieldValue("fallback"), "/route.html");
  EXPECT_EQ(*recs[2].FieldValue("fallback"), "/index.html");
  EXPECT_EQ(recs[0].level, log::Level::Debug);
}

TEST(Assets, WithoutAnEntryPageNothingIsServed) {
  Fixture f(std::map<std::string, std::string>{{"/a.js", "a"}});
  EXPECT_FALSE(Serve(f.table(), "/missing"));
  EXPECT_TRUE(Serve(f.table(), "/a.js"));
}

TEST(Assets, DecodesRequestPaths) {
  EXPECT_EQ(*DecodeRequestPath("/a%20b.html?x=1#f"), "/a b.html");
  EXPECT_EQ(*DecodeRequestPath("/%E4%B8%AD"), "/\xE4\xB8\xAD");
  EXPECT_FALSE(DecodeRequestPath("/%2").ok());
  EXPECT_FALSE(DecodeRequestPath("/%zz").ok());
  EXPECT_FALSE(DecodeRequestPath("/a%00b").ok());
}

TEST(Assets, EmbeddedTableHasTheEntryPageAndTheScriptHash) {
  const auto& t = Embedded();
  if (t.size() == 0) GTEST_SKIP() << "built without the web UI's output";
  ASSERT_TRUE(t.Contains("/index.html"));
  auto page = t.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  auto hashes = t.CspHashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(hashes[0].rfind("'sha256-", 0), 0u);
  // Every entry decompresses to its recorded size.
  for (auto k : t.Keys()) EXPECT_TRUE(t.Get(k)) << k;
}

}  // namespace
}  // namespace tamrix::assets
