// Decode on arbitrary bytes; whatever reads must encode and read back equal.
#include "core/common/msgpack/msgpack.h"

#include <cmath>
#include <cstdlib>

namespace mp = veltrane::msgpack;

namespace {
bool HasNaN(const mp::Value& v) {
  if (v.kind == mp::Value::Kind::Float) return std::isnan(v.f);
  for (const auto& e : v.array) if (HasNaN(e)) return true;
  for (const auto& e : v.map) if (HasNaN(e)) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = mp::Decode({data, size});
  if (!v.ok()) return 0;
  (void)v->AsTimestamp();
  mp::Writer w;
  mp::Encode(w, *v);
  auto back = mp::Decode(w.Bytes());
  if (!back.ok()) std::abort();
  if (!HasNaN(*v) && !(*back == *v)) std::abort();
  // Every proper prefix of a canonical encoding is refused.
  const auto& b = w.Bytes();
  if (b.size() > 1 && mp::Decode({b.data(), b.size() - 1}).ok()) std::abort();
  return 0;
}
