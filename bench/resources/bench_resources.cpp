// The resource downloads and rule reading, each against its reference in
// the same run:
//  - a large file from nginx on loopback: download_to_file against
//    `curl -o` (goal: at least 0.9x curl's rate), and against `curl -o`
//    followed by an fsync of its file, since the download syncs its file
//    before the rename;
//  - "resources_read_provider" on a 200,000-line rule set: the first read
//    (file read and decoded) against cached queries (goal: a cached query
//    under a tenth of the first read).
// Options: --size-mb=200 --lines=200000 --runs=3 --queries=20
#include "app/reload/test_support.h"
#include "app/resources/cache.h"
#include "app/resources/download.h"
#include "tests/resources/nginx.h"
#include "tests/resources/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace tamrix;
using namespace tamrix::testing;
using Clock = std::chrono::steady_clock;

namespace {

long Option(int argc, char** argv, const char* name, long fallback) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  long size_mb = Option(argc, argv, "size-mb", 200), lines = Option(argc, argv, "lines", 200000);
  long runs = Option(argc, argv, "runs", 3), queries = Option(argc, argv, "queries", 20);

  Nginx nginx;
  ResourceApp app;
  std::string big = nginx.www() + "/big.bin";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < size_mb; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    ::close(fd);
  }
  double mb = static_cast<double>(size_mb);
  double best_curl = 1e9, best_curl_sync = 1e9, best_ours = 1e9;
  std::string curl_out = app.work + "/curl.bin", ours_out = app.work + "/ours.bin";
  std::string curl_cmd = "curl -s -o " + curl_out + " " + nginx.Url("/big.bin");
  resources::ProgressFn none = [](uint64_t, std::optional<uint64_t>) {};
  for (long r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    if (std::system(curl_cmd.c_str()) != 0) return 1;
    auto t1 = Clock::now();
    int fd = ::open(curl_out.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    auto t1s = Clock::now();
    std::filesystem::remove(curl_out);
    best_curl = std::min(best_curl, Seconds(t0, t1));
    best_curl_sync = std::min(best_curl_sync, Seconds(t0, t1s));
    auto t2 = Clock::now();
    auto got = app.Run(resources::DownloadToFile(app.h.handle(), nginx.Url("/big.bin"), ours_out, none),
                       std::chrono::seconds(600));
    auto t3 = Clock::now();
    if (!got || *got != static_cast<uint64_t>(size_mb) << 20) {
      std::fprintf(stderr, "download failed\n");
      return 1;
    }
    std::filesystem::remove(ours_out);
    best_ours = std::min(best_ours, Seconds(t2, t3));
  }
  std::filesystem::remove(big);
  std::printf(
      "download %ld MB (best of %ld): curl -o %.0f MB/s, curl -o + fsync %.0f MB/s, download_to_file %.0f MB/s; "
      "ratio %.2fx (%.2fx against curl with fsync)\n",
      size_mb, runs, mb / best_curl, mb / best_curl_sync, mb / best_ours, best_curl / best_ours, best_curl_sync / best_ours);

  // The rule set and a configuration naming it.
  std::filesystem::create_directories(app.work + "/ruleset");
  {
    std::string text;
    for (long i = 0; i < lines; ++i) text += "DOMAIN-SUFFIX,host" + std::to_string(i) + ".example.com\n";
    WriteFile(app.work + "/ruleset/big.list", text);
  }
  auto cache = std::make_shared<resources::ProviderCache>();
  app.h.app().state().Manage(cache);
  auto sync = std::make_shared<reload::testing::FakeSync>();
  sync->stored = {"rule-providers:\n  big: {type: http, path: ./ruleset/big.list}\n"};
  app.h.app().state().Manage<reload::SyncLink>(sync);
  auto t0 = Clock::now();
  auto first = app.h.Call("resources_read_provider", R"({"name":"big","query":"host1999"})");
  auto t1 = Clock::now();
  if (!first.ok) return 1;
  for (long i = 0; i < queries; ++i) {
    auto again = app.h.Call("resources_read_provider", R"({"name":"big","query":"HOST1999","limit":50})");
    if (!again.ok) return 1;
  }
  auto t2 = Clock::now();
  double first_ms = Seconds(t0, t1) * 1000, cached_ms = Seconds(t1, t2) * 1000 / static_cast<double>(queries);
  std::printf("read_provider %ld lines: first read %.1f ms, cached query %.1f ms, ratio %.3f\n", lines, first_ms,
              cached_ms, cached_ms / first_ms);
  return 0;
}
