// A UDP relay that impairs what it carries, for tests and benchmarks on a
// kernel without netem: random loss, a one-way delay with jitter,
// reordering, duplication, a rate-limited bottleneck and its tail-drop queue, each
// direction on its own. It runs on a thread of its own, so the endpoints'
// work does not distort the path.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <queue>
#include <span>
#include <random>
#include <thread>
#include <vector>

namespace veltrane::testing {

struct Impairment {
  double loss = 0;                         // probability that a datagram is dropped
  std::chrono::microseconds delay{0};      // one-way delay after the bottleneck
  std::chrono::microseconds jitter{0};     // extra delay, uniform in [0, jitter]
  double reorder = 0;                      // probability that a datagram is held back ...
  std::chrono::microseconds reorderBy{0};  // ... by this much more
  uint64_t rate = 0;                       // bottleneck in bytes per second; 0: none
  size_t queue = 0;                        // bytes waiting for the bottleneck; 0: unbounded
  double duplicate = 0;                    // probability that a datagram also arrives a second time
};

struct ImpairStats {
  std::atomic<uint64_t> received{0}, lost{0}, queueDrops{0}, delivered{0};
};

class UdpImpairRelay {
 public:
  using udp = boost::asio::ip::udp;
  using Clock = std::chrono::steady_clock;

  // Relays between the first peer that writes to Addr() (the client) and
  // server; up carries client to server, down the replies. Addr() is on
  // server's address, at port when one is given (a test may need the UDP
  // twin of a TCP port).
  UdpImpairRelay(udp::endpoint server, Impairment up, Impairment down, uint64_t seed = 1, uint16_t port = 0)
      : server_(server),
        sock_(io_, udp::endpoint(server.address(), port)),
        up_(io_, up, seed),
        down_(io_, down, seed * 7919 + 1) {
    // Room for bursts: a datagram the relay's socket drops would be a loss
    // nobody asked for.
    boost::system::error_code ec;
    sock_.set_option(udp::socket::receive_buffer_size(4 << 20), ec);
    sock_.set_option(udp::socket::send_buffer_size(4 << 20), ec);
    Read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpImpairRelay() {
    io_.stop();
    thread_.join();
  }
  UdpImpairRelay(const UdpImpairRelay&) = delete;
  UdpImpairRelay& operator=(const UdpImpairRelay&) = delete;

  udp::endpoint Addr() const { return sock_.local_endpoint(); }
  // Takes every source but the server as the client, replies going to the
  // latest one: a port-hopping client writes from a new socket each hop.
  void FollowClient() { follow_ = true; }
  // Relays every client source on a socket of its own towards the server,
  // like a NAT, so clients that each open a new socket are all carried.
  // Call before the first datagram arrives.
  void PerClient() { perClient_ = true; }
  const ImpairStats& Up() const { return up_.stats; }
  const ImpairStats& Down() const { return down_.stats; }

 private:
  struct Packet {
    Clock::time_point at;
    uint64_t seq;
    std::vector<uint8_t> data;
    udp::endpoint to;
    udp::socket* via = nullptr;  // the relay's own socket when none
    bool operator>(const Packet& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  struct Direction {
    Direction(boost::asio::io_context& io, Impairment i, uint64_t seed) : imp(i), rng(seed), timer(io) {}
    Impairment imp;
    std::mt19937_64 rng;
    boost::asio::steady_timer timer;
    std::priority_queue<Packet, std::vector<Packet>, std::greater<>> pending;
    Clock::time_point linkFree{};  // when the bottleneck has sent all it holds
    uint64_t seq = 0;
    ImpairStats stats;

    double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  };

  void Read() {
    sock_.async_receive_from(boost::asio::buffer(buf_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec && perClient_ && from_ != server_) {
        auto& up = clients_[from_];
        if (!up) {
          up = std::make_unique<Upstream>(io_, udp::endpoint(server_.address(), 0), from_);
          ReadUpstream(*up);
        }
        Offer(up_, n, server_, &up->sock);
      } else if (!ec) {
        if (from_ == server_) {
          if (client_set_) Offer(down_, n, client_);
        } else {
          if (!client_set_ || follow_) client_ = from_, client_set_ = true;
          if (from_ == client_) Offer(up_, n, server_);
        }
      }
      Read();
    });
  }

  // One client's socket towards the server, in per-client mode.
  struct Upstream {
    Upstream(boost::asio::io_context& io, const udp::endpoint& at, const udp::endpoint& c) : sock(io, at), client(c) {}
    udp::socket sock;
    udp::endpoint client, from;
    std::array<uint8_t, 65536> buf{};
  };

  // Replies of the server to one client's socket.
  void ReadUpstream(Upstream& u) {
    u.sock.async_receive_from(boost::asio::buffer(u.buf), u.from, [this, &u](boost::system::error_code ec, size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec && u.from == server_) Offer(down_, {u.buf.data(), n}, u.client);
      ReadUpstream(u);
    });
  }

  void Offer(Direction& d, size_t n, const udp::endpoint& to, udp::socket* via = nullptr) {
    Offer(d, std::span<const uint8_t>(buf_.data(), n), to, via);
  }
  void Offer(Direction& d, std::span<const uint8_t> data, const udp::endpoint& to, udp::socket* via = nullptr) {
    const size_t n = data.size();
    d.stats.received++;
    const auto now = Clock::now();
    if (d.imp.loss > 0 && d.Uniform() < d.imp.loss) {
      d.stats.lost++;
      return;
    }
    auto at = now;
    if (d.imp.rate > 0) {
      auto start = std::max(now, d.linkFree);
      // Bytes still ahead of this datagram in the queue.
      double ahead = std::chrono::duration<double>(start - now).count() * static_cast<double>(d.imp.rate);
      if (d.imp.queue > 0 && ahead + static_cast<double>(n) > static_cast<double>(d.imp.queue)) {
        d.stats.queueDrops++;
        return;
      }
      d.linkFree = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(n) /
                                                                         static_cast<double>(d.imp.rate)));
      at = d.linkFree;
    }
    at += d.imp.delay;
    if (d.imp.jitter.count() > 0)
      at += std::chrono::microseconds(static_cast<int64_t>(d.Uniform() * static_cast<double>(d.imp.jitter.count())));
    if (d.imp.reorder > 0 && d.Uniform() < d.imp.reorder) at += d.imp.reorderBy;
    d.pending.push(Packet{at, d.seq++, std::vector<uint8_t>(data.begin(), data.end()), to, via});
    if (d.imp.duplicate > 0 && d.Uniform() < d.imp.duplicate)
      d.pending.push(Packet{at + std::chrono::microseconds(static_cast<int64_t>(d.Uniform() * 2000)), d.seq++,
                            std::vector<uint8_t>(data.begin(), data.end()), to, via});
    Arm(d);
  }

  void Arm(Direction& d) {
    if (d.pending.empty()) return;
    d.timer.expires_at(d.pending.top().at);
    d.timer.async_wait([this, &d](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      const auto now = Clock::now();
      while (!d.pending.empty() && d.pending.top().at <= now) {
        const auto& p = d.pending.top();
        boost::system::error_code wec;
        (p.via ? *p.via : sock_).send_to(boost::asio::buffer(p.data), p.to, 0, wec);
        d.stats.delivered++;
        d.pending.pop();
      }
      Arm(d);
    });
  }

  boost::asio::io_context io_;
  udp::endpoint server_;
  udp::socket sock_;
  Direction up_, down_;
  std::array<uint8_t, 65536> buf_{};
  udp::endpoint from_, client_;
  bool client_set_ = false;
  std::atomic<bool> follow_{false};
  std::atomic<bool> perClient_{false};
  // Per-client mode: each client's socket towards the server, touched by
  // the relay's thread alone.
  std::map<udp::endpoint, std::unique_ptr<Upstream>> clients_;
  std::thread thread_;
};

}  // namespace veltrane::testing
