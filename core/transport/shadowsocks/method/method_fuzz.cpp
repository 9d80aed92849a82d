// The server's request-header reader on arbitrary bytes, for "none" (the
// address in clear) and an AEAD method: each stream ends with the header
// refused or handed on with a whole address, never past the input.
#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/method/method.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace ssm = veltrane::transport::shadowsocks::method;
using veltrane::testing::ScriptedConn;

namespace {

class Sink : public ssm::Handler {
 public:
  asio::awaitable<void> NewConnection(veltrane::net::ConnPtr conn, veltrane::net::Address dest) override {
    if (!dest.IsValid()) std::abort();
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 1000; i++) {
      auto r = co_await conn->Read(b);
      if (r.ec) break;
    }
    conn->Close();
  }
  asio::awaitable<veltrane::Result<veltrane::net::PacketConnPtr>> NewPacketSession(const veltrane::net::Address&) override {
    co_return veltrane::Error::New("no datagrams here");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static auto none = *ssm::Service::New("none", "", std::make_shared<Sink>());
  static auto aead = *ssm::Service::New("aes-128-gcm", "pw", std::make_shared<Sink>());
  std::string in(reinterpret_cast<const char*>(data), size);
  ScriptedConn::Options opt;
  for (size_t i = 0; i < size && i < 6; ++i) opt.chunks.push_back(data[i] % 9);
  for (auto svc : {none, aead}) {
    auto c = ScriptedConn::Make(io.get_executor(), in, opt);
    asio::co_spawn(
        io, [](std::shared_ptr<ssm::Service> s, veltrane::net::ConnPtr c) -> asio::awaitable<void> {
          if (co_await s->NewConnection(c)) c->Close();
        }(svc, c),
        asio::detached);
  }
  io.restart();
  io.run();
  return 0;
}
