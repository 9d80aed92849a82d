#include "core/component/resource/vehicle.h"

#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace veltrane::resource {
namespace {

// A loopback server: /list answers "v1" or "v2" (the file "body" in its
// directory) with an ETag of the content and 304 on a matching
// If-None-Match; /big is 5000 bytes; anything else is 404. It logs every
// If-None-Match it sees to "seen".
constexpr const char* kServer = R"PY(
import http.server, hashlib, os, sys
d = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        inm = self.headers.get('If-None-Match')
        with open(os.path.join(d, 'seen'), 'a') as f: f.write((inm or '-') + '\n')
        if self.path == '/list':
            body = open(os.path.join(d, 'body'), 'rb').read()
            tag = '"' + hashlib.md5(body).hexdigest() + '"'
            if inm == tag:
                self.send_response(304); self.end_headers(); return
            self.send_response(200); self.send_header('ETag', tag)
            self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
        elif self.path == '/big':
            body = b'x' * 5000
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

struct ServerFixture {
  testing::TempDir dir;
  uint16_t port = testing::FreePort();
  std::unique_ptr<testing::Process> server;
  std::shared_ptr<cachefile::CacheFile> cache;

  ServerFixture() {
    if (!testing::HaveProgram("python3")) throw std::runtime_error("python3 missing (package python3)");
    dir.Write("server.py", kServer);
    dir.Write("body", "v1");
    server = std::make_unique<testing::Process>(
        std::vector<std::string>{"python3", dir.File("server.py"), std::to_string(port), dir.Path()});
    EXPECT_TRUE(testing::WaitForPort(port, std::chrono::seconds(20)));
    cache = cachefile::CacheFile::Open(dir.File("cache.db"));
  }
  std::shared_ptr<HTTPVehicle> Vehicle(std::string path, int64_t limit = 0, HTTPVehicle::InRead in = {}) {
    return std::make_shared<HTTPVehicle>("http://127.0.0.1:" + std::to_string(port) + path, dir.File("out/list"), "",
                                         std::nullopt, std::chrono::seconds(20), limit, std::move(in), cache);
  }
  std::string Seen() const {
    std::ifstream in(dir.File("seen"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST(HTTPVehicleTest, ETagRoundTrip) {
  asio::io_context io;
  ServerFixture fx;
  SetETag(true);
  auto v = fx.Vehicle("/list");
  auto first = testing::RunCo(io, v->Read(Context::Background(), utils::HashType{}));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(std::string(first->Content.begin(), first->Content.end()), "v1");

  // Unchanged: 304, no content, the previous hash.
  auto second = testing::RunCo(io, v->Read(Context::Background(), first->Hash));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->Content.empty());
  EXPECT_TRUE(second->Hash.Equal(first->Hash));

  // Changed list: the new content.
  fx.dir.Write("body", "v2");
  auto third = testing::RunCo(io, v->Read(Context::Background(), first->Hash));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(std::string(third->Content.begin(), third->Content.end()), "v2");

  // A hash that is not the stored one: unconditional.
  auto fourth = testing::RunCo(io, v->Read(Context::Background(), utils::MakeHash(std::string_view("other"))));
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->Content.size(), 2u);
  std::string seen = fx.Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '-'), 2) << seen;  // first and fourth were unconditional
  SetETag(false);
}

TEST(HTTPVehicleTest, StatusAndSizeCap) {
  asio::io_context io;
  ServerFixture fx;
  int calls = 0;
  auto v = fx.Vehicle("/missing", 0, [&](const http::Response&) { ++calls; });
  auto r = testing::RunCo(io, v->Read(Context::Background(), utils::HashType{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "404 Not Found");
  EXPECT_EQ(calls, 1);

  auto big = fx.Vehicle("/big", 1024);
  auto b = testing::RunCo(io, big->Read(Context::Background(), utils::HashType{}));
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(ErrBodyTooLarge)) << b.error().Message();
  auto fits = fx.Vehicle("/big", 5000);
  auto f = testing::RunCo(io, fits->Read(Context::Background(), utils::HashType{}));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Content.size(), 5000u);
}

TEST(SafeWriteTest, CreatesDirectoriesAndWritesPrivately) {
  testing::TempDir dir;
  std::string path = dir.File("a/b/list.yaml");
  std::string content = "proxies: []";
  Error e = safeWrite(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  ASSERT_FALSE(e) << e.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  asio::io_context io;
  FileVehicle fv(path);
  auto r = testing::RunCo(io, fv.Read(Context::Background(), utils::HashType{}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->Content.begin(), r->Content.end()), content);
  EXPECT_TRUE(r->Hash.Equal(utils::MakeHash(std::string_view(content))));
  FileVehicle missing(dir.File("nope"));
  auto m = testing::RunCo(io, missing.Read(Context::Background(), utils::HashType{}));
  EXPECT_FALSE(m.ok());
}

}  // namespace
}  // namespace veltrane::resource
