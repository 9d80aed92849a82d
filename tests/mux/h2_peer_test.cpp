// Our h2mux client against a server written with python3-h2: it decodes
// our session (preface, HTTP/2, CONNECT streams carrying the stream
// request) and answers as its server.
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/mux/client.h"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace veltrane::transport::mux {
namespace {

namespace vt = veltrane::testing;

asio::awaitable<Result<net::ConnPtr>> DialPort(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) co_return Error::New(ec.message());
  co_return net::ConnPtr(std::make_shared<net::TcpConn>(std::move(s)));
}

asio::awaitable<std::string> EchoThrough(std::shared_ptr<Client> c, std::string dest, std::string msg) {
  auto addr = socks5::ParseAddr(dest);
  auto s = co_await c->DialStream(Context::Background(), 0, addr);
  if (!s) co_return s.error().Message();
  auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (w.ec) co_return w.ec.message();
  (*s)->CloseWrite();
  std::string got;
  std::vector<uint8_t> b(70000);
  for (;;) {
    auto r = co_await (*s)->Read(b);
    got.append(b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return got;
}

TEST(MuxH2Peer, PythonH2ServesOurClient) {
  if (vt::Run({"/usr/bin/python3", "-c", "import h2"}).status != 0) FAIL() << "python3-h2 is missing: install python3-h2";
  uint16_t port = vt::FreePort();
  vt::Process server({"/usr/bin/python3", MUX_H2_PEER_PY, std::to_string(port)});
  ASSERT_TRUE(vt::WaitForPort(port)) << server.Errors();

  asio::io_context io;
  ClientOptions o;
  o.protocol = Protocol::H2Mux;
  o.dial = [port](Context::Ptr) { return DialPort(port); };
  auto client = Client::New(o);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(vt::RunCo(io, EchoThrough(*client, "example.com:443", "hello")), "hello");
  // Larger than the stream window the server starts with.
  std::string big(300000, 'z');
  std::string back = vt::RunCo(io, EchoThrough(*client, "10.1.2.3:53", big));
  EXPECT_TRUE(back == big) << back.size() << " bytes: " << back.substr(0, 100);
  EXPECT_EQ((*client)->Sessions().size(), 1u);
  (*client)->Reset();
  io.poll();

  std::string out;
  for (int i = 0; i < 100 && out.find("stream 3") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out = server.Output();
  }
  EXPECT_NE(out.find("stream 1 CONNECT 127.0.0.1:0 example.com:443 5\n"), std::string::npos) << out << server.Errors();
  EXPECT_NE(out.find("stream 3 CONNECT 127.0.0.1:0 10.1.2.3:53 300000\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace veltrane::transport::mux
