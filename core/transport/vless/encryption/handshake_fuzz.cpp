// The server handshake on arbitrary hellos, for each XOR mode and with a
// single X25519 key or an X25519 then ML-KEM-768 chain (chosen by the first
// byte), with a byte list; what it keeps never exceeds what arrived.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/encryption/encryption.h"

#include <cstdlib>
#include <map>

namespace enc = veltrane::vless::encryption;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  // One instance per configuration: key set-up costs more than a hello. Its
  // cleanup timer sits on a context that never runs.
  static asio::io_context idle;
  static std::map<int, std::shared_ptr<enc::ServerInstance>> servers;
  const int config = sel & 0x1f;
  auto& s = servers[config];
  if (!s) {
    s = std::make_shared<enc::ServerInstance>();
    std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(32, 0x41)};
    if (sel & 1) keys.push_back(std::vector<uint8_t>(64, 0x42));
    auto mode = static_cast<enc::XorMode>((sel >> 1) % 3);
    int64_t w = (sel & 8) ? 600 : 0;
    if (s->Init(keys, mode, w, 0, (sel & 16) ? "100-35-35" : "", idle.get_executor())) std::abort();
  }
  asio::io_context io;
  ScriptedConn::Options opt;
  opt.chunks = {3, 16, 18, 1000};
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  std::vector<uint8_t> seen;
  auto r = RunCo(io, s->Handshake(conn, &seen));
  if (seen.size() > in.size()) std::abort();
  if (r) {
    std::vector<uint8_t> b(64);
    (void)RunCo(io, (*r)->Read(b));
  }
  return 0;
}
