// The HTTP/3 glue's stream intake: a server connection over an in-memory
// QUIC connection whose peer streams and datagrams come from the input.
// Records are a kind byte, a 2-byte length and the bytes: kind 0 the peer's
// control stream (one, fed in pieces), 1 a new request stream, 2 a
// datagram. Every request is answered; the connection must survive and
// close cleanly.
#include "core/common/http3/http3.h"
#include "core/testing/quic_mem.h"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <deque>

namespace {

using namespace veltrane;

using testing::MemConn;
using testing::MemStream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto qc = std::make_shared<MemConn>(io.get_executor());
  http3::ServerOptions so;
  so.settings.enableDatagrams = true;
  so.settings.enableExtendedConnect = true;
  so.hijacker = [](uint64_t ft, const quic::ConnectionPtr&, const quic::StreamPtr&, net::ConnPtr rest) {
    if (ft != 0x401) return false;
    rest->Close();
    return true;
  };
  auto conn = http3::Conn::Server(qc, so, [](http3::StreamPtr s) -> asio::awaitable<void> {
    s->Respond(200, {{"x", s->Request().method + s->Request().path}});
    std::vector<uint8_t> b(4096);
    auto r = co_await s->Read(b);
    if (r.n) (void)co_await s->Write(std::span(b).first(r.n));
    (void)co_await s->SendDatagram(std::span(b).first(r.n));
  });
  std::shared_ptr<MemStream> control;
  for (size_t at = 0; at + 3 <= size;) {
    uint8_t kind = data[at] % 3;
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    n = std::min(n, size - at);
    std::span<const uint8_t> b(data + at, n);
    at += n;
    if (kind == 0) {
      if (!control) control = qc->NewPeerStream(false);
      control->Feed(b, false);
    } else if (kind == 1) {
      qc->NewPeerStream(true)->Feed(b, true);
    } else {
      qc->Datagram(std::vector<uint8_t>(b.begin(), b.end()));
    }
    for (int i = 0; i < 16 && io.poll() > 0; i++) {
    }
  }
  for (int i = 0; i < 64 && io.poll() > 0; i++) {
  }
  conn->Close();
  for (int i = 0; i < 64 && io.poll() > 0; i++) {
  }
  qc->Drop();
  return 0;
}
