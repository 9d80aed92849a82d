// The codec readers on arbitrary raw bytes, split at a fuzzed point: the
// hint-group decoder (with each layout, both padding drops) and the packed
// decoder.
#include "core/transport/sudoku/obfs/sudoku/codec.h"

#include <string>

using namespace veltrane::sudoku::obfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const TablePtr tables[] = {*NewTableWithCustom("fuzz", "prefer_entropy", ""),
                                    *NewTableWithCustom("fuzz", "prefer_ascii", ""),
                                    *NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv")};
  const TablePtr& t = tables[data[0] % 3];
  size_t cut = data[1] % (size - 1);
  std::span<const uint8_t> in(data + 2, size - 2);
  std::vector<uint8_t> out(in.size() / 2 + 1);
  // The portable padding drop and the SIMD one (where the CPU has it)
  // read the same bytes, errors included.
  std::string got[2];
  for (int portable = 0; portable < 2; ++portable) {
    SetSudokuDecodePortable(portable != 0);
    PendingBuffer pending;
    SudokuDecoder d(t);
    auto a = d.Decode(in.subspan(0, std::min(cut, in.size())), out, pending);
    std::string& g = got[portable];
    if (a) {
      g.append(out.begin(), out.begin() + static_cast<ptrdiff_t>(*a));
      a = d.Decode(in.subspan(std::min(cut, in.size())), out, pending);
    }
    if (a) g.append(out.begin(), out.begin() + static_cast<ptrdiff_t>(*a));
    g += a ? "|ok" : "|miss";
    while (!pending.empty()) {
      size_t n = pending.Take(out);
      g.append(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
    }
  }
  SetSudokuDecodePortable(false);
  if (got[0] != got[1]) __builtin_trap();
  PackedDecoder p(t);
  PendingBuffer pending2;
  p.Decode(in, out, pending2);
  while (!pending2.empty()) pending2.Take(out);
  return 0;
}
