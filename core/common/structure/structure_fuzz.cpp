// A parsed document decoded into a record with fields of every kind, by a
// strict and a weak decoder; errors are fine, crashes are not.
#include "core/common/structure/structure.h"

#include <cstddef>
#include <cstdint>

namespace {

using veltrane::structure::Record;

struct Leaf {
  std::string name;
  uint16_t port = 0;
  static void Describe(Record<Leaf>& r) {
    r.Field("Name", &Leaf::name, R"(f:"name")");
    r.Field("Port", &Leaf::port, R"(f:"port,omitempty")");
  }
};

struct Embedded {
  int8_t small = 0;
  float ratio = 0;
  static void Describe(Record<Embedded>& r) {
    r.Field("Small", &Embedded::small, R"(f:"small,omitempty")");
    r.Field("Ratio", &Embedded::ratio, R"(f:"ratio,omitempty")");
  }
};

struct Target {
  Embedded embedded;
  bool flag = false;
  int number = 0;
  int64_t wide = 0;
  uint32_t unsigned_number = 0;
  uint64_t big = 0;
  double real = 0;
  std::string text;
  std::vector<std::string> texts;
  std::vector<uint8_t> bytes;
  std::vector<std::optional<int>> maybe_ints;
  std::map<std::string, int> counts;
  std::unordered_map<int, std::vector<Leaf>> by_number;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  veltrane::yaml::Value any;
  std::map<std::string, veltrane::yaml::Value> rest;
  static void Describe(Record<Target>& r) {
    r.Embed("Embedded", &Target::embedded);
    r.Field("Flag", &Target::flag, R"(f:"flag,omitempty")");
    r.Field("Number", &Target::number, R"(f:"number,omitempty")");
    r.Field("Wide", &Target::wide, R"(f:"wide,omitempty")");
    r.Field("UnsignedNumber", &Target::unsigned_number, R"(f:"unsigned,omitempty")");
    r.Field("Big", &Target::big, R"(f:"big,omitempty")");
    r.Field("Real", &Target::real, R"(f:"real,omitempty")");
    r.Field("Text", &Target::text, R"(f:"text")");
    r.Field("Texts", &Target::texts, R"(f:"texts,omitempty")");
    r.Field("Bytes", &Target::bytes, R"(f:"bytes,omitempty")");
    r.Field("MaybeInts", &Target::maybe_ints, R"(f:"maybe-ints,omitempty")");
    r.Field("Counts", &Target::counts, R"(f:"counts,omitempty")");
    r.Field("ByNumber", &Target::by_number, R"(f:"by-number,omitempty")");
    r.Field("Leaf", &Target::leaf, R"(f:"leaf,omitempty")");
    r.Field("Leaves", &Target::leaves, R"(f:"leaves,omitempty")");
    r.Field("Any", &Target::any, R"(f:"any,omitempty")");
    r.Field("Rest", &Target::rest, R"(f:",remain")");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veltrane::yaml::ParseOptions opts;
  opts.max_alias_nodes = 100000;
  opts.max_alias_bytes = 1 << 20;
  auto doc = veltrane::yaml::Parse(std::string_view(reinterpret_cast<const char*>(data), size), opts);
  if (!doc.ok()) return 0;
  using veltrane::structure::Decoder;
  using veltrane::structure::DefaultKeyRewriter;
  for (bool weak : {false, true}) {
    Decoder d({.TagKey = "f", .WeakTyping = weak, .KeyRewriter = weak ? &DefaultKeyRewriter : nullptr});
    Target t;
    (void)d.Decode(*doc, &t);
  }
  return 0;
}
