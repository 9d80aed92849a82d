// Session-layer readers of both sides on arbitrary bytes: preface, padding
// records, stream request, status and datagrams. What is read writes back
// to the same bytes; an incomplete input stays incomplete, never an error,
// when more bytes could still make it whole.
#include "core/transport/mux/wire.h"

#include <cstdlib>
#include <cstring>

using namespace veltrane::transport::mux;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Same(const std::vector<uint8_t>& out, std::span<const uint8_t> in, size_t n) {
  Check(out.size() == n && n <= in.size() && std::memcmp(out.data(), in.data(), n) == 0);
}

// Reading a prefix of what was read whole must say "need more".
template <typename F>
void PrefixesIncomplete(std::span<const uint8_t> in, size_t n, F parse) {
  for (size_t i = 0; i < n; i += 1 + n / 16) {
    auto r = parse(in.first(i));
    Check(r.ok() && *r == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  Preface p;
  auto n = ParsePreface(in, p);
  if (n.ok() && *n > 0) {
    Check(*n <= size);
    if (p.version == 0) Check(*n == 2 && !p.padding);
    PrefixesIncomplete(in, *n, [](std::span<const uint8_t> b) {
      Preface q;
      return ParsePreface(b, q);
    });
  }

  // Records until the reader goes plain; the data handed on lies inside
  // the record just taken.
  PaddingReader pr;
  std::span<const uint8_t> rest = in;
  while (!rest.empty()) {
    std::span<const uint8_t> d;
    bool active = pr.Active();
    auto r = pr.Take(rest, d);
    Check(r.ok());
    if (*r == 0) {
      Check(active && pr.Wanted(rest) > rest.size());
      break;
    }
    Check(*r <= rest.size() && d.data() >= rest.data() && d.data() + d.size() <= rest.data() + *r);
    rest = rest.subspan(*r);
  }

  StreamRequest req;
  n = ParseStreamRequest(in, req);
  if (n.ok() && *n > 0) {
    std::vector<uint8_t> out;
    AppendStreamRequest(out, req.flags, req.destination);
    Same(out, in, *n);
    PrefixesIncomplete(in, *n, [](std::span<const uint8_t> b) {
      StreamRequest q;
      return ParseStreamRequest(b, q);
    });
  }

  StreamStatus st;
  n = ParseStatus(in, st);
  if (n.ok() && *n > 0) {
    Check(st.error.size() <= MaxStatusText);
    std::vector<uint8_t> out;
    if (st.ok) {
      AppendStatusOK(out);
    } else {
      AppendStatusError(out, st.error);
    }
    // A varint with a redundant byte reads the same length in more bytes.
    if (out.size() == *n) Same(out, in, *n);
  }

  for (bool addressed : {false, true}) {
    std::span<const uint8_t> b = in;
    while (!b.empty()) {
      Datagram d;
      auto r = ParseDatagram(b, addressed, d);
      if (!r.ok() || *r == 0) break;
      std::vector<uint8_t> out;
      Check(!AppendDatagram(out, d.address, d.payload));
      Same(out, b, *r);
      b = b.subspan(*r);
    }
  }
  return 0;
}
