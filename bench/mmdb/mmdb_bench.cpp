// A country-list record read by LookupCode against the library's own full
// decode of the same record (MMDB_get_entry_data_list), and the record of a
// hostile file that declares far more members than it holds.
#include "core/component/geodata/fixture/fixture.h"
#include "core/component/mmdb/mmdb.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace veltrane;
using geodata::fixture::MValue;

const std::vector<uint8_t> kAddr = {192, 0, 2, 1};

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = "/tmp/" + name + "-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::shared_ptr<mmdb::Reader> Open(const std::string& path) {
  auto r = mmdb::Reader::Open(path);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return *r;
}

std::shared_ptr<mmdb::Reader> ListDatabase() {
  static auto reader = [] {
    geodata::fixture::MmdbWriter w("Orbis-geoip0");
    std::vector<MValue> codes;
    for (const char* c : {"cn", "hk", "mo", "tw", "jp", "kr", "sg", "private"}) codes.push_back(MValue::Str(c));
    w.Insert("192.0.2.0/24", MValue::Array(codes));
    const std::string path = WriteFile("mmdb-bench-list", w.Bytes());
    auto r = Open(path);
    ::unlink(path.c_str());
    return r;
  }();
  return reader;
}

void BM_LookupCodeList(benchmark::State& state) {
  mmdb::IPReader ip(ListDatabase());
  for (auto _ : state) benchmark::DoNotOptimize(ip.LookupCode(kAddr));
}

// The direct path: look up, decode the whole record, collect its texts.
void BM_LibraryEntryDataList(benchmark::State& state) {
  MMDB_s* db = ListDatabase()->db();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0xC0000201);
  for (auto _ : state) {
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&sin), &err);
    MMDB_entry_data_list_s* list = nullptr;
    std::vector<std::string> out;
    if (err == MMDB_SUCCESS && r.found_entry && MMDB_get_entry_data_list(&r.entry, &list) == MMDB_SUCCESS) {
      for (auto* e = list; e != nullptr; e = e->next) {
        if (e->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING) {
          out.emplace_back(e->entry_data.utf8_string, e->entry_data.data_size);
        }
      }
    }
    MMDB_free_entry_data_list(list);
    benchmark::DoNotOptimize(out);
  }
}

void BM_LookupCodeHostile(benchmark::State& state) {
  static auto reader = [] {
    std::ifstream in(VELTRANE_SOURCE_DIR "/fuzz/corpus/mmdb/list-declared-size.mmdb", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = WriteFile("mmdb-bench-hostile", bytes);
    auto r = Open(path);
    ::unlink(path.c_str());
    return r;
  }();
  mmdb::IPReader ip(reader);
  // The addresses the fuzz target asks about; the counter is the most
  // values one lookup decoded.
  const std::vector<std::vector<uint8_t>> addrs = {{192, 0, 2, 1}, {10, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  uint64_t most = 0;
  for (auto _ : state) {
    for (const auto& a : addrs) {
      uint64_t visited = 0;
      benchmark::DoNotOptimize(ip.LookupCode(a, &visited));
      most = std::max(most, visited);
    }
  }
  state.counters["visited"] = static_cast<double>(most);
}

BENCHMARK(BM_LookupCodeList);
BENCHMARK(BM_LibraryEntryDataList);
BENCHMARK(BM_LookupCodeHostile);

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::LogLevel::kSilent);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
