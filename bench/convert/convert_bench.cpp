// A 10,000-line base64 subscription through the share-link converter,
// against reading the same proxy records from their YAML text, the other
// form a provider's content comes in.
#include "core/common/base64/base64.h"
#include "core/common/convert/convert.h"
#include "core/common/yaml/value.h"
#include "core/log/log.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace veltrane;

constexpr int kLines = 10000;

const std::string& Subscription() {
  static const std::string text = [] {
    const char* links[] = {
        ("vless://b831381d-6324-4d53-ad4f-8cda48b30811@a{}.example.com:443?security=reality&pbk=PK&sid=ab"
         "&sni=www.x.com&flow=xtls-rprx-vision&type=tcp#node{}"),
        "trojan://password@t{}.example.com:443?sni=s.example.com&type=ws&path=/t#node{}",
        "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@s{}.example.com:8388#node{}",
        "hysteria2://user:pass@h{}.example.com:443,8443-8450/?obfs=salamander&obfs-password=op&sni=s.com#node{}",
    };
    std::string plain;
    for (int i = 0; i < kLines; i++) {
      plain += fmt::format(fmt::runtime(links[i % 4]), i, i);
      plain += "\n";
    }
    return base64::Encode(plain, base64::Alphabet::kStd, base64::Padding::kPadded);
  }();
  return text;
}

void BM_ConvertBase64Subscription(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  const std::string& text = Subscription();
  for (auto _ : state) {
    auto r = convert::ConvertsV2Ray(text);
    if (!r.ok() || r->size() != kLines) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ConvertBase64Subscription)->Unit(benchmark::kMillisecond);

void BM_ParseSameRecordsAsYAML(benchmark::State& state) {
  auto records = convert::ConvertsV2Ray(Subscription());
  if (!records.ok()) {
    state.SkipWithError("conversion failed");
    return;
  }
  yaml::Mapping doc;
  doc.Set("proxies", yaml::Sequence(records->begin(), records->end()));
  std::string text = yaml::Write(yaml::Value(std::move(doc)));
  for (auto _ : state) {
    auto v = yaml::Parse(text);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ParseSameRecordsAsYAML)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
