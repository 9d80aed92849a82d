// smux and yamux frame readers on arbitrary bytes: a frame read is one that
// writes back to the same bytes, and nothing is read past the input.
#include "core/transport/mux/frame.h"

#include <cstdlib>
#include <cstring>

using namespace veltrane::transport::mux;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
void Walk(std::span<const uint8_t> in, F parse) {
  while (!in.empty()) {
    auto n = parse(in);
    if (!n.ok() || *n == 0) return;
    Check(*n <= in.size());
    in = in.subspan(*n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Walk(in, [](std::span<const uint8_t> b) {
    smux::Frame f;
    auto n = smux::ParseFrame(b, f);
    if (n.ok() && *n > 0) {
      std::vector<uint8_t> out;
      if (f.header.cmd == smux::CmdUPD) {
        auto u = smux::ParseUpdate(f.payload);
        Check(u.ok());
        smux::AppendUpdate(out, f.header.sid, *u);
      } else {
        smux::AppendFrame(out, f.header.version, f.header.cmd, f.header.sid, f.payload);
      }
      Check(out.size() == *n && std::memcmp(out.data(), b.data(), *n) == 0);
    }
    return n;
  });
  Walk(in, [](std::span<const uint8_t> b) {
    yamux::Frame f;
    auto n = yamux::ParseFrame(b, f);
    if (n.ok() && *n > 0) {
      std::vector<uint8_t> out;
      if (f.header.type == yamux::TypeData) {
        yamux::AppendData(out, f.header.flags, f.header.sid, f.payload);
      } else {
        yamux::AppendControl(out, f.header.type, f.header.flags, f.header.sid, f.header.length);
      }
      Check(out.size() == *n && std::memcmp(out.data(), b.data(), *n) == 0);
    }
    return n;
  });
  return 0;
}
