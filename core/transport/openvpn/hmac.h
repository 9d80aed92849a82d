// HMAC over the OpenVPN digests with keyed instances kept for reuse, so a
// packet costs no key set-up. A pool may be used by several tasks at once.
#pragma once

#include "core/transport/openvpn/names.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct evp_mac_ctx_st;

namespace veltrane::transport::openvpn {

class HmacPool {
 public:
  HmacPool(Digest d, std::span<const uint8_t> key);
  ~HmacPool();
  HmacPool(const HmacPool&) = delete;
  HmacPool& operator=(const HmacPool&) = delete;

  size_t Size() const { return size_; }
  // The HMAC of the parts joined, into out (at least Size() bytes).
  void Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out);

 private:
  evp_mac_ctx_st* Take();
  void Give(evp_mac_ctx_st* c);

  size_t size_;
  evp_mac_ctx_st* proto_;  // keyed once; instances are copies of it
  std::mutex mu_;
  std::vector<evp_mac_ctx_st*> free_;
};

// One HMAC, keyed for this call only.
void HmacOnce(Digest d, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t* out);

// Equal contents, looking at every byte whatever the differences.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace veltrane::transport::openvpn
