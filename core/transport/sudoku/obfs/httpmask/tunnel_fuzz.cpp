// The WebSocket token check over arbitrary presented values.
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

using namespace veltrane;
namespace hm = veltrane::sudoku::httpmask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto auth = hm::TunnelAuth::New("fuzz key", std::chrono::seconds(0));
  std::string_view v(reinterpret_cast<const char*>(data), size);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  (void)auth->VerifyValue(v, "ws", "GET", "/ws", now);
  (void)hm::NormalizeTunnelMode(v);
  return 0;
}
