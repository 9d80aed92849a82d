// The server's dispatch of one connection: records of the input (a kind
// byte, a 2-byte length, the bytes) become the peer's datagrams (kind 0),
// bidirectional streams (1) and unidirectional streams (2) on an in-memory
// QUIC connection, served by both versions. The exporter gives bytes of
// 0x5a, so a version-5 Authenticate with that token (or a version-4 one
// with GenTKN("fuzz")) gets past the gate. The server must survive and
// close cleanly.
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v4/protocol.h"

#include "core/component/tls/testcerts.h"
#include "core/testing/quic_mem.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>

namespace {

using namespace veltrane;
namespace tuic = veltrane::transport::tuic;

tuic::ServerPtr MakeServer(asio::io_context& io) {
  static const auto leaf = [] {
    static auto ca = tls::testcerts::MakeCA("fuzz CA");
    return tls::testcerts::MakeLeaf("fuzz.test", {"fuzz.test"}, &ca);
  }();
  tuic::ServerOption opt;
  auto der = leaf.Cert.Raw();
  opt.TlsConfig.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  opt.TlsConfig.keyPEM = leaf.KeyPEM;
  opt.Tokens = {tuic::v4::GenTKN("fuzz")};
  opt.Users[{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}] = "pw";
  opt.HandleTcpFn = [](net::ConnPtr c, transport::socks5::Addr, std::string) -> asio::awaitable<Error> {
    const uint8_t hi[] = {'h', 'i'};
    (void)co_await c->Write(hi);
    c->Close();
    co_return Error{};
  };
  opt.HandleUdpFn = [](tuic::ServerUDPPacket p) -> asio::awaitable<void> {
    (void)co_await p.WriteBack(std::move(p.Data), p.Source);
  };
  auto pc = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!pc) std::abort();
  auto s = tuic::Server::New(std::move(opt), *pc);
  if (!s) std::abort();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One server for every input: its listener and credentials cost more
  // than a run. Never destroyed: what is left in it at exit would outlive
  // the thread's buffer pool.
  static asio::io_context& io = *new asio::io_context;
  static auto& server = *new tuic::ServerPtr(MakeServer(io));
  auto qc = std::make_shared<testing::MemConn>(io.get_executor());
  qc->exporter = true;
  server->ServeConnection(qc);
  testing::FeedRecords(io, *qc, data, size);
  return 0;
}
