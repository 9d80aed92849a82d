// The SOCKS4/4a and SOCKS5 server handshakes of the SOCKS port, chosen by
// the first byte as the listener does, fed arbitrary client bytes: they
// must end, read no more than they were given, and answer SOCKS4 only with
// its 8-byte reply.
#include "core/component/auth/auth.h"
#include "core/listener/socks/socks4.h"
#include "core/testing/memory_conn.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace socks4 = veltrane::listener::socks4;
namespace s5 = veltrane::transport::socks5;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> Run(std::shared_ptr<ScriptedConn> c, const veltrane::auth::Authenticator* a, std::string in) {
  if (!in.empty() && in[0] == 4) {
    auto r = co_await socks4::ServerHandshake(*c, a);
    Check(c->Consumed() <= in.size());
    const std::string w = c->Written();
    Check(w.empty() || w.size() == 8);
    if (!w.empty()) {
      Check(w[0] == 0 && (uint8_t(w[1]) == socks4::RepGranted || uint8_t(w[1]) == socks4::RepRejected));
      Check(w.substr(2, 6) == in.substr(2, 6));
    }
    if (!r.err) {
      Check(uint8_t(w[1]) == socks4::RepGranted);
      Check(r.user.size() <= socks4::MaxFieldLen);
    }
    co_return;
  }
  auto r = co_await s5::ServerHandshake(*c, a);
  Check(c->Consumed() <= in.size());
  if (!r.err) Check(r.command == s5::CmdConnect || r.command == s5::CmdUDPAssociate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static auto users = veltrane::auth::NewAuthenticator({{"user", ""}, {"u2", "pass"}});
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  ScriptedConn::Options opt;
  if (mode & 2) opt.chunks.assign(in.size(), 1);
  auto c = ScriptedConn::Make(io.get_executor(), in, opt);
  asio::co_spawn(io, Run(c, (mode & 1) ? users.get() : nullptr, in), asio::detached);
  io.restart();
  io.run();
  return 0;
}
