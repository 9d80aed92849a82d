// The Vision frame reader and TLS filter on arbitrary bytes: the filter
// stays inside its buffer, reshaping keeps every byte, and the framed
// reader (over a stand-in outer layer) never hands out more than arrived.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/vision/vision.h"

#include <cstdlib>
#include <cstring>

namespace vv = veltrane::transport::vless::vision;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

namespace {

// An outer layer with nothing buffered and a raw stream behind it.
class Layer final : public ScriptedConn, public vv::OuterLayer {
 public:
  Layer(asio::any_io_executor ex, std::string in, std::string raw)
      : ScriptedConn(ex, std::move(in), {.chunks = {3, 21, 5, 700, 2}}), raw_(ScriptedConn::Make(ex, std::move(raw))) {}
  veltrane::net::ConnPtr RawConn() const override { return raw_; }
  size_t ReadBuffered(std::span<uint8_t>) override { return 0; }
  std::span<const uint8_t> RawInput() const override { return {}; }

 private:
  std::shared_ptr<ScriptedConn> raw_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  vv::FilterState s;
  for (size_t at = 0; at < in.size(); at += 97) vv::FilterTLS(s, in.subspan(at));
  size_t total = 0;
  for (auto p : vv::Reshape(in)) total += p.size();
  if (total != in.size()) std::abort();

  // The user id is the input's first bytes, so the frames behind it are read.
  veltrane::utils::UUID id;
  if (size >= 16) std::memcpy(id.bytes.data(), data, 16);
  asio::io_context io;
  const std::string input(in.begin(), in.end());
  auto layer = std::make_shared<Layer>(io.get_executor(), input, "raw-tail");
  auto c = vv::NewConn(layer, layer, id);
  if (!c) std::abort();
  std::vector<uint8_t> b(300);
  size_t got = 0;
  for (int i = 0; i < 256; i++) {
    auto r = RunCo(io, (*c)->Read(b));
    got += r.n;
    if (got > in.size() + 8) std::abort();
    if (r.ec) break;
  }
  return 0;
}
