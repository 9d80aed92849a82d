// Request paths from the web view and the test bridge: decoded and served
// against a small table; any input must give an answer or an error.
#include "app/assets/assets.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

const unsigned char kPack[] = {0x0b, 0x00, 0x80, 0x78, 0x03};  // brotli("x")
const tamrix::assets::PackedEntry kEntries[] = {{"/index.html", 0, sizeof kPack, 1}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tamrix::assets::AssetTable table(kEntries, kPack, "");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto path = tamrix::assets::DecodeRequestPath(in);
  if (path) (void)tamrix::assets::Serve(table, *path);
  (void)tamrix::assets::MimeType(in);
  return 0;
}
