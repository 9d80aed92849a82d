// The control packet decoder on arbitrary bytes, without protection and
// under each of the three protections: a packet that decodes re-encodes to
// the bytes it came from (unprotected), and nothing reads past its input.
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/control_crypt.h"

#include <cstdlib>
#include <vector>

using namespace veltrane::transport::openvpn;

namespace {

std::vector<uint8_t> Key() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 5 + 1);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = Key();
  static const std::vector<uint8_t> wkc(40, 7);
  static const auto tlsAuth = *TLSAuth::New(key, "1", "SHA256");
  static const auto tlsCrypt = *TLSCrypt::New(key, true);
  static const auto v2 = *TLSCryptV2::New(key, wkc);
  // The server's side of the same keys, to wrap what the client unwraps.
  static const auto tlsAuthPeer = *TLSAuth::New(key, "0", "SHA256");
  static const auto tlsCryptPeer = *TLSCrypt::New(key, false);
  if (size == 0) return 0;
  // The first byte picks the protection; with a cryptor the rest is wrapped
  // first half of the time, so decoding reaches past authentication.
  const ControlCryptor* cryptors[] = {nullptr, tlsAuth.get(), tlsCrypt.get(), v2.get()};
  const ControlCryptor* peers[] = {nullptr, tlsAuthPeer.get(), tlsCryptPeer.get(), tlsCryptPeer.get()};
  const ControlCryptor* c = cryptors[data[0] & 3];
  const ControlCryptor* peer = peers[data[0] & 3];
  std::vector<uint8_t> in(data + 1, data + size);
  if (c && (data[0] & 4) && in.size() > 9) {
    auto w = peer->Wrap(std::span(in).first(9), 1, 2, std::span(in).subspan(9));
    if (!w) abort();
    auto back = c->Unwrap(*w);
    if (!back || back->body.size() != in.size() - 9) abort();
    in = std::move(*w);
  }
  auto d = DecodeControlPacket(c, in);
  if (d && !c) {
    auto again = Encode(d->packet, nullptr, 0, 0);
    if (!again || *again != in) abort();
  }
  return 0;
}
