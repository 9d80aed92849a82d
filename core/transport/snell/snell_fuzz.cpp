// The readers of what a Snell peer sends, after decryption: the reply, the
// UDP request and response packets, and the v4 frame reader with frames
// sealed around fuzzed headers and bodies.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/snell/v4.h"

#include <cstring>

using namespace veltrane;
using namespace veltrane::transport::snell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> in(data + 1, size - 1);
  asio::io_context io;
  std::string text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (mode) {
    case 0: {
      auto s = std::make_shared<Snell>(testing::ScriptedConn::Make(io.get_executor(), text), false);
      (void)testing::RunCo(io, s->ReadReply());
      break;
    }
    case 1: {
      auto r = ParseUDPRequest(in);
      if (r && !r->payload.empty()) (void)r->payload.back();
      break;
    }
    case 2: {
      auto s = std::make_shared<Snell>(testing::ScriptedConn::Make(io.get_executor(), text), true);
      std::vector<uint8_t> b(64);
      (void)testing::RunCo(io, ReadPacket(*s, b));
      break;
    }
    default: {
      // Frames of [P(2) N(2) body]: the header sealed as given, the body
      // sealed and interleaved with what precedes it, then read back.
      std::array<uint8_t, kSaltSize> salt{};
      static const uint8_t psk[] = {'f'};
      auto seal = V4AEAD(psk, salt);
      if (!seal) return 0;
      uint8_t nonce[12] = {};
      std::string wire(salt.begin(), salt.end());
      size_t off = 0;
      while (off + 4 <= in.size()) {
        const uint8_t hdr[7] = {4, 0, 0, in[off], in[off + 1], in[off + 2], in[off + 3]};
        off += 4;
        std::string h(23, '\0');
        (*seal)->Seal(nonce, hdr, reinterpret_cast<uint8_t*>(h.data()));
        veltrane::transport::shadowsocks::shadowaead::Increment(nonce, 12);
        wire += h;
        const size_t n = std::min<size_t>(in.size() - off, size_t(in[off - 2]) << 8 | in[off - 1]);
        if (n) {
          std::string body(n + 16, '\0');
          (*seal)->Seal(nonce, in.subspan(off, n), reinterpret_cast<uint8_t*>(body.data()));
          veltrane::transport::shadowsocks::shadowaead::Increment(nonce, 12);
          wire += body;
          off += n;
        }
      }
      auto c = std::make_shared<V4Conn>(testing::ScriptedConn::Make(io.get_executor(), wire), psk, StreamOptions{});
      testing::RunCo(io, [](std::shared_ptr<V4Conn> c) -> asio::awaitable<void> {
        std::vector<uint8_t> b(1000);
        for (int i = 0; i < 64; i++) {
          auto r = co_await c->Read(b);
          if (r.ec && r.ec != ErrChunkLengthZero) break;
        }
      }(c));
      break;
    }
  }
  return 0;
}
