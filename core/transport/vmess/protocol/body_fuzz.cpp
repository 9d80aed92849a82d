// The response and chunk readers on arbitrary bytes, for every security and
// option set (chosen by the first byte): payloads lie within the input, and
// the server stream's reads never return more than arrived.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstdlib>

namespace vp = veltrane::transport::vmess::protocol;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  static const vp::Security secs[] = {vp::Security::kAES128GCM, vp::Security::kChaCha20Poly1305,
                                      vp::Security::kLegacy, vp::Security::kNone};
  vp::BodyParams p;
  p.security = secs[sel & 3];
  p.option = uint8_t(vp::kOptionChunkStream | ((sel & 4) ? vp::kOptionChunkMasking : 0) |
                     ((sel & 8) ? vp::kOptionGlobalPadding : 0) | ((sel & 16) ? vp::kOptionAuthenticatedLength : 0));
  p.packet = sel & 32;
  p.keys.key.fill(0x11);
  p.keys.iv.fill(0x22);

  auto r = vp::OpenResponse(in, p.keys, 0x40, (sel & 64) != 0);
  if (r && *r > in.size()) std::abort();

  std::vector<uint8_t> buf(in.begin(), in.end());
  vp::ChunkOpener o(p);
  size_t at = 0;
  while (at < buf.size()) {
    auto c = o.Open(std::span<uint8_t>(buf).subspan(at));
    if (!c || c->size == 0 || c->eof) break;
    if (c->offset + c->length > c->size || at + c->size > buf.size()) std::abort();
    at += c->size;
  }

  // The server stream over the same bytes.
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {1, 5, 17, 300};
  vp::ParsedRequest req;
  req.aead = (sel & 64) != 0;
  req.header.security = p.security;
  req.header.option = p.option;
  req.header.command = p.packet ? vp::kCommandUDP : vp::kCommandTCP;
  req.header.bodyKey = p.keys.key;
  req.header.bodyIV = p.keys.iv;
  auto s = vp::NewServerConn(ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt), req, {});
  std::vector<uint8_t> b(512);
  size_t total = 0;
  for (int i = 0; i < 64; i++) {
    auto rr = RunCo(io, s->Read(b));
    total += rr.n;
    if (rr.ec) break;
    if (total > in.size()) std::abort();
  }
  return 0;
}
