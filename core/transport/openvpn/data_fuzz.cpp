// The data channel's opening of arbitrary packets (AEAD and CBC) and the
// compression framing: an opened payload lies within the packet, a replayed
// id never opens twice, and decompression stays within its bound.
#include "core/transport/openvpn/data_channel.h"

#include <cstdlib>
#include <set>
#include <vector>

using namespace veltrane::transport::openvpn;

namespace {

KeyMaterial Keys() {
  KeyMaterial km;
  km.sendCipherKey.assign(32, 1);
  km.recvCipherKey.assign(32, 1);
  km.sendHMACKey.assign(64, 2);
  km.recvHMACKey.assign(64, 2);
  return km;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeyMaterial km = Keys();
  if (size == 0) return 0;
  // Sender and receiver share keys, so the fuzzer can reach the checks
  // behind authentication by asking for a sealed packet of its bytes.
  bool cbc = data[0] & 1;
  auto tx = DataChannel::New(&km, cbc ? "AES-256-CBC" : "AES-256-GCM", "SHA256", data[0] & 2 ? 5 : kNoPeerID, 1);
  auto rx = DataChannel::New(&km, cbc ? "AES-256-CBC" : "AES-256-GCM", "SHA256", 5, 1);
  if (!tx || !rx) abort();
  std::vector<uint8_t> pkt(data + 1, data + size);
  // An AEAD packet needs one byte of ciphertext at least.
  if ((data[0] & 4) && (cbc || !pkt.empty())) {
    auto w = (*tx)->Encrypt(pkt);
    if (!w) abort();
    auto copy = *w;
    auto p = (*rx)->Decrypt(copy);
    if (!p || p->size() != pkt.size()) abort();
    if ((*rx)->Decrypt(*w)) abort();  // the same id again
  } else {
    auto p = (*rx)->Decrypt(pkt);
    if (p && (p->data() < pkt.data() || p->data() + p->size() > pkt.data() + pkt.size())) abort();
  }
  std::vector<uint8_t> scratch;
  auto z = lzo1xDecompressSafe(std::span(data + 1, size - 1), scratch);
  if (z && z->size() > kLZOMaxOutput) abort();
  return 0;
}
