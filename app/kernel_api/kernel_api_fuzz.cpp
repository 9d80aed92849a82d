// Fuzzes what the engine's control API sends back: streamed bodies cut into
// lines in arbitrary chunks, each line read as a traffic frame and as a log
// record, and whole bodies read as the settings and version records.
#include "app/kernel_api/configs.h"
#include "app/kernel_api/lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace tamrix::kernel_api;
  if (auto c = DecodeConfigs(in); c.ok()) {
    // What is written back reads back the same.
    auto again = DecodeConfigs(ConfigsJson(*c));
    if (!again.ok() || ConfigsJson(*again) != ConfigsJson(*c)) std::abort();
  }
  (void)DecodeVersion(in);
  // The first byte picks the chunk size, so lines straddle chunks.
  size_t step = size == 0 ? 1 : 1 + static_cast<uint8_t>(in[0]) % 64;
  LineBuffer buf;
  size_t total = 0;
  for (size_t i = 0; i < in.size(); i += step) {
    for (const auto& line : FrameStreamLines(buf, in.substr(i, step))) {
      if (line.empty() || line.find('\n') != std::string::npos) std::abort();
      total += line.size();
      if (auto f = DecodeTrafficFrame(line)) {
        if (DecodeTrafficFrame(TrafficPayloadJson(*f))->up != f->up) std::abort();
      }
      (void)DecodeWire(line);
    }
  }
  (void)total;
  return 0;
}
