// What the handshake fuzz targets share: the input cut into records by
// their own headers, fed to a handshake machine until one fails.
#pragma once

#include "core/component/tls/tls13.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veltrane::tls::own {

// With write_alert, the alert of the failure is written too.
template <typename H>
void FeedRecords(H& hs, const uint8_t* data, size_t size, bool write_alert) {
  std::vector<uint8_t> in(data, data + size);
  size_t at = 0;
  while (in.size() - at >= kRecordHeader) {
    size_t len = size_t(in[at + 3]) << 8 | in[at + 4];
    if (in.size() - at < kRecordHeader + len) break;
    std::vector<uint8_t> out;
    auto err = hs.OnRecord(std::span<uint8_t>(in.data() + at, kRecordHeader + len), out);
    at += kRecordHeader + len;
    if (err) {
      if (write_alert) {
        // The alert for the failure is always one record.
        std::vector<uint8_t> alert;
        if (auto a = hs.AlertFor(err)) hs.WriteAlert(*a, alert);
      }
      break;
    }
  }
}

}  // namespace veltrane::tls::own
