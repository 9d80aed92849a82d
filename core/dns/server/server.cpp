#include "core/dns/server/server.h"

#include "core/common/buf/buf.h"
#include "core/common/net/sockaddr.h"
#include "core/dns/server/memo.h"

#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/sockopt/sockopt.h"
#include "core/context/context.h"
#include "core/log/log.h"

#include <fcntl.h>
#include <linux/filter.h>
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

// Fills ss for sending to `to` from a socket of the given family; 0 when
// the address has no IP.
socklen_t toSockaddr(int family, const net::Address& to, sockaddr_storage& ss) {
  if (!to.IP().IsValid()) return 0;
  return net::ToSockaddr(to.IP(), to.Port(), family, ss);
}

// What a memo reader takes and gives in one go: the requests one
// recvmmsg(2) brings, each with its sender's address as the kernel wrote
// it, and the memo's answers to them, sent with one sendmmsg(2) to those
// same addresses. Requests longer than a slot are dropped; the memo keeps
// none that long anyway.
struct udpBurst {
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlot = 4096;
  std::unique_ptr<uint8_t[]> in{new uint8_t[kSlots * kSlot]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kSlots * answerMemo::kMaxReply]};
  std::array<mmsghdr, kSlots> recv{};
  std::array<iovec, kSlots> recvIov{};
  std::array<sockaddr_storage, kSlots> names{};
  std::array<mmsghdr, kSlots> send{};
  std::array<iovec, kSlots> sendIov{};
  std::array<sockaddr_storage, kSlots> to{};
  size_t answers = 0;

  // One recvmmsg without waiting: the datagrams read, 0 when none were
  // waiting or the read failed.
  size_t Read(int fd) {
    for (size_t i = 0; i < kSlots; ++i) {
      recvIov[i] = {in.get() + i * kSlot, kSlot};
      recv[i] = {};
      recv[i].msg_hdr.msg_name = &names[i];
      recv[i].msg_hdr.msg_namelen = sizeof names[i];
      recv[i].msg_hdr.msg_iov = &recvIov[i];
      recv[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int got = ::recvmmsg(fd, recv.data(), kSlots, MSG_DONTWAIT, nullptr);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      return 0;
    }
  }
  std::span<const uint8_t> Request(size_t i) const {
    if ((recv[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) return {};
    return {in.get() + i * kSlot, recv[i].msg_len};
  }
  // Room for the next answer.
  std::span<uint8_t> Room() { return {out.get() + answers * answerMemo::kMaxReply, answerMemo::kMaxReply}; }
  // Queues the n bytes written into Room for the address at name.
  void Answer(size_t n, const sockaddr_storage& name, socklen_t len) {
    std::memcpy(&to[answers], &name, len);
    sendIov[answers] = {out.get() + answers * answerMemo::kMaxReply, n};
    send[answers] = {};
    send[answers].msg_hdr.msg_name = &to[answers];
    send[answers].msg_hdr.msg_namelen = len;
    send[answers].msg_hdr.msg_iov = &sendIov[answers];
    send[answers].msg_hdr.msg_iovlen = 1;
    ++answers;
  }
  // Sends the queued answers without waiting; those the socket has no room
  // for are left to a task that waits (a failed one is dropped, as a failed
  // write drops it).
  void Send(int fd, const net::PacketConnPtr& conn, const asio::any_io_executor& ex);
};

asio::awaitable<void> sendLater(net::PacketConnPtr conn, std::vector<uint8_t> b, net::Address to) {
  (void)co_await conn->WriteTo(b, to);
}

void udpBurst::Send(int fd, const net::PacketConnPtr& conn, const asio::any_io_executor& ex) {
  size_t done = 0;
  while (done < answers) {
    const int n =
        ::sendmmsg(fd, send.data() + done, static_cast<unsigned>(answers - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      for (; done < answers; ++done) {
        const iovec& v = sendIov[done];
        const auto* p = static_cast<const uint8_t*>(v.iov_base);
        runtime::Spawn(ex, sendLater(conn, std::vector<uint8_t>(p, p + v.iov_len), net::FromSockaddr(to[done])),
                       "dns-udp");
      }
      break;
    }
    ++done;
  }
  answers = 0;
}

// One worker's reader: a request its memo holds is answered at once, each
// other datagram in a task of its own on this worker, so a slow upstream
// holds up no other query. A memo reader takes what is waiting on its
// socket with one recvmmsg and sends the memo's answers with one sendmmsg;
// it waits through the connection (which knows its close) only when
// nothing is waiting.
asio::awaitable<void> readUDP(ServerPtr srv, net::PacketConnPtr conn, bool memo) {
  auto ex = conn->GetExecutor();
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(conn);
  std::unique_ptr<udpBurst> burst;
  std::shared_ptr<readerState> st;
  int family = AF_INET;
  if (memo && udp) {
    boost::system::error_code ec;
    const auto local = udp->Socket().local_endpoint(ec);
    if (!ec) {
      family = local.protocol().family();
      st = std::make_shared<readerState>();
      burst = std::make_unique<udpBurst>();
    }
  }
  // A few datagrams a read; past 64 KiB the socket would join a sender's
  // equal datagrams, which only costs here.
  net::PacketBatch batch(3 * buf::PacketBufferSize);
  resolver::ServicePtr svc;
  uint64_t version = 0;
  bool loaded = false;
  int failures = 0;
  // Set when the last burst read only empty datagrams (a socket shut down
  // under the reader reads as such): the next read waits through conn.
  bool wait = false;
  auto answer = [&](std::span<const uint8_t> bytes, const net::Address& from) {
    runtime::Spawn(ex,
                   answerDatagram(srv, svc, version, st, conn, std::vector<uint8_t>(bytes.begin(), bytes.end()), from),
                   "dns-udp");
  };
  for (;;) {
    // The socket is closed on this executor only, so while it is open here
    // its descriptor is still its own.
    size_t got = 0;
    if (burst && !wait && udp->Socket().is_open()) got = burst->Read(udp->NativeHandle());
    wait = false;
    if (got == 0) {
      if (std::error_code ec = co_await conn->ReadBatch(batch)) {
        // Closed by Shutdown, or failing for good.
        if (ec == std::errc::operation_canceled || ec == NetErrc::closed || ++failures > 100) break;
        continue;
      }
      failures = 0;
    }
    if (const uint64_t v = srv->ServiceVersion(); !loaded || v != version) {
      svc = srv->GetService();
      version = v;
      loaded = true;
    }
    // A hit logs at debug level in the chain.
    const bool fromMemo = st && !log::detail::Wanted(log::LogLevel::kDebug);
    const auto now = std::chrono::system_clock::now();
    if (got > 0) {
      size_t empty = 0;
      for (size_t i = 0; i < got; ++i) {
        const auto bytes = burst->Request(i);
        if (bytes.empty()) {
          ++empty;
          continue;
        }
        if (fromMemo) {
          const size_t n = st->memo.Answer(bytes, version, now, burst->Room());
          if (n > 0) {
            burst->Answer(n, burst->names[i], burst->recv[i].msg_hdr.msg_namelen);
            continue;
          }
        }
        answer(bytes, net::FromSockaddr(burst->names[i]));
      }
      burst->Send(udp->NativeHandle(), conn, ex);
      wait = empty == got;
    } else {
      for (const auto& item : batch.Items()) {
        if (item.bytes.empty()) continue;
        if (fromMemo) {
          const size_t n = st->memo.Answer(item.bytes, version, now, burst->Room());
          if (n > 0) {
            sockaddr_storage name;
            // An answer to an address without an IP is dropped.
            if (const socklen_t len = toSockaddr(family, item.from, name)) burst->Answer(n, name, len);
            continue;
          }
        }
        answer(item.bytes, item.from);
      }
      if (burst) burst->Send(udp->NativeHandle(), conn, ex);
    }
    if (st && st->memo.Pending() > 0) {
      // The cache and mapping entries behind the copies answered lately
      // take their places in the LRU order, each once.
      const auto steady = std::chrono::steady_clock::now();
      if (steady - st->flushed >= kMemoFlush) {
        st->flushed = steady;
        st->memo.Flush(version, now);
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

// Sends each datagram for the group's sockets to one of them at random,
// not by its sender's address: a few busy clients would otherwise load a
// few workers only, and a UDP query needs no worker of its own. False
// when the kernel keeps its own choice.
bool spreadAtRandom(const std::vector<net::PacketConnPtr>& group) {
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(group.front());
  if (!udp || group.size() < 2) return false;
  std::array<sock_filter, 3> code{{
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(group.size())},
      {BPF_RET | BPF_A, 0, 0, 0},
  }};
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(udp->NativeHandle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

asio::awaitable<void> serveUDP(ServerPtr srv, std::shared_ptr<constant::InboundListenConfig> lc, std::string addr,
                               std::vector<asio::any_io_executor> readers, bool onWorkers) {
  std::vector<net::PacketConnPtr> conns;
  if (readers.size() > 1) {
    // One socket per worker: the kernel spreads datagrams over them, and
    // a datagram wakes only the worker that reads it.
    auto group = lc->ListenPacketGroup(readers, "udp", addr);
    if (group.ok()) conns = std::move(*group);
    if (conns.size() > 1 && !spreadAtRandom(conns)) {
      log::Debugln("DNS server(UDP): datagrams reach the workers by their senders' addresses");
    }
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
