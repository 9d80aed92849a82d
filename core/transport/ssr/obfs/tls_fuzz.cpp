// The tls1.2_ticket_auth server-flight check and record reader on any bytes.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/ssr/obfs/obfs.h"

#include <cstring>

using namespace veltrane;
using namespace veltrane::transport::ssr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto base = std::make_shared<obfs::Base>();
  base->Key.assign(16, 1);
  base->Host = "h";
  obfs::ClientID id{};
  (void)obfs::CheckServerFlight(*base, id, {data, size});
  if (size < 2) return 0;
  // A valid flight first, then the input as records in reads of varied size.
  std::vector<uint8_t> flight(76, 0x42);
  auto a = obfs::TicketAuth(*base, id, std::span<const uint8_t>(flight).subspan(11, 22));
  std::memcpy(flight.data() + 33, a.data(), 10);
  auto b = obfs::TicketAuth(*base, id, std::span<const uint8_t>(flight).first(66));
  std::memcpy(flight.data() + 66, b.data(), 10);
  std::string input(flight.begin(), flight.end());
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  testing::ScriptedConn::Options opt;
  opt.chunks = {76, size_t(data[0]) + 1};
  auto c = obfs::NewTLS12TicketConn(testing::ScriptedConn::Make(io.get_executor(), input, opt), base, id);
  testing::RunCo(io, [](net::ConnPtr c) -> asio::awaitable<void> {
    std::span<const uint8_t> none;
    (void)co_await c->Write(none);
    uint8_t buf[300];
    for (int i = 0; i < 64; i++) {
      auto r = co_await c->Read(buf);
      if (r.ec) break;
    }
  }(c));
  return 0;
}
