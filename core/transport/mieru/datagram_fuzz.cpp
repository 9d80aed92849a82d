// The datagram readers of the UDP underlay on what a peer sends. The first
// byte picks the reader: 0 the server before authentication (the rest cut
// into datagrams as they are), 1 the server after a valid open request, 2
// the client with one session open. For 1 and 2 each datagram is 32 bytes
// of metadata and a payload (its length from the metadata, cut to what is
// left) sealed with the right key and the session's id, so the readers get
// past the tags. Datagrams are cut by a length byte in front of each.
#include "core/transport/mieru/datagram.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

using namespace veltrane;
using namespace veltrane::transport::mieru;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr uint32_t kSession = 0x01010101;  // what the client's fixed randomness picks

const Key& TheKey() {
  static const Key k = DeriveKey(HashPassword("fuzz", "fuzz pw"), kNow);
  return k;
}

const net::Address& Peer() {
  static const net::Address a = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 2), 4000});
  return a;
}

// A socket that hands out the datagrams it was given, then waits; what is
// written is dropped.
class FeedConn final : public net::PacketConn {
 public:
  FeedConn(asio::any_io_executor ex, std::deque<std::vector<uint8_t>> in)
      : ex_(std::move(ex)), in_(std::move(in)), idle_(ex_, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (in_.empty()) {
      boost::system::error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed_pipe)};
    }
    auto d = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(b.size(), d.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return net::PacketResult{n, Peer(), {}};
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t>, const net::Address&) override {
    co_return std::error_code{};
  }
  std::error_code Close() override {
    idle_.cancel();
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 5000}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  asio::any_io_executor ex_;
  std::deque<std::vector<uint8_t>> in_;
  asio::steady_timer idle_;
};

std::vector<std::span<const uint8_t>> Cut(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  while (!b.empty()) {
    const size_t n = std::min<size_t>(b[0], b.size() - 1);
    out.push_back(b.subspan(1, n));
    b = b.subspan(1 + n);
  }
  return out;
}

// One datagram sealed the way a sender does, without checking the metadata.
std::vector<uint8_t> Seal(std::span<const uint8_t> chunk, uint8_t tag, bool hint) {
  std::array<uint8_t, kMetadataSize> meta{};
  std::copy_n(chunk.begin(), std::min(chunk.size(), meta.size()), meta.begin());
  meta[6] = meta[7] = meta[8] = meta[9] = uint8_t(kSession);
  auto rest = chunk.size() > kMetadataSize ? chunk.subspan(kMetadataSize) : std::span<const uint8_t>();
  Nonce n{};
  n[0] = tag;
  n[1] = uint8_t(rest.size());
  if (hint) SetUserHint("fuzz", n);
  std::vector<uint8_t> d(n.begin(), n.end());
  Cipher c(TheKey(), n);
  d.resize(kNonceSize + kSealedMetadataSize);
  c.Seal(meta, d.data() + kNonceSize);
  // The length the metadata names, cut to what is left, then what follows.
  size_t len = meta[0] <= 5 ? size_t(meta[15] << 8 | meta[16]) : size_t(meta[22] << 8 | meta[23]);
  len = std::min(len, rest.size());
  if (len) {
    const size_t at = d.size();
    d.resize(at + len + kTagSize);
    c.Seal(rest.first(len), d.data() + at);
  }
  d.insert(d.end(), rest.begin() + long(len), rest.end());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> rest(data + 1, size - 1);
  asio::io_context io;
  UnderlayOptions opt;
  opt.clock = [] { return kNow; };
  opt.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t(1)); };
  std::deque<std::vector<uint8_t>> in;
  uint8_t tag = 0;
  if (mode == 1) {
    Metadata m;
    m.type = ProtocolType::kOpenSessionRequest;
    m.timestamp = uint32_t(kNow / 60);
    m.sessionID = kSession;
    const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    Nonce n{};
    n[0] = 0xff;
    SetUserHint("fuzz", n);
    Cipher c(TheKey(), n);
    std::vector<uint8_t> d;
    AppendDatagram(d, c, n, m, req, opt.random);
    in.push_back(std::move(d));
  }
  for (auto chunk : Cut(rest)) {
    if (mode == 0) {
      in.emplace_back(chunk.begin(), chunk.end());
    } else {
      in.push_back(Seal(chunk, tag++, mode == 1));
    }
  }
  auto conn = std::make_shared<FeedConn>(io.get_executor(), std::move(in));
  std::vector<SessionPtr> sessions;
  PacketServerPtr server;
  PacketUnderlayPtr client;
  if (mode == 2) {
    client = PacketUnderlay::NewClient(conn, Peer(), "fuzz", HashPassword("fuzz", "fuzz pw"), opt);
    // The session first, so the datagrams find it.
    asio::co_spawn(io, [](PacketUnderlayPtr u) -> asio::awaitable<void> {
      const std::vector<uint8_t> req = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
      auto s = co_await u->OpenSession(req, false);
      (void)s;
      u->Start();
    }(client), asio::detached);
  } else {
    auto users = std::make_shared<UserTable>();
    users->users.push_back({"fuzz", HashPassword("fuzz", "fuzz pw")});
    server = std::make_shared<PacketServer>(conn, users, std::make_shared<ReplayCache>(),
                                            [&sessions](SessionPtr s, Request) { sessions.push_back(s); }, opt);
    server->Start();
  }
  // Until every datagram is read and handled (the timers stay out of it).
  for (int i = 0; i < 100000 && io.poll() > 0; i++) {
  }
  for (auto& s : sessions) s->Close();
  if (client) client->Close();
  if (server) server->Close();
  conn->Close();
  io.restart();
  for (int i = 0; i < 100000 && io.poll() > 0; i++) {
  }
  return 0;
}
