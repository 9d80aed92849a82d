// The server's intake of one connection: records of the input (a kind
// byte, a 2-byte length, the bytes) become the peer's datagrams (kind 0),
// bidirectional streams (1: requests, control records, extensions) and
// unidirectional streams (2: packet streams) on an in-memory QUIC
// connection. The server must survive and close cleanly.
#include "core/testing/quic_mem.h"
#include "core/transport/shadowquic/server.h"
#include "core/component/tls/testcerts.h"

#include <cstdlib>

namespace {

using namespace veltrane;
namespace sq = veltrane::transport::shadowquic;

sq::ServerPtr MakeServer(asio::io_context& io) {
  static const auto leaf = [] {
    static auto ca = tls::testcerts::MakeCA("fuzz CA");
    return tls::testcerts::MakeLeaf("fuzz.test", {"fuzz.test"}, &ca);
  }();
  sq::ServerOption opt;
  auto der = leaf.Cert.Raw();
  opt.TLSConfig.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  opt.TLSConfig.keyPEM = leaf.KeyPEM;
  opt.ReceiveBPS = 1000;
  opt.HandleTcpFn = [](net::ConnPtr c, transport::socks5::Addr, std::string) -> asio::awaitable<Error> {
    const uint8_t hi[] = {'h', 'i'};
    (void)co_await c->Write(hi);
    c->Close();
    co_return Error{};
  };
  opt.HandleUdpFn = [](sq::ServerUDPPacket p) -> asio::awaitable<void> {
    (void)co_await p.WriteBack(p.data.Bytes(), sq::AddrToNetAddr(*p.destination));
  };
  auto pc = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!pc) std::abort();
  auto s = sq::Server::New(std::move(opt), *pc);
  if (!s) std::abort();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One server for every input; never destroyed, so nothing left in it
  // outlives the thread's buffer pool at exit.
  static asio::io_context& io = *new asio::io_context;
  static auto& server = *new sq::ServerPtr(MakeServer(io));
  auto qc = std::make_shared<testing::MemConn>(io.get_executor());
  server->ServeConnection(qc);
  testing::FeedRecords(io, *qc, data, size);
  return 0;
}
