// Every protocol's stream Decode (before and after raw mode) and
// DecodePacket on any bytes. The first byte picks the protocol and how the
// input is cut.
#include "core/transport/ssr/protocol/protocol.h"

using namespace veltrane::transport::ssr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
  const char* name = kNames[data[0] % 5];
  size_t cut = data[0] / 5;
  protocol::Base base;
  base.Key.assign(16, 7);
  auto p = protocol::PickProtocol(name, base);
  if (!p) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto codec = (*p)->NewStreamCodec(std::vector<uint8_t>(16, 1));
  protocol::Bytes first;
  codec->Encode(first, std::vector<uint8_t>{1, 127, 0, 0, 1, 0, 80});
  protocol::Buffer dst, src;
  for (size_t at = 0; at < in.size();) {
    size_t n = std::min(in.size() - at, cut + 1);
    src.Append(in.subspan(at, n));
    (void)codec->Decode(dst, src);
    at += n;
  }
  if (auto pc = (*p)->NewPacketCodec()) {
    std::vector<uint8_t> dgram(in.begin(), in.end());
    (void)pc->DecodePacket(dgram);
  }
  return 0;
}
