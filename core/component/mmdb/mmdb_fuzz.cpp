// MaxMind databases are downloaded: opening one and looking addresses up
// in it, as each database kind is read, must hold on any file.
#include "core/component/mmdb/mmdb.h"
#include "core/log/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace veltrane;

// libmaxminddb 1.7 keeps two blocks it allocated while reading metadata
// that turns out invalid; that is the library's, not a fault of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::LogLevel::kSilent), true);
  (void)quiet;
  static int fd = memfd_create("mmdb", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto r = mmdb::Reader::Open("/proc/self/fd/" + std::to_string(fd));
  if (!r) return 0;
  const std::vector<std::vector<uint8_t>> addrs = {
      {192, 0, 2, 1}, {10, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 255},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}};
  mmdb::IPReader ip(*r);
  mmdb::ASNReader asn(*r);
  for (const auto& a : addrs) {
    // Whatever a record declares, reading it costs no more than the file holds.
    uint64_t visited = 0;
    (void)ip.LookupCode(a, &visited);
    if (visited > size) __builtin_trap();
    (void)asn.LookupASN(a);
  }
  return 0;
}
