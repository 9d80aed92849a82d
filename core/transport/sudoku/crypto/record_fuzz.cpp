// The record reader on arbitrary inner bytes: lengths, positions and tags.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/crypto/record.h"

using namespace veltrane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  std::vector<uint8_t> base(32, 7);
  std::string method = data[0] % 2 ? "aes-128-gcm" : "chacha20-poly1305";
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = sudoku::RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), in), method, base, base);
  if (!c) return 0;
  (void)testing::RunCo(io, testing::ReadToEnd(**c));
  return 0;
}
