#include "core/listener/testutil/direct_tunnel.h"

#include "core/common/net/packet.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrane::listener::testutil {

struct DirectTunnel::State {
  std::mutex mu;
  std::vector<constant::Metadata> tcp, udp;
  // One socket per client address, with the latest packet for replies.
  struct Flow {
    std::shared_ptr<net::UdpConn> conn;
    constant::UDPPacketPtr latest;
  };
  std::map<std::string, std::shared_ptr<Flow>> flows;
  // The UDP flows' sockets run here.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

namespace {

netip::IPAddr Resolve(const constant::Metadata& m) {
  if (m.DstIP.IsValid()) return m.DstIP;
  if (m.Host == "localhost") return netip::IPAddr::V4(127, 0, 0, 1);
  return {};
}

// Holds the state weakly: the state owns the executor this runs on.
asio::awaitable<void> replyLoop(std::weak_ptr<DirectTunnel::State> weak, std::shared_ptr<DirectTunnel::State::Flow> f) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await f->conn->ReadFrom(b);
    if (r.ec) co_return;
    constant::UDPPacketPtr pkt;
    {
      auto st = weak.lock();
      if (!st) co_return;
      std::lock_guard lock(st->mu);
      pkt = f->latest;
    }
    if (!pkt) continue;
    auto sent = co_await pkt->WriteBack(std::span<const uint8_t>(b.data(), r.n), r.from);
    (void)sent;
  }
}

asio::awaitable<void> sendOne(std::shared_ptr<DirectTunnel::State::Flow> f, constant::UDPPacketPtr pkt,
                              net::Address to) {
  std::vector<uint8_t> data(pkt->Data().begin(), pkt->Data().end());
  pkt->Drop();
  co_await f->conn->WriteTo(data, to);
}

}  // namespace

DirectTunnel::DirectTunnel() : st_(std::make_shared<State>()) {}

DirectTunnel::~DirectTunnel() {
  {
    std::lock_guard lock(st_->mu);
    for (auto& [k, f] : st_->flows) {
      f->conn->Close();
      f->latest.reset();
    }
  }
  st_->guard.reset();
  st_->io.stop();
  st_->thread.join();
  st_->flows.clear();
}

asio::awaitable<void> DirectTunnel::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
  {
    std::lock_guard lock(st_->mu);
    st_->tcp.push_back(*metadata);
  }
  auto ip = Resolve(*metadata);
  if (!dial_ || !ip.IsValid()) {
    conn->Close();
    co_return;
  }
  const netip::AddrPort to{ip, metadata->DstPort};
  auto up = co_await net::DialTCP(conn->GetExecutor(), to);
  if (!up) {
    conn->Close();
    co_return;
  }
  int one = 1;
  ::setsockopt((*up)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  co_await net::Relay(conn, *up);
}

void DirectTunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  auto ip = Resolve(*metadata);
  const std::string key = packet->LocalAddr().String();
  std::shared_ptr<State::Flow> f;
  bool fresh = false;
  {
    std::lock_guard lock(st_->mu);
    st_->udp.push_back(*metadata);
    auto& slot = st_->flows[key];
    if (!slot) {
      auto c = net::UdpConn::Listen(st_->io.get_executor(), {netip::IPAddr::V4(0, 0, 0, 0), 0});
      if (!c) {
        packet->Drop();
        return;
      }
      slot = std::make_shared<State::Flow>();
      slot->conn = *c;
      fresh = true;
    }
    slot->latest = packet;
    f = slot;
  }
  if (!ip.IsValid()) {
    packet->Drop();
    return;
  }
  auto ex = f->conn->GetExecutor();
  if (fresh) runtime::Spawn(ex, replyLoop(std::weak_ptr<State>(st_), f), "udp replies");
  runtime::Spawn(ex, sendOne(f, packet, net::Address::UDP({ip.Is4In6() ? ip.Unmap() : ip, metadata->DstPort})),
                 "udp send");
}

constant::NatTable& DirectTunnel::NatTable() { throw std::logic_error("the test tunnel has no NAT table"); }

namespace {
std::vector<constant::Metadata> WaitFor(DirectTunnel::State& st, std::vector<constant::Metadata>& v, size_t n) {
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(st.mu);
      if (v.size() >= n) return v;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(st.mu);
  return v;
}
}  // namespace

std::vector<constant::Metadata> DirectTunnel::TCP(size_t n) { return WaitFor(*st_, st_->tcp, n); }
std::vector<constant::Metadata> DirectTunnel::UDP(size_t n) { return WaitFor(*st_, st_->udp, n); }

asio::awaitable<Result<std::shared_ptr<net::TcpConn>>> DialLoopback(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  co_return co_await net::DialTCP(ex, to);
}

bool ListensOnTCP(uint16_t port) {
  // Inodes of the machine's listening sockets on port, then whether one of
  // them is among this process's descriptors.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace veltrane::listener::testutil
