// The segment readers on what a peer sends over an in-memory pipe that
// then closes. The first byte picks the reader: 0 the server before
// authentication (the bytes as they are), 1 the server after a valid first
// segment, 2 the client after the server's nonce. For 1 and 2 the rest is
// cut into 32-byte metadata and a payload (its length from the metadata,
// cut to what is left), each sealed with the right key, so the readers get
// past the tags.
#include "core/common/net/deadline/pipe.h"
#include "core/transport/mieru/underlay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

using namespace veltrane;
using namespace veltrane::transport::mieru;

namespace {

constexpr int64_t kNow = 1700000000;

const Key& TheKey() {
  static const Key k = DeriveKey(HashPassword("fuzz", "fuzz pw"), kNow);
  return k;
}

// Seals the chunks of b the way a sender does, without checking them.
void SealChunks(std::vector<uint8_t>& out, Cipher& c, std::span<const uint8_t> b) {
  while (b.size() >= kMetadataSize) {
    const auto meta = b.first(kMetadataSize);
    b = b.subspan(kMetadataSize);
    const size_t at = out.size();
    out.resize(at + kSealedMetadataSize);
    c.Seal(meta, out.data() + at);
    // The session layout's payload length; data segments read it elsewhere,
    // both are tried by the fuzzer through the type byte.
    size_t len = meta[0] <= 5 ? size_t(meta[15] << 8 | meta[16]) : size_t(meta[22] << 8 | meta[23]);
    len = std::min(len, b.size());
    if (len) {
      const size_t p = out.size();
      out.resize(p + len + kTagSize);
      c.Seal(b.first(len), out.data() + p);
      b = b.subspan(len);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> rest(data + 1, size - 1);
  asio::io_context io;
  auto [peer, mine] = net::deadline::Pipe(io.get_executor());
  UnderlayOptions opt;
  opt.clock = [] { return kNow; };
  opt.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t(1)); };
  std::vector<uint8_t> wire;
  std::vector<SessionPtr> sessions;
  UnderlayPtr u;
  if (mode == 2) {
    u = Underlay::NewClient(mine, "fuzz", TheKey(), opt);
    Nonce sn{};
    wire.assign(sn.begin(), sn.end());
    Cipher c(TheKey(), sn);
    SealChunks(wire, c, rest);
  } else {
    auto users = std::make_shared<UserTable>();
    users->users.push_back({"fuzz", HashPassword("fuzz", "fuzz pw")});
    u = Underlay::NewServer(mine, users, nullptr, [&sessions](SessionPtr s, Request) { sessions.push_back(s); }, opt);
    if (mode == 0) {
      wire.assign(rest.begin(), rest.end());
    } else {
      Nonce cn{};
      SetUserHint("fuzz", cn);
      wire.assign(cn.begin(), cn.end());
      Cipher c(TheKey(), cn);
      Metadata m;
      m.type = ProtocolType::kOpenSessionRequest;
      m.timestamp = uint32_t(kNow / 60);
      m.sessionID = 7;
      const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
      AppendSegment(wire, c, m, req, opt.random);
      SealChunks(wire, c, rest);
    }
  }
  asio::co_spawn(io, [](UnderlayPtr u, bool client) -> asio::awaitable<void> {
    co_await u->Run();
    if (client) {
      const std::vector<uint8_t> req = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
      auto s = co_await u->OpenSession(req, false);
      (void)s;
    }
  }(u, mode == 2), asio::detached);
  asio::co_spawn(io, [](std::shared_ptr<net::deadline::PipeConn> p) -> asio::awaitable<void> {
    std::vector<uint8_t> b(1 << 16);
    for (;;) {
      auto r = co_await p->Read(b);
      if (r.ec) break;
    }
  }(peer), asio::detached);
  asio::co_spawn(io, [](std::shared_ptr<net::deadline::PipeConn> p, std::vector<uint8_t> w) -> asio::awaitable<void> {
    co_await p->Write(w);
    p->Close();
  }(peer, std::move(wire)), asio::detached);
  io.run_for(std::chrono::seconds(2));
  for (auto& s : sessions) s->Close();
  u->Close();
  peer->Close();
  io.poll();
  return 0;
}
