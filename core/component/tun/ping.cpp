#include "core/component/tun/ping.h"

#include "core/common/runtime/runtime.h"
#include "core/component/tun/packet.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

namespace veltrane::tun {

namespace {
int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

uint16_t PingForwarder::RandomWire() { return static_cast<uint16_t>(std::random_device{}()); }

struct PingForwarder::Way {
  int fd = -1;
  bool raw = false;
  netip::IPAddr client, target;
  uint16_t id = 0;    // the client's
  uint16_t wire = 0;  // ours, on a raw socket
  std::atomic<int64_t> last{0};
  std::unique_ptr<asio::posix::stream_descriptor> desc;
};

std::shared_ptr<PingForwarder::Way> PingForwarder::Open(const asio::any_io_executor& ex, const netip::IPAddr& client,
                                                        const netip::IPAddr& target, uint16_t id) {
  const bool v4 = target.Is4();
  const int af = v4 ? AF_INET : AF_INET6;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  auto w = std::make_shared<Way>();
  w->fd = ::socket(af, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (w->fd < 0) {
    w->raw = true;
    w->fd = ::socket(af, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  }
  if (w->fd < 0) return nullptr;
  if (handler_->ControlPing(target, w->fd)) {
    ::close(w->fd);
    return nullptr;
  }
  sockaddr_storage sa{};
  auto ep = asio::ip::udp::endpoint(target.ToAsio(), 0);
  std::memcpy(&sa, ep.data(), ep.size());
  // Connected: a raw socket then sees only what the target sends.
  if (::connect(w->fd, reinterpret_cast<sockaddr*>(&sa), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(w->fd);
    return nullptr;
  }
  w->client = client;
  w->target = target;
  w->id = id;
  if (w->raw) {
    // The client's own socket on this machine would see the target's reply
    // to its identifier as well as the one we build: ours is another.
    std::lock_guard l(mu_);
    uint16_t next = nextWire_;
    for (int tries = 0; next == id || rawIds_.count(next) != 0; ++tries, ++next) {
      if (tries == 65536) {
        ::close(w->fd);
        return nullptr;
      }
    }
    w->wire = next;
    nextWire_ = static_cast<uint16_t>(next + 1);
    rawIds_.insert(next);
  }
  w->last = Now();
  w->desc = std::make_unique<asio::posix::stream_descriptor>(ex, w->fd);
  runtime::Spawn(ex, Replies(w), "tun ping");
  return w;
}

void PingForwarder::Forward(const asio::any_io_executor& ex, const netip::IPAddr& client, const netip::IPAddr& target,
                            uint16_t id, std::span<const uint8_t> icmp) {
  if (closed_.load()) return;
  std::string key = client.String() + "|" + target.String() + "|" + std::to_string(id);
  std::shared_ptr<Way> w;
  {
    std::lock_guard l(mu_);
    auto it = ways_.find(key);
    if (it != ways_.end()) w = it->second;
  }
  if (!w) {
    w = Open(ex, client, target, id);
    if (!w) return;
    std::lock_guard l(mu_);
    ways_[key] = w;
  }
  w->last = Now();
  if (!w->raw || icmp.size() < 8) {
    (void)::send(w->fd, icmp.data(), icmp.size(), 0);  // a ping socket puts its own identifier in
    return;
  }
  std::vector<uint8_t> m(icmp.begin(), icmp.end());
  // The identifier replaced and the checksum mended in place (RFC 1624);
  // the kernel sums ICMPv6 itself.
  auto word = [&](size_t at) { return static_cast<uint32_t>(m[at] << 8 | m[at + 1]); };
  uint32_t sum = (~word(2) & 0xffff) + (~word(4) & 0xffff) + w->wire;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  m[4] = static_cast<uint8_t>(w->wire >> 8);
  m[5] = static_cast<uint8_t>(w->wire);
  (void)::send(w->fd, m.data(), m.size(), 0);
}

asio::awaitable<void> PingForwarder::Replies(std::shared_ptr<Way> w) {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536), out(65536 + 60);
  while (!closed_.load()) {
    auto [ec] = co_await w->desc->async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || closed_.load()) break;
    for (;;) {
      ssize_t n = ::recv(w->fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::span<const uint8_t> m(buf.data(), static_cast<size_t>(n));
      if (w->raw && w->target.Is4()) {
        size_t ihl = (m[0] & 0x0f) * 4u;
        if (m.size() < ihl + 8) continue;
        m = m.subspan(ihl);
      }
      if (m.size() < 8 || m[0] != (w->target.Is4() ? 0 : 129)) continue;
      uint16_t id = static_cast<uint16_t>(m[4] << 8 | m[5]), seq = static_cast<uint16_t>(m[6] << 8 | m[7]);
      if (w->raw && id != w->wire) continue;  // another ping to the same target
      w->last = Now();
      size_t len = BuildEchoReply(out, w->target, w->client, w->id, seq, m.subspan(8));
      if (len == 0 || closed_.load()) continue;
      reply_(std::span<const uint8_t>(out.data(), len));
    }
  }
}

void PingForwarder::Sweep(bool all) {
  const int64_t idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_).count(), now = Now();
  std::vector<std::shared_ptr<Way>> gone;
  {
    std::lock_guard l(mu_);
    for (auto it = ways_.begin(); it != ways_.end();) {
      if (all || now - it->second->last > idle) {
        if (it->second->raw) rawIds_.erase(it->second->wire);
        gone.push_back(it->second);
        it = ways_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : gone) {
    auto* desc = w->desc.get();
    asio::post(desc->get_executor(), [w] { w->desc->close(); });
  }
}

}  // namespace veltrane::tun
