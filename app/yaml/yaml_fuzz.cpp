// Any text the reader accepts is written out and read again: the second
// tree must equal the first, and writing it must not fail.
#include "app/yaml/value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamrix::yaml::ParseOptions opts;
  opts.max_alias_nodes = 10'000;
  opts.max_alias_bytes = 1u << 20;
  auto first = tamrix::yaml::ParseYamlValue(std::string_view(reinterpret_cast<const char*>(data), size), opts);
  if (!first.ok()) return 0;
  auto text = tamrix::yaml::EmitYamlText(*first);
  if (!text.ok()) std::abort();
  auto second = tamrix::yaml::ParseYamlValue(*text);
  if (!second.ok() || !(*second == *first)) std::abort();
  return 0;
}
