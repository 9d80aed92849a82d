#include "tests/zerotier/fake_library.h"

#include "core/common/crypto/cipher.h"
#include "core/common/runtime/runtime.h"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <sstream>
#include <thread>

namespace veltrane::testing::zerotier {

namespace {

std::vector<std::string> Fields(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Blocks until ctx ends.
void WaitDone(const Context::Ptr& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto h = ctx->AfterFunc(runtime::BackgroundExecutor(), [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done || ctx->Done(); });
  lk.unlock();
  h->Stop();
}

class Node;

// One UDP socket to the peer, through the outbound's dialer, run on a
// thread of its own.
class Wire final : public zt::WireTransport, public std::enable_shared_from_this<Wire> {
 public:
  Wire(zt::WireTransportConfig c, netip::AddrPort peer) : c_(std::move(c)), peer_(peer) {}
  ~Wire() override {
    Close();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  Error Start(Context::Ptr ctx, zt::NodePtr node) override;
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The read loop ends with its socket; the thread then runs out of work.
    if (pc_) pc_->Close();
    work_.reset();
  }
  void Wait() override {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  std::vector<netip::AddrPort> DirectPaths() override { return {peer_}; }

  // In order, by one writer on the wire's thread.
  void Send(std::vector<uint8_t> msg) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      out_.push_back(std::move(msg));
      start = !writing_;
      writing_ = true;
    }
    if (start) asio::co_spawn(io_, writer(shared_from_this()), asio::detached);
  }

 private:
  // Takes the whole run queued meanwhile each turn and sends it in as few
  // system calls as the socket allows.
  static asio::awaitable<void> writer(std::shared_ptr<Wire> self) {
    const auto to = net::Address::UDP(self->peer_);
    std::deque<std::vector<uint8_t>> run;
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      net::PacketConnPtr pc;
      run.clear();
      {
        std::lock_guard lk(self->mu_);
        if (self->out_.empty() || !self->pc_) {
          self->writing_ = false;
          self->out_.clear();
          co_return;
        }
        std::swap(run, self->out_);
        pc = self->pc_;
      }
      spans.assign(run.begin(), run.end());
      (void)co_await pc->WriteBatchTo(spans, to);
    }
  }
  asio::awaitable<void> readLoop(std::weak_ptr<zt::Node> node);

  zt::WireTransportConfig c_;
  netip::AddrPort peer_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
  std::mutex mu_;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<std::vector<uint8_t>> out_;
  net::PacketConnPtr pc_;
};

class Node final : public zt::Node, public std::enable_shared_from_this<Node> {
 public:
  Node(zt::NodeSettings s, uint64_t addr) : s_(std::move(s)), addr_(addr) {}
  uint64_t Address() const override { return addr_; }
  Error Orbit(uint64_t, uint64_t) override { return {}; }
  Error Join(uint64_t id) override {
    {
      std::lock_guard lk(mu_);
      nwid_ = id;
    }
    send(fmt::format("H{:010x} {:016x}", addr_, id));
    return {};
  }
  Error Refresh(uint64_t id) override {
    send(fmt::format("R{:016x}", id));
    return {};
  }
  zt::NetworkState Network(uint64_t) override {
    std::lock_guard lk(mu_);
    return net_;
  }
  bool EventCurrent(const zt::Event& e) override {
    std::lock_guard lk(mu_);
    using K = zt::EventKind;
    using S = zt::NetworkStatus;
    switch (e.Kind) {
      case K::kNetworkConfigReady:
      case K::kNetworkConfigChanged:
        return net_.Known && net_.Status == S::kOK;
      case K::kNetworkAccessDenied:
        return net_.Status == S::kAccessDenied;
      case K::kNetworkNotFound:
        return net_.Status == S::kNotFound;
      case K::kNetworkAuthRequired:
        return net_.Status == S::kAuthenticationRequired && net_.Auth == e.Auth;
      case K::kNetworkLeft:
        return !net_.Known;
      default:
        return true;
    }
  }
  void RunBackground(Context::Ptr ctx) override { WaitDone(ctx); }
  void Close() override {
    zt::Event e;
    e.Kind = zt::EventKind::kNodeDown;
    e.Node = addr_;
    s_.OnEvent(e);
  }

  void SendFrame(uint16_t etherType, std::span<const uint8_t> payload) {
    std::vector<uint8_t> m(3 + payload.size());
    m[0] = 'F';
    m[1] = uint8_t(etherType >> 8);
    m[2] = uint8_t(etherType);
    std::copy(payload.begin(), payload.end(), m.begin() + 3);
    if (auto w = std::dynamic_pointer_cast<Wire>(s_.Wire)) w->Send(std::move(m));
  }

  // A message from the peer, on the wire's thread.
  void Receive(std::span<const uint8_t> m) {
    if (m.empty()) return;
    const char kind = char(m[0]);
    std::string_view text(reinterpret_cast<const char*>(m.data()) + 1, m.size() - 1);
    if (kind == 'F' && m.size() >= 3) {
      zt::EthernetFrame f;
      {
        std::lock_guard lk(mu_);
        f.NetworkID = nwid_;
      }
      f.EtherType = uint16_t(m[1] << 8 | m[2]);
      f.Payload.assign(m.begin() + 3, m.end());
      s_.OnFrame(std::move(f));
    } else if (kind == 'C') {
      configure(text);
    } else if (kind == 'S') {
      status(text);
    } else if (kind == 'X') {
      zt::Event e;
      e.Kind = zt::EventKind::kNodeIdentityCollision;
      e.Node = addr_;
      s_.OnEvent(e);
    }
  }

 private:
  void send(const std::string& s) {
    if (auto w = std::dynamic_pointer_cast<Wire>(s_.Wire)) w->Send(std::vector<uint8_t>(s.begin(), s.end()));
  }
  void configure(std::string_view text) {
    auto f = Fields(text, ' ');
    if (f.size() < 3) return;
    zt::NetworkConfig c;
    c.Name = f[0];
    c.MTU = uint32_t(std::stoul(f[1]));
    for (const auto& a : Fields(f[2], ','))
      if (auto p = netip::Prefix::Parse(a)) c.Addresses.push_back(*p);
    if (f.size() > 3) {
      for (const auto& d : Fields(f[3], ',')) {
        if (auto ip = netip::IPAddr::Parse(d)) {
          c.DNS.push_back({*ip, 0});
        } else if (auto ap = net::Address::ParseSocks(d); ap.IP().IsValid()) {
          c.DNS.push_back(ap.AddrPort());
        }
      }
    }
    bool changed;
    {
      std::lock_guard lk(mu_);
      c.NetworkID = nwid_;
      changed = net_.Known;
      net_.Known = true;
      net_.Status = zt::NetworkStatus::kOK;
      net_.Config = c;
    }
    s_.OnNetworkConfig(c);
    zt::Event e;
    e.Kind = changed ? zt::EventKind::kNetworkConfigChanged : zt::EventKind::kNetworkConfigReady;
    e.NetworkID = c.NetworkID;
    s_.OnEvent(e);
  }
  void status(std::string_view text) {
    auto f = Fields(text, ' ');
    if (f.empty()) return;
    zt::Event e;
    {
      std::lock_guard lk(mu_);
      e.NetworkID = nwid_;
      using S = zt::NetworkStatus;
      using K = zt::EventKind;
      if (f[0] == "ok") {
        net_.Status = S::kOK;
        return;
      } else if (f[0] == "requesting") {
        net_.Status = S::kRequestingConfiguration;
        e.Kind = K::kNetworkConfigPending;
      } else if (f[0] == "denied") {
        net_.Status = S::kAccessDenied;
        e.Kind = K::kNetworkAccessDenied;
      } else if (f[0] == "notfound") {
        net_.Status = S::kNotFound;
        e.Kind = K::kNetworkNotFound;
      } else if (f[0] == "auth") {
        net_.Known = true;
        net_.Status = S::kAuthenticationRequired;
        net_.Auth = zt::AuthInfo{f.size() > 1 ? f[1] : "", ""};
        e.Kind = K::kNetworkAuthRequired;
        e.Auth = net_.Auth;
      } else if (f[0] == "left") {
        net_ = {};
        e.Kind = K::kNetworkLeft;
      } else {
        return;
      }
    }
    s_.OnEvent(e);
  }

  zt::NodeSettings s_;
  uint64_t addr_;
  std::mutex mu_;
  uint64_t nwid_ = 0;
  zt::NetworkState net_;
};

Error Wire::Start(Context::Ptr ctx, zt::NodePtr node) {
  if (!c_.Dialer) return Error::New("fake wire: no dialer");
  auto self = shared_from_this();
  std::promise<Error> opened;
  auto fut = opened.get_future();
  auto open = [](std::shared_ptr<Wire> self, Context::Ptr ctx, std::promise<Error>& opened,
                 std::weak_ptr<zt::Node> node) -> asio::awaitable<void> {
    std::string network = "udp", local;
    auto pc = co_await self->c_.Dialer->ListenPacket(ctx, std::move(network), std::move(local), self->peer_);
    if (!pc) {
      opened.set_value(pc.error());
      co_return;
    }
    // Room for bursts, as a library's own sockets have: the default
    // buffer overflows while the reader hands frames over (root may pass
    // the system's cap).
    for (net::PacketConnPtr p = *pc; p; p = p->Upstream())
      if (auto u = std::dynamic_pointer_cast<net::UdpConn>(p)) {
        const int big = 8 << 20;
        if (::setsockopt(u->NativeHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
          (void)::setsockopt(u->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        break;
      }
    {
      std::lock_guard lk(self->mu_);
      self->pc_ = *pc;
    }
    opened.set_value(Error{});
    co_await self->readLoop(std::move(node));
  };
  asio::co_spawn(io_, open(self, ctx, opened, node), asio::detached);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "ztfake-wire");
    io_.run();
  });
  return fut.get();
}

// Every datagram waiting, in one read where the socket can.
asio::awaitable<void> Wire::readLoop(std::weak_ptr<zt::Node> node) {
  net::PacketBatch batch;
  net::PacketConnPtr pc;
  {
    std::lock_guard lk(mu_);
    pc = pc_;
  }
  for (;;) {
    auto ec = co_await pc->ReadBatch(batch);
    if (ec) co_return;
    auto n = std::dynamic_pointer_cast<Node>(node.lock());
    if (!n) co_return;
    for (const auto& d : batch.Items()) n->Receive(d.bytes);
  }
}

class Link final : public zt::IPLink {
 public:
  explicit Link(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  Error Apply(const zt::NetworkConfig& c) override {
    std::lock_guard lk(mu_);
    cfg_ = c;
    return {};
  }
  Error ValidateDestination(const netip::IPAddr& ip) override {
    std::lock_guard lk(mu_);
    for (const auto& p : cfg_.Addresses)
      if (p.Contains(ip)) return {};
    return Error::Format("fake link: no route to {}", ip.String());
  }
  Error SendPacket(std::span<const uint8_t> p) override {
    if (p.empty()) return Error::New("fake link: empty packet");
    n_->SendFrame((p[0] >> 4) == 6 ? 0x86DD : 0x0800, p);
    return {};
  }
  Result<std::vector<uint8_t>> HandleFrame(zt::EthernetFrame& f) override {
    if (f.EtherType != 0x0800 && f.EtherType != 0x86DD) return Error::Format("fake link: EtherType {:04x}", f.EtherType);
    return std::move(f.Payload);
  }
  void RunBackground(Context::Ptr ctx) override { WaitDone(ctx); }

 private:
  std::shared_ptr<Node> n_;
  std::mutex mu_;
  zt::NetworkConfig cfg_;
};

}  // namespace

Result<zt::Identity> FakeLibrary::ParseIdentity(std::string_view text) {
  if (!text.starts_with("id:") || text.size() < 13) return Error::New("fake identity: bad text");
  auto a = zt::ParseNodeAddress(text.substr(3, 10));
  if (!a) return a.error();
  zt::Identity id;
  id.Address = *a;
  id.Public = "pub";
  if (text.size() > 14) id.Private = std::string(text.substr(14));
  return id;
}

Error FakeLibrary::ValidateIdentity(const zt::Identity&) { return {}; }

Result<zt::Planet> FakeLibrary::ParsePlanet(std::span<const uint8_t> b) {
  std::string t(b.begin(), b.end());
  if (!t.starts_with("planet:")) return Error::New("fake planet: bad file");
  return zt::Planet{std::stoull(t.substr(7), nullptr, 16), {b.begin(), b.end()}};
}

Result<zt::WireTransportPtr> FakeLibrary::NewWireTransport(const zt::WireTransportConfig& c) {
  if (Error e = zt::CheckWireTransportConfig(c)) return e;
  return zt::WireTransportPtr(std::make_shared<Wire>(c, peer_));
}

Result<zt::NodePtr> FakeLibrary::NewNode(zt::NodeSettings s) {
  uint64_t addr = s.ID.Address;
  if (!addr) {
    // The generated identity is kept in the state store, as a library's is.
    auto kept = s.State->Open("identity.public");
    if (kept) {
      if (auto a = zt::ParseNodeAddress(*kept)) addr = *a;
    }
    if (!addr) {
      uint8_t b[5];
      crypto::RandomBytes(b);
      for (uint8_t x : b) addr = addr << 8 | x;
      if ((addr >> 32) == 0xff || addr == 0) addr ^= 0x0100000001ULL;
      if (Error e = s.State->WriteFile("identity.public", zt::FormatNodeAddress(addr), 0600)) return e;
      (void)s.State->WriteFile("identity.secret", "fake-secret", 0600);
    }
  }
  nodes_++;
  return zt::NodePtr(std::make_shared<Node>(std::move(s), addr));
}

zt::IPLinkPtr FakeLibrary::NewIPLink(uint64_t, zt::NodePtr sender, zt::Clock) {
  return std::make_shared<Link>(std::static_pointer_cast<Node>(sender));
}

Result<std::string> FakeLibrary::LoginAddress(const zt::AuthInfo& a) {
  if (a.URL.empty()) return Error::New("fake node: no login address");
  return a.URL;
}

Error FakeLibrary::RetireIdentity(zt::StateFS& state) {
  (void)state.Remove("identity.secret");
  return state.Remove("identity.public");
}

}  // namespace veltrane::testing::zerotier
