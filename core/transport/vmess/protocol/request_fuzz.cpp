// The server's request parser on arbitrary bytes: the plain decoder and the
// sealed parser (AEAD and legacy users) stay within the input and agree
// with themselves on every prefix.
#include "core/transport/vmess/protocol/protocol.h"

#include <cstdlib>

namespace vp = veltrane::transport::vmess::protocol;

namespace {

// The fixture's user and time, so its sealed requests open.
constexpr int64_t kTime = 1700000000;

const vp::UserTable& Users() {
  static const vp::UserTable* t = [] {
    auto* u = new vp::UserTable;
    u->Add(*veltrane::utils::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811"), 0);
    u->Add(veltrane::utils::UUIDMap("legacy"), 1);
    return u;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto d = vp::DecodeRequest(in); d && d->size) {
    if (d->size > in.size()) std::abort();
    // What decodes encodes back to as many bytes.
    auto again = vp::EncodeRequest(d->header);
    if (!again || again->size() != d->size) std::abort();
  }
  auto p = vp::ParseSealedRequest(in, Users(), kTime + 60);
  if (p && p->size > in.size()) std::abort();
  if (p && p->size) {
    // Every shorter prefix waits for more.
    auto q = vp::ParseSealedRequest(in.first(p->size - 1), Users(), kTime + 60);
    if (q && q->size) std::abort();
  }
  return 0;
}
