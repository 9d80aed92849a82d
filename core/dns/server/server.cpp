#include "core/dns/server/server.h"

#include "core/common/buf/buf.h"
#include "core/dns/server/memo.h"

#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/context/context.h"
#include "core/log/log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace veltrane::dns::server {

namespace dm = dnsmsg;

const Error ErrNoQuestion = Error::New("at least one question is required");

namespace {
// The answer size a server offers to EDNS0 clients.
constexpr uint16_t kEdnsSize = 1232;
// How long a TCP client may stay silent between queries, and take to send
// one once it started.
constexpr auto kTcpIdleTimeout = std::chrono::seconds(8);
constexpr auto kTcpReadTimeout = std::chrono::seconds(2);
}  // namespace

asio::awaitable<Result<dm::Msg>> Service::ServeMsg(Context::Ptr ctx, const dm::Msg& msg) {
  if (msg.Question.empty()) co_return ErrNoQuestion;
  auto dctx = context::NewDNSContext(std::move(ctx));
  auto res = co_await handler_->Handle(dctx, msg);
  if (!res.ok()) co_return res;
  if (const dm::RR* opt = msg.Opt(); opt != nullptr && res->Opt() == nullptr) {
    res->Additional.push_back(dm::MakeOpt(kEdnsSize, dm::OptDo(*opt)));
  }
  co_return res;
}

asio::awaitable<dm::Msg> Server::ServeDNS(bool isUDP, const dm::Msg& request) {
  co_return co_await Answer(GetService(), isUDP, request);
}

asio::awaitable<dm::Msg> Server::Answer(resolver::ServicePtr svc, bool isUDP, const dm::Msg& request) {
  Result<dm::Msg> res = Error::New("dns server has no service");
  if (svc) res = co_await svc->ServeMsg(Context::Background(), request);
  if (!res.ok()) {
    dm::Msg m;
    m.SetRcode(request, dm::RcodeServerFailure);
    co_return m;
  }
  dm::Msg m = std::move(*res);
  if (isUDP) {
    const dm::RR* opt = request.Opt();
    m.Truncate(opt != nullptr ? dm::OptUDPSize(*opt) : dm::MinMsgSize);
  }
  co_return m;
}

bool Server::AdoptUDP(std::vector<net::PacketConnPtr> c) {
  std::lock_guard lk(mu_);
  if (shut_) {
    for (const auto& pc : c) pc->Close();
    return false;
  }
  udp_ = std::move(c);
  return true;
}

bool Server::AdoptTCP(net::ListenerPtr l) {
  std::lock_guard lk(mu_);
  if (shut_) {
    l->Close();
    return false;
  }
  tcp_ = std::move(l);
  return true;
}

void Server::Shutdown() {
  std::vector<net::PacketConnPtr> udp;
  net::ListenerPtr tcp;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    udp = std::move(udp_);
    tcp = std::move(tcp_);
  }
  if (tcp) tcp->Close();
  for (const auto& pc : udp) pc->Close();
}

void Server::CloseUDP() {
  std::vector<net::PacketConnPtr> udp;
  {
    std::lock_guard lk(mu_);
    udp = udp_;
  }
  for (const auto& pc : udp) pc->Close();
}

std::string Server::UDPAddr() const {
  std::lock_guard lk(mu_);
  return udp_.empty() ? std::string() : udp_.front()->LocalAddr().String();
}

size_t Server::UDPReaders() const {
  std::lock_guard lk(mu_);
  return udp_.size();
}

std::string Server::TCPAddr() const {
  std::lock_guard lk(mu_);
  return tcp_ ? tcp_->Addr().String() : std::string();
}

namespace {

bool IsQuery(const Result<dm::Msg>& m) { return m.ok() && !m->Response; }

std::atomic<runtime::Workers*> g_workers{nullptr};

// The executors that read the UDP socket: every lent worker, else ex.
std::vector<asio::any_io_executor> Readers(const asio::any_io_executor& ex) {
  std::vector<asio::any_io_executor> out;
  if (runtime::Workers* w = g_workers.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < w->Size(); ++i) out.push_back(w->At(i));
  }
  if (out.empty()) out.push_back(ex);
  return out;
}

// Where the listen configuration makes no socket groups: the socket and
// one copy of its descriptor for each further reader, each registered with
// that reader's own reactor. A wrapped socket is read where it was opened
// only.
std::vector<net::PacketConnPtr> ShareSocket(net::PacketConnPtr first, const std::vector<asio::any_io_executor>& at) {
  std::vector<net::PacketConnPtr> out{first};
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(first);
  if (!udp) return out;
  boost::system::error_code ec;
  const auto protocol = udp->Socket().local_endpoint(ec).protocol();
  if (ec) return out;
  bool own = false;  // the socket itself is read where it was opened
  for (const auto& ex : at) {
    if (!own && ex == first->GetExecutor()) {
      own = true;
      continue;
    }
    const int fd = ::fcntl(udp->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      log::Warnln("DNS server(UDP) reads on {} of {} workers: {}", out.size(), at.size(), std::strerror(errno));
      break;
    }
    asio::ip::udp::socket s(ex);
    s.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      log::Warnln("DNS server(UDP) reads on {} of {} workers: {}", out.size(), at.size(), ec.message());
      break;
    }
    out.push_back(std::make_shared<net::UdpConn>(std::move(s)));
  }
  return out;
}

// What a reader on a lent worker keeps for the tasks it starts there.
struct readerState {
  answerMemo memo;
  std::chrono::steady_clock::time_point flushed;
};

// How long a copy's cache entries may wait for the touch a chain's answer
// would have given them at once.
constexpr auto kMemoFlush = std::chrono::milliseconds(500);

// The chain's answer to one datagram; a fresh cache hit is kept in the
// reader's memo, unless a reload swapped the service meanwhile.
asio::awaitable<void> answerDatagram(ServerPtr srv, resolver::ServicePtr svc, uint64_t version,
                                     std::shared_ptr<readerState> st, net::PacketConnPtr conn,
                                     std::vector<uint8_t> bytes, net::Address from) {
  auto req = dm::Unpack(bytes);
  if (!IsQuery(req)) co_return;
  uint64_t seq = 0;
  if (st) {
    HitTrace& t = ThreadHitTrace();
    t.Begin(&*req);
    seq = t.seq;
  }
  dm::Msg reply = co_await Server::Answer(std::move(svc), true, *req);
  std::optional<HitTrace> trace;
  if (st) {
    // Another task that traced on this thread meanwhile voids this trace.
    HitTrace& t = ThreadHitTrace();
    if (t.seq == seq && t.For(&*req)) {
      trace = t;
      t.query = nullptr;
    }
  }
  auto out = dm::Pack(reply, {.compress = true});
  if (!out.ok()) co_return;
  if (trace && srv->ServiceVersion() == version) st->memo.Store(bytes, version, *trace, *out);
  (void)co_await conn->WriteTo(*out, from);
}

// One send that never waits, from a socket of the given family: false
// when the socket's buffer is full, true when it went or failed for good
// (a failed answer is dropped, as a failed write drops it).
bool trySend(int fd, int family, std::span<const uint8_t> b, const net::Address& to) {
  const netip::IPAddr& ip = to.IP();
  if (!ip.IsValid()) return true;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET && ip.Is4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(to.Port());
    const auto v = ip.As4();
    std::memcpy(&a.sin_addr, v.data(), 4);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(to.Port());
    const auto v = ip.As16();
    std::memcpy(&a.sin6_addr, v.data(), 16);
    a.sin6_scope_id = static_cast<uint32_t>(ip.ToAsio().is_v6() ? ip.ToAsio().to_v6().scope_id() : 0);
    len = sizeof a;
  }
  for (;;) {
    if (::sendto(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) >= 0) {
      return true;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

asio::awaitable<void> sendLater(net::PacketConnPtr conn, std::vector<uint8_t> b, net::Address to) {
  (void)co_await conn->WriteTo(b, to);
}

// One worker's reader: a request its memo holds is answered at once, each
// other datagram in a task of its own on this worker, so a slow upstream
// holds up no other query.
asio::awaitable<void> readUDP(ServerPtr srv, net::PacketConnPtr conn, bool memo) {
  auto ex = conn->GetExecutor();
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(conn);
  std::shared_ptr<readerState> st;
  int family = AF_INET;
  if (memo && udp) {
    boost::system::error_code ec;
    const auto local = udp->Socket().local_endpoint(ec);
    if (!ec) {
      family = local.protocol().family();
      st = std::make_shared<readerState>();
    }
  }
  std::vector<uint8_t> out(answerMemo::kMaxReply);
  // A few datagrams a read; past 64 KiB the socket would join a sender's
  // equal datagrams, which only costs here.
  net::PacketBatch batch(3 * buf::PacketBufferSize);
  resolver::ServicePtr svc;
  uint64_t version = 0;
  bool loaded = false;
  int failures = 0;
  for (;;) {
    if (std::error_code ec = co_await conn->ReadBatch(batch)) {
      // Closed by Shutdown, or failing for good.
      if (ec == std::errc::operation_canceled || ec == NetErrc::closed || ++failures > 100) break;
      continue;
    }
    failures = 0;
    if (const uint64_t v = srv->ServiceVersion(); !loaded || v != version) {
      svc = srv->GetService();
      version = v;
      loaded = true;
    }
    // A hit logs at debug level in the chain.
    const bool fromMemo = st && !log::detail::Wanted(log::LogLevel::kDebug);
    for (const auto& item : batch.Items()) {
      if (item.bytes.empty()) continue;
      if (fromMemo) {
        const size_t n = st->memo.Answer(item.bytes, version, std::chrono::system_clock::now(), out);
        if (n > 0) {
          const std::span<const uint8_t> answer(out.data(), n);
          if (!trySend(udp->NativeHandle(), family, answer, item.from)) {
            runtime::Spawn(ex, sendLater(conn, std::vector<uint8_t>(answer.begin(), answer.end()), item.from),
                           "dns-udp");
          }
          continue;
        }
      }
      runtime::Spawn(ex,
                     answerDatagram(srv, svc, version, st, conn,
                                    std::vector<uint8_t>(item.bytes.begin(), item.bytes.end()), item.from),
                     "dns-udp");
    }
    if (st && st->memo.Pending() > 0) {
      // The cache and mapping entries behind the copies answered lately
      // take their places in the LRU order, each once.
      const auto now = std::chrono::steady_clock::now();
      if (now - st->flushed >= kMemoFlush) {
        st->flushed = now;
        st->memo.Flush(version, std::chrono::system_clock::now());
      }
    }
    // A read that finds datagrams waiting does not suspend: without this
    // the reader would keep its worker while clients keep the socket full,
    // and the answers waiting for an upstream, or for their own end, would
    // wait with every other task there.
    co_await asio::post(ex, asio::use_awaitable);
  }
  // A reader that fails for good ends them all.
  srv->CloseUDP();
}

asio::awaitable<void> serveUDP(ServerPtr srv, std::shared_ptr<constant::InboundListenConfig> lc, std::string addr,
                               std::vector<asio::any_io_executor> readers, bool onWorkers) {
  std::vector<net::PacketConnPtr> conns;
  if (readers.size() > 1) {
    // One socket per worker: the kernel spreads clients over them by
    // address, and a datagram wakes only the worker that reads it.
    auto group = lc->ListenPacketGroup(readers, "udp", addr);
    if (group.ok()) conns = std::move(*group);
  }
  if (conns.empty()) {
    auto pc = co_await lc->ListenPacket(Context::Background(), "udp", addr);
    if (!pc.ok()) {
      log::Errorln("Start DNS server(UDP) error: {}", pc.error().Message());
      co_return;
    }
    conns = ShareSocket(*pc, readers);
  }
  for (const auto& c : conns) {
    if (Error e = sockopt::UDPReuseaddr(*c)) log::Warnln("Failed to Reuse UDP Address: {}", e.Message());
  }
  log::Infoln("DNS server(UDP) listening at: {}", conns.front()->LocalAddr().String());
  if (!srv->AdoptUDP(conns)) co_return;
  // The reader on this executor starts at once and runs until it waits:
  // start the others first.
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    runtime::Spawn((*it)->GetExecutor(), readUDP(srv, *it, onWorkers), "dns-server-udp-reader");
  }
}

asio::awaitable<void> serveStream(ServerPtr srv, net::ConnPtr conn) {
  std::vector<uint8_t> in, out;
  for (;;) {
    std::array<uint8_t, 2> len{};
    conn->SetReadDeadline(net::Clock::now() + kTcpIdleTimeout);
    if (auto awaited = co_await net::ReadFull(*conn, len)) break;
    const size_t n = (size_t{len[0]} << 8) | len[1];
    if (n == 0) break;
    in.resize(n);
    conn->SetReadDeadline(net::Clock::now() + kTcpReadTimeout);
    if (auto awaited = co_await net::ReadFull(*conn, in)) break;
    auto req = dm::Unpack(in);
    if (!IsQuery(req)) break;
    dm::Msg reply = co_await srv->ServeDNS(false, *req);
    out.assign(2, 0);
    std::vector<uint8_t> body;
    if (dm::Pack(reply, body, {.compress = true})) break;
    out[0] = static_cast<uint8_t>(body.size() >> 8);
    out[1] = static_cast<uint8_t>(body.size());
    out.insert(out.end(), body.begin(), body.end());
    auto w = co_await conn->Write(out);
    if (w.ec) break;
  }
  conn->Close();
}

asio::awaitable<void> serveTCP(ServerPtr srv, std::shared_ptr<constant::InboundListenConfig> lc, std::string addr) {
  auto l = co_await lc->Listen(Context::Background(), "tcp", addr);
  if (!l.ok()) {
    log::Errorln("Start DNS server(TCP) error: {}", l.error().Message());
    co_return;
  }
  net::ListenerPtr listener = *l;
  log::Infoln("DNS server(TCP) listening at: {}", listener->Addr().String());
  if (!srv->AdoptTCP(listener)) co_return;
  int failures = 0;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c.ok()) {
      if (c.error().Is(std::make_error_code(std::errc::operation_canceled)) || c.error().Is(NetErrc::closed) ||
          ++failures > 100) {
        break;
      }
      continue;
    }
    failures = 0;
    net::ConnPtr conn = *c;
    auto ex = conn->GetExecutor();
    runtime::Spawn(ex, serveStream(srv, conn), "dns-tcp");
  }
  listener->Close();
}

std::mutex gMu;
ServerPtr gServer;
std::string gAddress;

}  // namespace

void ReCreateServer(const asio::any_io_executor& ex, std::string addr,
                    std::shared_ptr<constant::InboundListenConfig> listenConfig, resolver::ServicePtr service) {
  std::lock_guard lk(gMu);
  if (addr == gAddress && service) {
    if (gServer) gServer->SetService(std::move(service));
    return;
  }
  if (gServer) gServer->Shutdown();
  gServer.reset();
  gAddress.clear();
  if (addr.empty() || !listenConfig || !service) return;
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(addr, host, port, &err)) {
    log::Errorln("Start DNS server error: {}", err);
    return;
  }
  if (port.empty() || port == "0") return;
  gAddress = addr;
  gServer = std::make_shared<Server>(std::move(service));
  // Each task keeps the record it was started for: a socket that opens
  // after a later apply replaced that record is closed at once.
  // Readers on lent workers keep a memo each: a worker runs on one thread.
  runtime::Workers* w = g_workers.load(std::memory_order_acquire);
  const bool onWorkers = w != nullptr && w->Size() > 0;
  runtime::Spawn(ex, serveUDP(gServer, listenConfig, addr, Readers(ex), onWorkers), "dns-server-udp");
  runtime::Spawn(ex, serveTCP(gServer, listenConfig, addr), "dns-server-tcp");
}

void UseWorkers(runtime::Workers* workers) { g_workers.store(workers, std::memory_order_release); }

ServerPtr CurrentServer() {
  std::lock_guard lk(gMu);
  return gServer;
}

std::string CurrentAddress() {
  std::lock_guard lk(gMu);
  return gAddress;
}

}  // namespace veltrane::dns::server
