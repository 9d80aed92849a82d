// The record layer: opening any bytes under fixed keys fails cleanly, and
// what one side seals the other opens to the same type and bytes.
#include "core/component/tls/tls13.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrane::tls::own;
  if (size < 2) return 0;
  const Suite* suite = FindSuite(uint16_t(0x1301 + data[0] % 3));
  const std::vector<uint8_t> secret(48, 0x42);
  std::span<const uint8_t> rest(data + 1, size - 1);

  RecordProtection reader(*suite, std::span<const uint8_t>(secret.data(), 32));
  std::vector<uint8_t> rec(rest.begin(), rest.end());
  if (rec.size() >= kRecordHeader) {
    uint8_t type = 0;
    size_t len = 0;
    std::span<uint8_t> body(rec.data() + kRecordHeader, rec.size() - kRecordHeader);
    (void)reader.Open(std::span<const uint8_t, kRecordHeader>(rec.data(), kRecordHeader), body, type, len);
  }

  RecordProtection a(*suite, std::span<const uint8_t>(secret.data(), 32));
  RecordProtection b(*suite, std::span<const uint8_t>(secret.data(), 32));
  std::span<const uint8_t> pt = rest.first(std::min(rest.size(), kMaxPlaintext));
  const uint8_t type = uint8_t(kRecordApplicationData - data[0] % 2);
  std::vector<uint8_t> sealed;
  a.Seal(type, pt, sealed);
  uint8_t got_type = 0;
  size_t got_len = 0;
  std::span<uint8_t> body(sealed.data() + kRecordHeader, sealed.size() - kRecordHeader);
  if (!b.Open(std::span<const uint8_t, kRecordHeader>(sealed.data(), kRecordHeader), body, got_type, got_len)) std::abort();
  // Trailing zeros of the plaintext read as padding, by the record format.
  size_t want = pt.size();
  if (got_type != type || got_len > want || std::memcmp(body.data(), pt.data(), got_len) != 0) std::abort();
  for (size_t i = got_len; i < want; i++)
    if (pt[i] != 0) std::abort();
  return 0;
}
