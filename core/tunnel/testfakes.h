// Fakes of rules and outbounds for the tunnel's tests: a rule that matches
// by a predicate, proxies of any adapter type whose dials the test decides,
// outbounds that really dial loopback TCP and UDP, and a capture of log
// records.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/log/log.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::tunnel::testfakes {

class FakeRule : public constant::Rule {
 public:
  using Pred = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FakeRule(constant::RuleType type, std::string payload, std::string adapter, Pred pred)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), pred_(std::move(pred)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    ++calls;
    if (pred_(m, h)) return {true, adapter_};
    return {false, {}};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

  std::atomic<int> calls{0};

 private:
  constant::RuleType type_;
  std::string payload_, adapter_;
  Pred pred_;
};

inline constant::RulePtr MatchAll(std::string adapter) {
  return std::make_shared<FakeRule>(constant::RuleType::kMatch, "", std::move(adapter),
                                    [](constant::Metadata&, const constant::RuleMatchHelper&) { return true; });
}
inline constant::RulePtr DomainRule(std::string host, std::string adapter) {
  return std::make_shared<FakeRule>(constant::RuleType::kDomain, host, std::move(adapter),
                                    [host](constant::Metadata& m, const constant::RuleMatchHelper&) {
                                      return m.Host == host;
                                    });
}

// An enhancer whose fake range is 198.18.0.0/16 and whose records the test
// writes.
class FakeEnhancer : public resolver::Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netip::IPAddr& ip) const override {
    static const netip::Prefix pool = *netip::Prefix::Parse("198.18.0.0/16");
    return pool.Contains(ip);
  }
  bool IsFakeBroadcastIP(const netip::IPAddr&) const override { return false; }
  bool IsExistFakeIP(const netip::IPAddr& ip) const override { return records.count(ip.String()) > 0; }
  std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip) const override {
    auto it = records.find(ip.String());
    if (it == records.end()) return {"", false};
    return {it->second, true};
  }
  void InsertHostByIP(const netip::IPAddr& ip, std::string host) override { records[ip.String()] = host; }
  Error FlushFakeIP() override { return {}; }
  void StoreFakePoolState() override {}

  std::map<std::string, std::string> records;
};

// A proxied stream over any net::Conn.
class ChainedConn : public constant::ConnectionBase<constant::Conn> {
 public:
  explicit ChainedConn(net::ConnPtr c, std::optional<bool> needHandshake = std::nullopt)
      : c_(std::move(c)), needHandshake_(needHandshake) {}
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    ++writes;
    writeSizes.push_back(b.size());
    if (firstWriteFails_ && writes == 1) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    co_return co_await c_->Write(b);
  }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  net::Address RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return c_->CloseWrite(); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }
  std::optional<bool> NeedHandshake() const override { return needHandshake_; }
  net::ConnPtr Upstream() const override { return c_; }
  // Without a handshake to send, copies may go to the socket directly.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return !needHandshake_.value_or(false) && !firstWriteFails_; }
  void FailFirstWrite() { firstWriteFails_ = true; }

  int writes = 0;
  std::vector<size_t> writeSizes;

 private:
  net::ConnPtr c_;
  std::optional<bool> needHandshake_;
  bool firstWriteFails_ = false;
};

// A proxied datagram association over a UDP socket.
class ChainedPacketConn : public constant::ConnectionBase<constant::PacketConn> {
 public:
  explicit ChainedPacketConn(net::PacketConnPtr c) : c_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  asio::awaitable<net::Datagram> WaitReadFrom() override { return c_->WaitReadFrom(); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    sent.push_back(to.String());
    return c_->WriteTo(b, to);
  }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }
  net::PacketConnPtr Upstream() const override { return c_; }
  // Names resolve to what the test put in the table.
  asio::awaitable<Error> ResolveUDP(Context::Ptr, constant::MetadataPtr m) override {
    auto it = names.find(m->Host);
    if (it == names.end()) co_return Error::New("can't resolve ip: no such host");
    m->DstIP = it->second;
    co_return Error{};
  }

  std::map<std::string, netip::IPAddr> names;
  std::vector<std::string> sent;

 private:
  net::PacketConnPtr c_;
};

// A proxy of any type; what its dials do is up to the test. The default
// dial reaches the record's destination over loopback TCP, the default
// listen opens a UDP socket on 127.0.0.1.
class FakeProxy : public constant::Proxy {
 public:
  using DialFn = std::function<asio::awaitable<Result<constant::ConnPtr>>(Context::Ptr, constant::MetadataPtr)>;
  using ListenFn = std::function<asio::awaitable<Result<constant::PacketConnPtr>>(Context::Ptr, constant::MetadataPtr)>;

  FakeProxy(std::string name, constant::AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr m) override {
    ++dials;
    {
      std::lock_guard lk(mu);
      dialed.push_back(*m);
    }
    if (dial) co_return co_await dial(std::move(ctx), std::move(m));
    co_return co_await DialTCP(std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr m) override {
    ++listens;
    {
      std::lock_guard lk(mu);
      dialed.push_back(*m);
    }
    if (listen) co_return co_await listen(std::move(ctx), std::move(m));
    co_return co_await ListenUDP();
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return next; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr, std::string, utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }

  // The loopback TCP dial: the record's DstIP and DstPort.
  asio::awaitable<Result<constant::ConnPtr>> DialTCP(constant::MetadataPtr m) {
    auto ex = co_await asio::this_coro::executor;
    const netip::AddrPort to = m->AddrPort();
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    auto conn = std::make_shared<ChainedConn>(*c, needHandshake);
    conn->AppendToChains(*this);
    {
      std::lock_guard lk(mu);
      conns.push_back(conn);
    }
    co_return constant::ConnPtr(conn);
  }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenUDP() {
    auto ex = co_await asio::this_coro::executor;
    auto u = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!u) co_return u.error();
    auto pc = std::make_shared<ChainedPacketConn>(*u);
    pc->names = names;
    pc->AppendToChains(*this);
    {
      std::lock_guard lk(mu);
      packetConns.push_back(pc);
    }
    co_return constant::PacketConnPtr(pc);
  }

  DialFn dial;
  ListenFn listen;
  bool udp = true;
  std::optional<bool> needHandshake;
  constant::ProxyPtr next;  // what Unwrap gives
  std::map<std::string, netip::IPAddr> names;  // for ResolveUDP of its packet conns
  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  std::mutex mu;
  std::vector<constant::Metadata> dialed;
  std::vector<std::shared_ptr<ChainedConn>> conns;
  std::vector<std::shared_ptr<ChainedPacketConn>> packetConns;

 private:
  std::string name_;
  constant::AdapterType type_;
};

// A connection that carries nothing, as a rematch adapter returns.
class NullConn : public constant::ConnectionBase<constant::Conn> {
 public:
  asio::any_io_executor GetExecutor() const override { return {}; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, NetErrc::eof}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
};

inline asio::awaitable<Result<constant::ConnPtr>> Rewrite(constant::MetadataPtr m, std::string rematchName,
                                                          std::string subRule) {
  if (!rematchName.empty()) m->RematchName = rematchName;
  if (!subRule.empty()) m->SpecialRules = subRule;
  co_return constant::ConnPtr(std::make_shared<NullConn>());
}

// A rematch adapter writing its targets into the record.
inline std::shared_ptr<FakeProxy> Rematch(std::string name, std::string rematchName, std::string subRule) {
  auto p = std::make_shared<FakeProxy>(std::move(name), constant::AdapterType::kRematch);
  p->dial = [rematchName, subRule](Context::Ptr, constant::MetadataPtr m) { return Rewrite(m, rematchName, subRule); };
  return p;
}

inline asio::awaitable<Result<constant::ConnPtr>> FailWith(Error e) { co_return e; }

// Collects the log records published while it lives, with the level set to
// debug so that every record is made. Records are published synchronously,
// so a look right after an action sees what the action logged.
class LogCapture {
 public:
  LogCapture() : level_(log::Level()) {
    log::SetLevel(log::LogLevel::kDebug);
    // Lines are not the subject; keep the test output readable.
    log::SetOutput([](std::string_view) {});
    sub_ = *log::Subscribe();
    // The subscriber's queue is bounded: keep emptying it.
    drain_ = std::thread([this] {
      while (!stop_.load()) {
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~LogCapture() {
    stop_.store(true);
    drain_.join();
    log::UnSubscribe(sub_);
    log::SetOutput({});
    log::SetLevel(level_);
  }

  std::vector<std::string> Messages() const {
    Drain();
    std::lock_guard lk(mu_);
    return events_;
  }
  // How many records read exactly text.
  size_t Count(const std::string& text) const {
    auto m = Messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), text));
  }
  // The records that start with prefix, in order.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Waits (up to limit) until a record reads exactly text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  uint64_t Skipped() const { return sub_->Skipped(); }

 private:
  void Drain() const {
    std::lock_guard lk(mu_);
    while (auto e = sub_->TryPop()) events_.push_back(std::move(e->Payload));
  }

  log::LogLevel level_;
  log::Subscription sub_;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::vector<std::string> events_;
};

// The io_context of tests whose rule walks hop to the blocking pool: the
// pool thread lets go of the caller's executor only after the caller has
// resumed, so the context must outlive the test (the engine's workers live
// as long as the process).
inline asio::io_context& LongLivedIo() {
  static auto* io = new asio::io_context();
  return *io;
}

// A TCP echo server on 127.0.0.1 that counts what it receives; an ended
// client stream is answered with a half-close.
class EchoServer {
 public:
  explicit EchoServer(const asio::any_io_executor& ex) {
    auto l = net::TcpListener::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    port = listener_->Addr().Port();
    runtime::Spawn(ex, Accept(listener_, state_), "echo accept");
  }
  ~EchoServer() { listener_->Close(); }
  int64_t Received() const { return state_->received.load(); }
  int Accepted() const { return state_->accepted.load(); }
  uint16_t port = 0;

 private:
  struct State {
    std::atomic<int64_t> received{0};
    std::atomic<int> accepted{0};
  };
  static asio::awaitable<void> Serve(net::ConnPtr c, std::shared_ptr<State> st) {
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n > 0) {
        st->received += static_cast<int64_t>(r.n);
        auto w = co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
        if (w.ec) break;
      }
      if (r.ec) break;
    }
    c->CloseWrite();
    // Wait for the peer to close before dropping the socket.
    (void)co_await c->Read(b);
    c->Close();
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++st->accepted;
      auto ex = (*c)->GetExecutor();
      runtime::Spawn(ex, Serve(*c, st), "echo conn");
    }
  }
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A UDP echo server on its own thread.
class UdpEcho {
 public:
  UdpEcho() {
    auto u = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    conn_ = *u;
    port = conn_->LocalAddr().Port();
    runtime::Spawn(io_.get_executor(), Serve(conn_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    asio::post(io_, [c = conn_] { c->Close(); });
    thread_.join();
  }
  uint16_t port = 0;

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<net::UdpConn> c) {
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await c->ReadFrom(b);
      if (r.ec) co_return;
      (void)co_await c->WriteTo(std::span<const uint8_t>(b.data(), r.n), r.from);
    }
  }
  asio::io_context io_;
  std::shared_ptr<net::UdpConn> conn_;
  std::thread thread_;
};

}  // namespace veltrane::tunnel::testfakes
