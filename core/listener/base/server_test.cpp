// The listener skeleton on several workers: accepted connections and UDP
// flows land on more than one worker and never move, one address is held
// by one listener, and a close frees the port.
#include "core/listener/base/server.h"

#include "core/adapter/inbound/listen.h"
#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace veltrane::listener {
namespace {

using namespace std::chrono_literals;

// Which threads served what, filled by the handlers.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<std::string, std::thread::id> by;  // client address -> serving thread
  int foreign = 0;                                 // served off the connection's own executor

  void Add(std::string from, bool own) {
    std::lock_guard lock(mu);
    by.emplace(std::move(from), std::this_thread::get_id());
    if (!own) ++foreign;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return by.size() >= n; });
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu);
    std::set<std::thread::id> out;
    for (const auto& [_, t] : by) out.insert(t);
    return out;
  }
};

bool OnOwnExecutor(const asio::any_io_executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

asio::awaitable<void> Record(net::ConnPtr c, std::shared_ptr<Seen> seen) {
  seen->Add(c->RemoteAddr().String(), OnOwnExecutor(c->GetExecutor()));
  c->Close();
  co_return;
}

int Open(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(const std::string& addr) { return net::Address::ParseSocks(addr).Port(); }

class SkeletonTest : public ::testing::Test {
 protected:
  SkeletonTest() : workers_(4) {
    workers_.Start();
    std::vector<asio::any_io_executor> exs;
    for (size_t i = 0; i < workers_.Size(); ++i) exs.push_back(workers_.At(i));
    exs_ = std::make_unique<Executors>(std::move(exs));
  }
  ~SkeletonTest() override {
    workers_.Stop();
    workers_.Join();
  }
  runtime::Workers workers_;
  std::unique_ptr<Executors> exs_;
};

TEST_F(SkeletonTest, AcceptedConnectionsSpreadOverWorkersAndStayOnTheirOwn) {
  auto seen = std::make_shared<Seen>();
  auto l = std::make_shared<StreamListener>();
  ASSERT_FALSE(l->Start(*exs_, ListenTCP(*exs_, nullptr, "127.0.0.1:0"),
                        [seen](net::ConnPtr c) { return Record(std::move(c), seen); }, {.name = "test"}));
  const uint16_t port = PortOf(l->Address());
  ASSERT_NE(port, 0);
  constexpr int kConns = 64;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(Open(SOCK_STREAM, port));
  ASSERT_TRUE(seen->WaitFor(kConns));
  for (int fd : fds) ::close(fd);
  // Every worker waits on the one accept queue: 64 on one worker of four
  // would mean the others never accept.
  EXPECT_GT(seen->Threads().size(), 1u);
  EXPECT_EQ(seen->foreign, 0);
  EXPECT_FALSE(l->Close());
}

// Holds workers busy until it is opened. A test opens it however it ends
// (see OpenAtEnd), so a failed check never leaves a worker blocked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  size_t held = 0;
  bool open = false;

  void Hold() {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return held == n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A worker busy with something else takes no connection: the free one
// accepts them all, none left queued behind the busy ones.
TEST_F(SkeletonTest, AFreeWorkerTakesWhatBusyWorkersCannot) {
  auto seen = std::make_shared<Seen>();
  auto l = std::make_shared<StreamListener>();
  ASSERT_FALSE(l->Start(*exs_, ListenTCP(*exs_, nullptr, "127.0.0.1:0"),
                        [seen](net::ConnPtr c) { return Record(std::move(c), seen); }, {.name = "test"}));
  const uint16_t port = PortOf(l->Address());
  auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::shared_ptr<Gate> g;
    ~OpenAtEnd() { g->Open(); }
  } openAtEnd{gate};
  const size_t busy = workers_.Size() - 1;
  for (size_t i = 0; i < busy; ++i) asio::post(workers_.At(i), [gate] { gate->Hold(); });
  ASSERT_TRUE(gate->WaitHeld(busy));
  constexpr int kConns = 32;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(Open(SOCK_STREAM, port));
  const bool all = seen->WaitFor(kConns);
  size_t accepted;
  {
    std::lock_guard lock(seen->mu);
    accepted = seen->by.size();
  }
  gate->Open();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(all) << accepted << " of " << kConns << " accepted while " << busy << " workers were busy";
  EXPECT_EQ(seen->Threads().size(), 1u);
  EXPECT_FALSE(l->Close());
}

void RecordDatagram(const std::shared_ptr<Seen>& seen, const PacketListener::Socket& from, const net::Datagram& d) {
  seen->Add(d.from.String(), OnOwnExecutor(from.conn->GetExecutor()));
}

TEST_F(SkeletonTest, UDPFlowsStayOnOneWorker) {
  auto seen = std::make_shared<Seen>();
  auto u = std::make_shared<PacketListener>();
  ASSERT_FALSE(u->Start(*exs_, ListenUDP(*exs_, nullptr, "127.0.0.1:0"),
                        [seen](const PacketListener::Socket& s, net::Datagram d) { RecordDatagram(seen, s, d); },
                        {.name = "test udp"}));
  const uint16_t port = PortOf(u->Address());
  constexpr int kFlows = 32, kEach = 4;
  std::vector<int> fds;
  for (int i = 0; i < kFlows; ++i) fds.push_back(Open(SOCK_DGRAM, port));
  for (int round = 0; round < kEach; ++round) {
    for (int fd : fds) ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  }
  ASSERT_TRUE(seen->WaitFor(kFlows * kEach));
  for (int fd : fds) ::close(fd);
  std::lock_guard lock(seen->mu);
  for (auto it = seen->by.begin(); it != seen->by.end();) {
    auto range = seen->by.equal_range(it->first);
    for (auto j = range.first; j != range.second; ++j) EXPECT_EQ(j->second, it->second) << it->first;
    it = range.second;
  }
  std::set<std::thread::id> threads;
  for (const auto& [_, t] : seen->by) threads.insert(t);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_EQ(seen->foreign, 0);
  EXPECT_FALSE(u->Close());
}

// SO_REUSEPORT would let a second UDP group join the first on the same
// port; the address must count as taken, as it does for a single socket.
TEST_F(SkeletonTest, AnAddressHoldsOneListenerAndCloseFreesIt) {
  auto drop = [](net::ConnPtr c) -> asio::awaitable<void> {
    c->Close();
    co_return;
  };
  auto ignore = [](const PacketListener::Socket&, net::Datagram) {};
  auto first = std::make_shared<StreamListener>();
  ASSERT_FALSE(first->Start(*exs_, ListenTCP(*exs_, nullptr, "127.0.0.1:0"), drop, {.name = "a"}));
  const std::string at = first->Address();
  auto firstUDP = std::make_shared<PacketListener>();
  ASSERT_FALSE(firstUDP->Start(*exs_, ListenUDP(*exs_, nullptr, at), ignore, {.name = "a udp"}));
  EXPECT_EQ(firstUDP->Address(), at);

  auto second = std::make_shared<StreamListener>();
  auto err = second->Start(*exs_, ListenTCP(*exs_, nullptr, at), drop, {.name = "b"});
  EXPECT_EQ(err.Code(), std::errc::address_in_use) << err.Message();
  auto secondUDP = std::make_shared<PacketListener>();
  err = secondUDP->Start(*exs_, ListenUDP(*exs_, nullptr, at), ignore, {.name = "b udp"});
  EXPECT_EQ(err.Code(), std::errc::address_in_use) << err.Message();

  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(firstUDP->Close());
  EXPECT_TRUE(first->Close().Is(NetErrc::closed));
  EXPECT_TRUE(firstUDP->Close().Is(NetErrc::closed));
  // Closed means free: the same port binds again at once, from here too.
  auto again = std::make_shared<StreamListener>();
  EXPECT_FALSE(again->Start(*exs_, ListenTCP(*exs_, nullptr, at), drop, {.name = "c"}));
  auto againUDP = std::make_shared<PacketListener>();
  EXPECT_FALSE(againUDP->Start(*exs_, ListenUDP(*exs_, nullptr, at), ignore, {.name = "c udp"}));
  again->Close();
  againUDP->Close();
}

// A step between opening and serving that fails leaves nothing bound.
TEST_F(SkeletonTest, FailedPrepareReleasesTheSockets) {
  auto l = std::make_shared<StreamListener>();
  const Error boom = Error::New("boom");
  auto err = l->Start(
      *exs_, ListenTCP(*exs_, nullptr, "127.0.0.1:0"),
      [](net::ConnPtr) -> asio::awaitable<void> { co_return; },
      {.name = "p", .prepare = [&](std::vector<net::ListenerPtr>& s) {
         EXPECT_EQ(s.size(), workers_.Size());
         return boom;
       }});
  EXPECT_TRUE(err.Is(boom));
  const std::string at = l->Address();
  auto again = std::make_shared<StreamListener>();
  EXPECT_FALSE(again->Start(*exs_, ListenTCP(*exs_, nullptr, at), [](net::ConnPtr) -> asio::awaitable<void> {
    co_return;
  }, {.name = "q"}));
  again->Close();
}

// A listen configuration of a type other than the engine's own is asked
// through its coroutine, for one socket.
class ForeignConfig final : public constant::InboundListenConfig {
 public:
  asio::awaitable<Result<net::ListenerPtr>> Listen(Context::Ptr, std::string network, std::string address) override {
    ++streams;
    auto ex = co_await asio::this_coro::executor;
    co_return adapter::inbound::ListenConfig().ListenOn(ex, network, address);
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string network,
                                                          std::string address) override {
    ++packets;
    auto ex = co_await asio::this_coro::executor;
    co_return adapter::inbound::ListenConfig().ListenPacketOn(ex, network, address);
  }
  std::atomic<int> streams{0}, packets{0};
};

TEST_F(SkeletonTest, AForeignListenConfigGivesOneSocket) {
  ForeignConfig lc;
  auto tcp = ListenTCP(*exs_, &lc, "127.0.0.1:0");
  auto udp = ListenUDP(*exs_, &lc, "127.0.0.1:0");
  ASSERT_TRUE(tcp && udp);
  EXPECT_EQ(tcp->size(), 1u);
  EXPECT_EQ(udp->size(), 1u);
  EXPECT_EQ(lc.streams.load(), 1);
  EXPECT_EQ(lc.packets.load(), 1);
  auto seen = std::make_shared<Seen>();
  auto l = std::make_shared<StreamListener>();
  ASSERT_FALSE(l->Start(*exs_, std::move(tcp), [seen](net::ConnPtr c) { return Record(std::move(c), seen); },
                        {.name = "foreign"}));
  int fd = Open(SOCK_STREAM, PortOf(l->Address()));
  EXPECT_TRUE(seen->WaitFor(1));
  ::close(fd);
  EXPECT_FALSE(l->Close());
  for (auto& u : *udp) u->Close();
}

}  // namespace
}  // namespace veltrane::listener
