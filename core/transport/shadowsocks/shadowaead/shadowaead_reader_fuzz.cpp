// The chunk reader, Unpack and UnpackInplace on arbitrary bytes: each ends
// with an error or with plaintext inside its bounds, never past the input.
#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace ss = veltrane::transport::shadowsocks;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const ss::shadowaead::CipherPtr& Aead() {
  static auto c = *ss::shadowaead::AESGCM(std::vector<uint8_t>(16, 3));
  return c;
}

asio::awaitable<void> Drain(veltrane::net::ConnPtr c, size_t bufSize) {
  std::vector<uint8_t> b(bufSize);
  for (int i = 0; i < 10000; i++) {
    auto r = co_await c->Read(b);
    Check(r.n <= b.size());
    if (r.ec && r.ec != ss::shadowaead::ErrChunkLengthZero) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  std::string in(reinterpret_cast<const char*>(data), size);

  // A stream that starts with a valid salt and a valid zero chunk, so the
  // fuzzer gets past the first open; the rest is the input.
  std::string wire(16, 'S');
  {
    auto aead = Aead()->Encrypter(std::vector<uint8_t>(16, 'S')).value();
    uint8_t nonce[12] = {}, l[18] = {};
    aead->Seal(nonce, {l, 2}, l);
    wire.append(reinterpret_cast<char*>(l), sizeof l);
  }
  ScriptedConn::Options opt;
  for (size_t i = 0; i < size && i < 6; ++i) opt.chunks.push_back(data[i] % 40);
  auto raw = ScriptedConn::Make(io.get_executor(), wire + in, opt);
  auto c = ss::shadowaead::NewConn(raw, Aead());
  asio::co_spawn(io, Drain(c, size % 2 ? 100 : 20000), asio::detached);
  // And the input as the whole stream.
  asio::co_spawn(io, Drain(ss::shadowaead::NewConn(ScriptedConn::Make(io.get_executor(), in), Aead()), 4096),
                 asio::detached);
  io.restart();
  io.run();

  std::vector<uint8_t> pkt(data, data + size);
  std::vector<uint8_t> dst(size % 3 == 0 ? 65536 : size / 2);
  auto pt = ss::shadowaead::Unpack(dst, pkt, *Aead());
  if (pt) Check(pt->data() == dst.data() && pt->size() + 32 == size);
  static auto stream = *ss::shadowstream::Chacha20IETF(std::vector<uint8_t>(32, 4));
  auto sp = ss::shadowstream::UnpackInplace(pkt, *stream);
  Check(sp.ok() == (size >= 12));
  if (sp) Check(sp->data() == pkt.data() + 12 && sp->size() == size - 12);
  return 0;
}
