// The gun message reader on arbitrary bytes: it yields no more payload than
// the input holds and always ends, and small reads (header by header),
// large reads taken apart in place in small chunks, large reads of the
// whole input, and lent payload (from pieces lent in small chunks, mixed
// with small reads) give the same payload and the same end.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/gun/gun.h"
#include "core/transport/gun/lending_conn.h"

#include <cstdlib>
#include <string>

namespace gun = veltrane::transport::gun;

namespace {

struct Outcome {
  std::string payload;
  std::error_code end;
};

Outcome ReadAll(std::span<const uint8_t> in, size_t buffer, std::vector<size_t> chunks) {
  asio::io_context io;
  veltrane::testing::ScriptedConn::Options opt;
  opt.chunks = std::move(chunks);
  auto raw = veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(in.begin(), in.end()), opt);
  gun::MessageReader r;
  std::vector<uint8_t> b(buffer);
  Outcome o;
  for (size_t i = 0; i <= in.size() + 1; i++) {
    auto got = veltrane::testing::RunCo(io, r.Read(*raw, b));
    o.payload.append(b.begin(), b.begin() + static_cast<long>(got.n));
    if (o.payload.size() > in.size()) std::abort();
    if (got.ec) {
      o.end = got.ec;
      return o;
    }
    if (got.n == 0) std::abort();
  }
  std::abort();  // more reads than bytes without an end
}

// Lent payload from pieces of the given sizes, every third read a plain
// one of 5 bytes; lent buffers are kept to the end and read then.
Outcome LendAll(std::span<const uint8_t> in, std::vector<size_t> pieces) {
  asio::io_context io;
  veltrane::transport::gun::testing::LendingConn c(io.get_executor(), std::string(in.begin(), in.end()),
                                                   std::move(pieces));
  gun::MessageReader r;
  std::vector<uint8_t> b(5);
  std::vector<std::pair<std::string, veltrane::buf::Buffer>> parts;
  Outcome o;
  for (size_t i = 0; i <= 2 * in.size() + 2; i++) {
    if (i % 3 == 2) {
      auto got = veltrane::testing::RunCo(io, r.Read(c, b));
      parts.emplace_back(std::string(b.begin(), b.begin() + static_cast<long>(got.n)), veltrane::buf::Buffer());
      if (got.ec) o.end = got.ec;
      else if (got.n == 0) std::abort();
    } else {
      veltrane::buf::Buffer lent;
      o.end = veltrane::testing::RunCo(io, r.ReadBuffer(c, lent));
      if (lent.IsEmpty() == !o.end) std::abort();  // payload or an end, never both or neither
      parts.emplace_back(std::string(), std::move(lent));
    }
    if (o.end) {
      for (const auto& [read, kept] : parts) {
        o.payload += read;
        o.payload.append(kept.Bytes().begin(), kept.Bytes().end());
      }
      if (o.payload.size() > in.size()) std::abort();
      return o;
    }
  }
  std::abort();  // more reads than bytes without an end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  uint64_t v = 0;
  if (gun::DecodeUvarint(in, &v) > 10) std::abort();
  const Outcome small = ReadAll(in, 5, {1, 4, 9, 2, 33});
  const Outcome chunked = ReadAll(in, 4096, {1, 4, 9, 2, 33});
  const Outcome whole = ReadAll(in, 4096, {});
  if (chunked.payload != small.payload || chunked.end != small.end) std::abort();
  if (whole.payload != small.payload || whole.end != small.end) std::abort();
  const Outcome lent = LendAll(in, {1, 4, 9, 2, 33});
  if (lent.payload != small.payload || lent.end != small.end) std::abort();
  return 0;
}
