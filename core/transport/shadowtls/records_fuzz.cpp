// The ShadowTLS read paths on bytes from the peer: version 2 data records,
// version 3 data records (late handshake records skipped first), the
// client's handshake-phase wrapper, and the version 3 server with a
// scripted handshake server (a ClientHello gets a valid tag). The first byte picks the path; for the server
// the second byte splits the rest between client and target.
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::transport::shadowtls;

namespace {

// Reads hand out the input in pieces of up to 7 bytes; writes vanish.
class BytesConn final : public net::Conn {
 public:
  BytesConn(asio::any_io_executor ex, std::vector<uint8_t> in) : ex_(std::move(ex)), in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_ || at_ >= in_.size()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    size_t n = std::min({b.size(), in_.size() - at_, size_t(7)});
    std::copy_n(in_.begin() + long(at_), n, b.begin());
    at_ += n;
    co_return net::IoResult{n, {}};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    co_return net::IoResult{b.size(), {}};
  }
  std::error_code Close() override {
    closed_ = true;
    return {};
  }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::any_io_executor ex_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> Drain(net::ConnPtr c) {
  std::vector<uint8_t> b(1000);
  for (int i = 0; i < 10000; ++i) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
  }
}

asio::awaitable<Result<net::ConnPtr>> Ready(net::ConnPtr c) { co_return c; }

asio::awaitable<void> Serve(std::shared_ptr<const ServerConfig> cfg, net::ConnPtr client) {
  auto r = co_await Server(Context::Background(), client, cfg);
  if (r) co_await Drain(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  asio::io_context io;
  const std::array<uint8_t, 32> sr{7};
  Mac ignore(std::string("pw")), verify(std::string("pw"));
  ignore.Update(sr);
  hmacReset(verify, sr, 'S');
  std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      asio::co_spawn(io, Drain(std::make_shared<ShadowConn>(std::make_shared<BytesConn>(io.get_executor(), rest))),
                     asio::detached);
      break;
    case 1:
      asio::co_spawn(io,
                     Drain(std::make_shared<VerifiedConn>(std::make_shared<BytesConn>(io.get_executor(), rest),
                                                          Mac(std::string("pw")), verify, ignore)),
                     asio::detached);
      break;
    case 2:
      asio::co_spawn(io, Drain(std::make_shared<StreamWrapper>(std::make_shared<BytesConn>(io.get_executor(), rest), "pw")),
                     asio::detached);
      break;
    default: {
      const size_t split = std::min(rest.size(), size_t(rest[0]) * 8);
      std::vector<uint8_t> client(rest.begin() + 1, rest.begin() + long(std::max<size_t>(split, 1)));
      std::vector<uint8_t> target(rest.begin() + long(std::max<size_t>(split, 1)), rest.end());
      // A ClientHello is given the first user's tag, so the relays run.
      if (client.size() >= 76 && client[0] == 22 && client[5] == 1 && client[43] == 32) {
        const size_t len = std::min(client.size(), kHeaderLen + (size_t(client[3]) << 8 | client[4]));
        if (len >= 76) {
          std::span<const uint8_t> h(client.data() + kHeaderLen, len - kHeaderLen);
          auto tag = sessionIDTag("pw", h, std::span<const uint8_t>(client.data() + 44, 32));
          std::copy(tag.begin(), tag.end(), client.begin() + 72);
        }
      }
      auto t = std::make_shared<BytesConn>(io.get_executor(), target);
      ServerConfig c;
      c.Version = 3;
      c.Users = {{"a", "pw"}, {"b", "pw2"}};
      c.Wildcard = WildcardSNI::kAuthed;
      c.Handshake = {"t.test:443", [t](Context::Ptr, std::string) { return Ready(t); }};
      c.PublicHost = [](std::string) -> asio::awaitable<bool> { co_return false; };
      auto cfg = NewServerConfig(std::move(c));
      if (!cfg) return 0;
      asio::co_spawn(io, Serve(*cfg, std::make_shared<BytesConn>(io.get_executor(), client)), asio::detached);
    }
  }
  io.run_for(std::chrono::seconds(2));
  return 0;
}
