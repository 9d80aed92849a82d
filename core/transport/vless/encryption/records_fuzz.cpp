// The record reader on arbitrary bytes (DecodeHeader, the header mask of
// mode "random", records split anywhere), and on the records our writer made
// of the input, which must read back whole, across the rekey at the wrapped
// nonce. The first byte picks the cipher, the mask and the path.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/encryption/common.h"

#include <cstdlib>
#include <algorithm>
#include <array>
#include <cstring>

namespace enc = veltrane::vless::encryption;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool aes = sel & 1, xorRandom = sel & 2, valid = sel & 4, wrap = sel & 8;
  std::array<uint8_t, 96> united{};
  united.fill(0x5a);
  std::array<uint8_t, 16> a{}, b{};
  a.fill(1);
  b.fill(2);

  for (size_t i = 0; i + enc::kHeaderSize <= in.size() && i < 64; i++) {
    auto [len, err] = enc::DecodeHeader(std::span<const uint8_t, 5>(reinterpret_cast<const uint8_t*>(in.data()) + i, 5));
    if (!err && (len < enc::kMinRecord || len > enc::kMaxRecord)) std::abort();
  }

  asio::io_context io;
  std::string wire = in;
  if (valid) {
    auto sink = ScriptedConn::Make(io.get_executor(), "");
    auto w = enc::CommonConn::NewForTest(sink, aes, united, a, b, xorRandom);
    if (wrap) {
      enc::Nonce n;
      n.fill(0xff);
      n[11] = 0xfe;
      w->SendCipherForTest()->SetCounterForTest(n);
    }
    // Writes of the input in pieces chosen by its own bytes.
    size_t at = 0;
    while (at < in.size()) {
      size_t n = 1 + (uint8_t(in[at]) * 97) % 20000;
      n = std::min(n, in.size() - at);
      auto r = RunCo(io, w->Write({reinterpret_cast<const uint8_t*>(in.data()) + at, n}));
      if (r.ec || r.n != n) std::abort();
      at += n;
    }
    wire = sink->Written();
  }

  ScriptedConn::Options opt;
  opt.chunks = {1, 4, 5, 17, 300, 8213};
  auto src = ScriptedConn::Make(io.get_executor(), wire, opt);
  auto r = enc::CommonConn::NewForTest(src, aes, united, valid ? a : b, a, xorRandom);
  if (valid && wrap) {
    enc::Nonce n;
    n.fill(0xff);
    n[11] = 0xfe;
    r->RecvCipherForTest()->SetCounterForTest(n);
  }
  std::string got;
  std::vector<uint8_t> buf(1 + sel % 9000);
  for (int i = 0; i < 4096; i++) {
    auto rr = RunCo(io, r->Read(buf));
    if (rr.n > buf.size()) std::abort();
    got.append(reinterpret_cast<const char*>(buf.data()), rr.n);
    if (rr.ec) break;
  }
  if (valid && got != in) std::abort();
  if (got.size() > wire.size()) std::abort();
  return 0;
}
