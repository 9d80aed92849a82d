// Decrypting a 64 MiB armored file made by the age binary: the engine's
// reader (file read included) against `age -d` on the same file.
#include "core/component/age/age.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Fixture {
  std::string dir, key, file, secret;
  Fixture() {
    dir = "/tmp/age-bench-" + std::to_string(::getpid());
    key = dir + "/key.txt";
    file = dir + "/big.age";
    const std::string plain = dir + "/big";
    std::string cmd = "mkdir -p " + dir + " && age-keygen -o " + key + " 2>/dev/null && head -c 67108864 /dev/urandom > " +
                      plain + " && age -a -r \"$(age-keygen -y " + key + ")\" -o " + file + " " + plain + " && rm " + plain;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "age and age-keygen (package age) are needed\n");
      std::exit(1);
    }
    std::ifstream k(key);
    secret.assign(std::istreambuf_iterator<char>(k), {});
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_AgeDecryptEngine(benchmark::State& state) {
  auto& f = Get();
  for (auto _ : state) {
    std::ifstream in(f.file, std::ios::binary | std::ios::ate);
    std::string data(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    auto r = veltrane::age::DecryptBytes(data, {f.secret});
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

// The same without the file read: the reader's own share.
void BM_AgeDecryptEngineInMemory(benchmark::State& state) {
  auto& f = Get();
  std::ifstream in(f.file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    auto r = veltrane::age::DecryptBytes(data, {f.secret});
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

void BM_AgeDecryptPeer(benchmark::State& state) {
  auto& f = Get();
  const std::string cmd = "age -d -i " + f.key + " -o /dev/null " + f.file;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("age -d failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

BENCHMARK(BM_AgeDecryptEngine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AgeDecryptEngineInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AgeDecryptPeer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
