// Override expressions from arbitrary bytes: lexing and parsing must fail
// cleanly or give an expression whose text is the input; short ones are
// then applied to a typical proxy record, where errors are fine and
// crashes are not.
#include "core/adapter/provider/override/expr.h"
#include "core/common/yaml/value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace ovr = veltrane::adapter::provider::override;
using veltrane::yaml::Mapping;
using veltrane::yaml::Sequence;
using veltrane::yaml::Value;

// The parser recurses once per nesting level, and the language has no
// evaluation budget: expressions come from the local configuration, and
// the results of streams multiply (".[] * .[] * .[]" on a record of n
// keys gives n^3). Long inputs are therefore only parsed, short ones
// evaluated, on a record whose every level has at most three entries.
constexpr size_t kMaxParsed = 512;
constexpr size_t kMaxEvaluated = 40;

const Value& Record() {
  static const Value r = Mapping{
      {"name", Value("HK-01 | relay")},
      {"port", Value(443)},
      {"ws-opts",
       Value(Mapping{{"path", Value("/ws")},
                     {"alpn", Value(Sequence{Value(1.5), Value(), Value(uint64_t{18446744073709551615ull})})},
                     {"tls", Value(true)}})},
  };
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxParsed) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = ovr::NewOverrideExpr(text);
  if (!e.ok()) {
    if (e.error().Message().empty()) std::abort();
    return 0;
  }
  if (e->source() != text || e->statements().empty()) std::abort();
  if (size > kMaxEvaluated) return 0;
  Value work = Record();
  for (const auto& st : e->statements()) {
    if (st->apply(work)) break;
    if (!work.IsMapping()) std::abort();  // statements always leave a mapping
  }
  return 0;
}
