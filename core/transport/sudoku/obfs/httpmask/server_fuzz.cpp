// The tunnel server's intake over arbitrary bytes (the first four bytes,
// the header reader, the routers), the request bodies in every framing, and
// the query values it reads.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"

using namespace veltrane;
namespace hm = veltrane::sudoku::httpmask;

namespace {

asio::awaitable<size_t> ReadAll(std::shared_ptr<hm::RequestBody> b) {
  auto r = co_await hm::ReadBodyLimited(*b, 1 << 20);
  co_return r ? r->size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the server's mode and the body framing.
  static const char* kModes[] = {"stream", "poll", "auto", "legacy"};
  hm::TunnelServerOptions o;
  o.mode = kModes[data[0] & 3];
  o.passThroughOnReject = (data[0] & 4) != 0;
  o.pathRoot = (data[0] & 8) ? "r" : "";
  o.pullReadTimeout = std::chrono::milliseconds(1);
  auto srv = hm::TunnelServer::New(o);
  testing::ScriptedConn::Options so;
  so.chunks = {1, 3, 7};
  auto c = testing::ScriptedConn::Make(io.get_executor(), text, so);
  auto r = testing::RunCo(io, srv->HandleConn(c));
  if (r.conn) r.conn->Close();

  std::unordered_map<std::string, std::string> h;
  if (data[0] & 16) h["transfer-encoding"] = "chunked";
  if (data[0] & 32) h["content-length"] = std::to_string(size);
  auto body = hm::RequestBody::New(testing::ScriptedConn::Make(io.get_executor(), text), {}, h);
  if (body) (void)testing::RunCo(io, ReadAll(*body));

  (void)hm::ParseUploadSequence(text);
  (void)hm::ParseEarlyDataQuery(text);
  return 0;
}
