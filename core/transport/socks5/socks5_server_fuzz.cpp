// The server handshake fed arbitrary client bytes, with and without a user
// table: it must end (every path reads or fails), take no more than it was
// given, and answer only in the shapes the protocol allows.
#include "core/component/auth/auth.h"
#include "core/testing/memory_conn.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace s5 = veltrane::transport::socks5;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> Run(std::shared_ptr<ScriptedConn> c, const veltrane::auth::Authenticator* a, size_t size) {
  auto r = co_await s5::ServerHandshake(*c, a);
  Check(c->Consumed() <= size);
  std::string w = c->Written();
  // Method choice first, then at most the auth status, then at most the reply.
  if (!w.empty()) Check(w.size() >= 2 && w[0] == 5 && (w[1] == 0 || w[1] == 2));
  if (!r.err) {
    Check(r.command == s5::CmdConnect || r.command == s5::CmdUDPAssociate);
    Check(s5::SplitAddr(r.addr).size() == r.addr.size() && !r.addr.empty());
    Check(w.size() >= 2 + 10);
  }
  if (r.err.Is(s5::ErrAuthFailed)) Check(w.size() == 4 && w[2] == 1 && w[3] == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static auto users = veltrane::auth::NewAuthenticator({{"user", "pass"}});
  if (size == 0) return 0;
  // The first byte picks the authenticator and the read chunking.
  uint8_t mode = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  ScriptedConn::Options opt;
  if (mode & 2) opt.chunks.assign(in.size(), 1);
  auto c = ScriptedConn::Make(io.get_executor(), in, opt);
  asio::co_spawn(io, Run(c, (mode & 1) ? users.get() : nullptr, in.size()), asio::detached);
  io.restart();
  io.run();
  return 0;
}
