// The 2022 stream header readers of both sides on arbitrary headers: the
// input is sealed under the known key (so the parsers behind the tags see
// it) or, with the low mode bit clear, given raw; a mode bit sends it to a
// server with users, an identity header for the known user behind the salt
// (sealed form). The server's Accept and
// the client's response reader must end with an error or a whole header,
// and never hand out more than arrived.
#include "core/testing/memory_conn.h"
#include "core/transport/shadowsocks/ss2022/ss2022.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <cstring>

namespace ss = veltrane::transport::shadowsocks::ss2022;
using veltrane::testing::ScriptedConn;

namespace {

constexpr int64_t kNow = 1700000000;

ss::CipherPtr Make(bool chacha) {
  // 32 bytes of 'k' and 16 bytes of 'k'.
  auto c = ss::Cipher::New(chacha ? "2022-blake3-chacha20-poly1305" : "2022-blake3-aes-128-gcm",
                           chacha ? "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=" : "a2tra2tra2tra2tra2traw==",
                           [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
                           [](std::span<uint8_t> b) { std::memset(b.data(), 0, b.size()); });
  if (!c) std::abort();
  return *c;
}

// A server with users (16 bytes of 'k' its own, 16 of 'u' the user's) and a
// client of that user.
ss::CipherPtr MakeUsers(bool client) {
  auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  auto c = client ? ss::Cipher::NewClient("2022-blake3-aes-128-gcm", "a2tra2tra2tra2tra2traw==:dXV1dXV1dXV1dXV1dXV1dQ==",
                                          now)
                  : ss::Cipher::NewWithUsers("2022-blake3-aes-128-gcm", "a2tra2tra2tra2tra2traw==",
                                             {"dXV1dXV1dXV1dXV1dXV1dQ=="}, now);
  if (!c) std::abort();
  return *c;
}

void Be(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

asio::awaitable<void> Drain(veltrane::net::ConnPtr c, size_t limit) {
  std::vector<uint8_t> b(777);
  size_t total = 0;
  for (int i = 0; i < 1000; i++) {
    auto r = co_await c->Read(b);
    total += r.n;
    if (total > limit) std::abort();  // more than came in
    if (r.ec) break;
  }
  c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static const ss::CipherPtr ciphers[2] = {Make(false), Make(true)};
  static const ss::CipherPtr users = MakeUsers(false), userClient = MakeUsers(true);
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  ScriptedConn::Options opt;
  for (size_t i = 1; i < size && i < 5; ++i) opt.chunks.push_back(data[i] % 9);
  std::span<const uint8_t> body(data + 1, size - 1);
  if (body.size() > ss::kMaxPayload) body = body.first(ss::kMaxPayload);
  const bool sealed = mode & 1, server = mode & 2, ownFixed = mode & 4, multi = server && (mode & 16);
  const auto& cipher = multi ? users : ciphers[(mode >> 3) & 1];
  const size_t ks = cipher->KeySize();

  std::vector<uint8_t> wire;
  if (!sealed) {
    wire.assign(body.begin(), body.end());
  } else {
    std::vector<uint8_t> salt(ks, 0x33);
    wire = salt;
    if (multi) userClient->AppendIdentities(wire, salt);
    ss::Writer w((multi ? userClient : cipher)->SessionAead(salt));
    std::vector<uint8_t> fixed;
    size_t fixedLen = server ? 11 : 1 + 8 + ks + 2;
    if (ownFixed && body.size() >= fixedLen) {
      fixed.assign(body.begin(), body.begin() + long(fixedLen));
      body = body.subspan(fixedLen);
    } else {
      fixed.push_back(server ? ss::kClientType : ss::kServerType);
      Be(fixed, kNow, 8);
      if (!server) fixed.insert(fixed.end(), ks, 0);  // the client's all-zero request salt
      Be(fixed, body.size(), 2);
    }
    w.Seal(wire, fixed);
    w.Seal(wire, body);
    w.Chunks(wire, body);
  }
  std::string in(wire.begin(), wire.end());
  auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
  if (server) {
    asio::co_spawn(
        io,
        [](ss::CipherPtr cipher, veltrane::net::ConnPtr c, size_t limit) -> asio::awaitable<void> {
          ss::SaltFilter salts;
          auto s = co_await ss::Accept(c, cipher, salts);
          if (!s) co_return;
          if ((*s)->Destination().empty()) std::abort();
          co_await Drain(*s, limit);
        }(cipher, conn, in.size()),
        asio::detached);
  } else {
    auto c = std::make_shared<ss::ClientConn>(conn, cipher, veltrane::transport::socks5::Addr{3, 1, 'x', 0, 80});
    asio::co_spawn(io, Drain(c, in.size()), asio::detached);
  }
  io.restart();
  io.run();
  return 0;
}
