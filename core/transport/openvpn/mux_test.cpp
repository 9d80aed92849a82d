#include "core/transport/openvpn/mux.h"

#include "core/common/runtime/sync.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/control_test_io.h"

#include <gtest/gtest.h>

#include <optional>

namespace veltrane::transport::openvpn {
namespace {

// A packet IO under the test's control: reads wait for packets the test
// pushes; writes are recorded and, while held, wait until let go.
class ScriptedIO : public PacketIO {
 public:
  explicit ScriptedIO(asio::any_io_executor ex) : wakeups_(std::move(ex)) {}

  void Push(Result<Packet> p) {
    incoming_.push_back(std::move(p));
    Wake();
  }
  void Hold(bool h) {
    hold_ = h;
    Wake();
  }
  void FailNextWrite(Error e) { failures_.push_back(std::move(e)); }
  const std::vector<Packet>& written() const { return written_; }
  int started() const { return started_; }
  bool closed() const { return closed_; }

  asio::awaitable<Result<Packet>> ReadPacket() override {
    for (;;) {
      if (closed_) co_return Error(NetErrc::closed);
      if (!incoming_.empty()) {
        Result<Packet> p = std::move(incoming_.front());
        incoming_.pop_front();
        co_return p;
      }
      co_await Wait();
    }
  }
  asio::awaitable<Error> WritePacket(std::span<const uint8_t> p) override {
    started_++;
    while (hold_ && !closed_) co_await Wait();
    if (closed_) co_return Error(NetErrc::closed);
    written_.emplace_back(p.begin(), p.end());
    if (!failures_.empty()) {
      Error e = failures_.front();
      failures_.erase(failures_.begin());
      co_return e;
    }
    co_return Error();
  }
  std::error_code Close() override {
    closed_ = true;
    Wake();
    return {};
  }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }

 private:
  asio::awaitable<void> Wait() { return wakeups_.Wait(); }
  void Wake() { wakeups_.WakeAll(); }

  testing::Wakeups wakeups_;
  std::deque<Result<Packet>> incoming_;
  std::vector<Packet> written_;
  std::vector<Error> failures_;
  bool hold_ = false, closed_ = false;
  int started_ = 0;
};

Packet P(uint8_t first, uint8_t tag = 0) { return Packet{first, tag}; }

using testing::Into;

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = std::make_shared<ScriptedIO>(ctx.get_executor());
    mux = std::make_shared<PacketMux>(ctx.get_executor(), io_, 64, 256);
  }
  void StartReader() { asio::co_spawn(ctx, mux->Run(), asio::detached); }
  void Poll() {
    ctx.restart();
    ctx.poll();
  }

  // Starts a read or write whose result lands in the returned slot.
  std::shared_ptr<std::optional<Result<Packet>>> Read(bool control, Context::Ptr c = Context::Background()) {
    auto out = std::make_shared<std::optional<Result<Packet>>>();
    auto aw = control ? mux->ReadPacket(c) : mux->ReadData(c);
    asio::co_spawn(ctx, Into(std::move(aw), out), asio::detached);
    return out;
  }
  std::shared_ptr<std::optional<Error>> Write(const Packet& p, bool control, PacketMux::CancelMode mode,
                                              Context::Ptr c = Context::Background()) {
    auto out = std::make_shared<std::optional<Error>>();
    auto aw = mux->write(c, p, control, mode);
    asio::co_spawn(ctx, Into(std::move(aw), out), asio::detached);
    return out;
  }

  asio::io_context ctx;
  std::shared_ptr<ScriptedIO> io_;
  std::shared_ptr<PacketMux> mux;
};

TEST_F(MuxTest, SortsByOpcode) {
  StartReader();
  io_->Push(P(0x48, 1));  // P_DATA_V2
  io_->Push(P(0x20, 2));  // P_CONTROL_V1
  io_->Push(P(0x00, 3));  // opcode 0: data
  io_->Push(Packet{});    // an empty read is ignored
  Poll();
  auto c = Read(true);
  auto d1 = Read(false);
  Poll();
  auto d2 = Read(false);
  Poll();
  ASSERT_TRUE(*c && **c && *d1 && **d1 && *d2 && **d2);
  EXPECT_EQ(***c, P(0x20, 2));
  EXPECT_EQ(***d1, P(0x48, 1));
  EXPECT_EQ(***d2, P(0x00, 3));
}

TEST_F(MuxTest, FullDataQueueHoldsBackControl) {
  StartReader();
  for (int i = 0; i < 256; i++) io_->Push(P(0x48, uint8_t(i)));
  io_->Push(P(0x48, 0xEE));
  io_->Push(P(0x20, 0xCC));
  Poll();
  auto c = Read(true);
  Poll();
  EXPECT_FALSE(*c) << "a control packet overtook the full data queue";
  auto d = Read(false);
  Poll();
  ASSERT_TRUE(*d && **d);
  EXPECT_EQ(***d, P(0x48, 0));
  Poll();
  // One slot freed: the 257th data packet goes in, and the reader goes on.
  ASSERT_TRUE(*c && **c);
  EXPECT_EQ(***c, P(0x20, 0xCC));
}

TEST_F(MuxTest, CloseAndDrain) {
  StartReader();
  io_->Push(P(0x20, 1));
  io_->Push(P(0x48, 2));
  Poll();
  EXPECT_FALSE(mux->Close());
  auto r = Read(true);
  Poll();
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  EXPECT_TRUE((*r)->error().Is(NetErrc::closed));
  EXPECT_TRUE(io_->closed());
  mux->closeWithErrorMode(Error::New("later"), true);  // the first close holds
  EXPECT_TRUE(mux->terminalError().Is(NetErrc::closed));
  EXPECT_FALSE(mux->shouldDrainReads());
}

TEST_F(MuxTest, ReadFailureDrainsQueuedPackets) {
  StartReader();
  io_->Push(P(0x20, 1));
  io_->Push(P(0x20, 2));
  io_->Push(P(0x48, 3));
  Error boom = Error::New("empty openvpn TCP packet");
  io_->Push(boom);
  Poll();
  EXPECT_TRUE(mux->Closed());
  EXPECT_TRUE(mux->shouldDrainReads());
  std::vector<std::shared_ptr<std::optional<Result<Packet>>>> reads;
  for (int i = 0; i < 3; i++) {
    reads.push_back(Read(true));
    Poll();
  }
  ASSERT_TRUE(*reads[0] && **reads[0] && *reads[1] && **reads[1]);
  EXPECT_EQ(***reads[0], P(0x20, 1));
  EXPECT_EQ(***reads[1], P(0x20, 2));
  ASSERT_TRUE(*reads[2]);
  EXPECT_EQ((*reads[2])->error(), boom);
  auto d = Read(false);
  Poll();
  ASSERT_TRUE(*d && **d);
  EXPECT_EQ(***d, P(0x48, 3));
  auto after = Write(P(0x20), true, PacketMux::CancelMode::kClose);
  Poll();
  ASSERT_TRUE(*after);
  EXPECT_EQ(**after, boom);
}

TEST_F(MuxTest, ControlWritersPassWaitingDataWriters) {
  io_->Hold(true);
  Packet d1 = P(0x48, 1), d2 = P(0x48, 2), d3 = P(0x48, 3), c1 = P(0x20, 4);
  auto w1 = Write(d1, false, PacketMux::CancelMode::kNone);
  Poll();
  EXPECT_EQ(io_->started(), 1);
  auto w2 = Write(d2, false, PacketMux::CancelMode::kNone);
  auto w3 = Write(d3, false, PacketMux::CancelMode::kNone);
  Poll();
  auto wc = Write(c1, true, PacketMux::CancelMode::kClose);
  Poll();
  EXPECT_EQ(io_->started(), 1) << "one writer at a time";
  io_->Hold(false);
  Poll();
  ASSERT_TRUE(*w1 && *w2 && *w3 && *wc);
  EXPECT_FALSE(**w1 || **w2 || **w3 || **wc);
  EXPECT_EQ(io_->written(), (std::vector<Packet>{d1, c1, d2, d3}));
}

TEST_F(MuxTest, CancelledWaiterLeavesNoTrace) {
  io_->Hold(true);
  Packet a = P(0x48, 1), b = P(0x20, 2), c = P(0x48, 3);
  auto first = Write(a, false, PacketMux::CancelMode::kNone);
  Poll();
  auto [ctx2, cancel] = Context::WithCancel(Context::Background());
  auto gone = Write(b, true, PacketMux::CancelMode::kClose, ctx2);
  auto last = Write(c, false, PacketMux::CancelMode::kNone);
  Poll();
  cancel();
  Poll();
  ASSERT_TRUE(*gone);
  EXPECT_EQ(**gone, ErrCanceled);
  io_->Hold(false);
  Poll();
  ASSERT_TRUE(*first && *last);
  EXPECT_EQ(io_->written(), (std::vector<Packet>{a, c}));
  EXPECT_FALSE(mux->Closed());

  // Already cancelled when the gate is free: nothing is written.
  auto [done, doneCancel] = Context::WithCancel(Context::Background());
  doneCancel();
  auto none = Write(a, true, PacketMux::CancelMode::kClose, done);
  Poll();
  ASSERT_TRUE(*none);
  EXPECT_EQ(**none, ErrCanceled);
  EXPECT_EQ(io_->written().size(), 2u);
}

TEST_F(MuxTest, CancellationDuringWriteByMode) {
  Packet p = P(0x20, 1);
  // Mode 2 with the retransmitter's cause: the write finishes, the mux stays.
  io_->Hold(true);
  auto [c2, cancel2] = Context::WithCancelCause(Context::Background());
  auto allowed = Write(p, true, PacketMux::CancelMode::kAllowActiveStop, c2);
  Poll();
  cancel2(ErrRetransmitterStopped());
  Poll();
  EXPECT_FALSE(*allowed);
  EXPECT_FALSE(mux->Closed());
  io_->Hold(false);
  Poll();
  ASSERT_TRUE(*allowed);
  EXPECT_FALSE(**allowed);
  EXPECT_EQ(io_->written().size(), 1u);

  // Mode 1: the cancellation's cause closes the mux and ends the write.
  io_->Hold(true);
  const Error why = Error::New("handshake gave up");
  auto [c1, cancel1] = Context::WithCancelCause(Context::Background());
  auto watched = Write(p, true, PacketMux::CancelMode::kClose, c1);
  Poll();
  cancel1(why);
  Poll();
  ASSERT_TRUE(*watched);
  EXPECT_EQ(**watched, why);
  EXPECT_TRUE(mux->Closed());
  EXPECT_EQ(mux->terminalError(), why);
  EXPECT_TRUE(io_->closed());
}

TEST_F(MuxTest, DataWritesAreNotWatched) {
  io_->Hold(true);
  Packet p = P(0x48, 1);
  auto [c, cancel] = Context::WithCancel(Context::Background());
  auto w = Write(p, false, PacketMux::CancelMode::kNone, c);
  Poll();
  cancel();
  Poll();
  EXPECT_FALSE(mux->Closed());
  io_->Hold(false);
  Poll();
  ASSERT_TRUE(*w);
  EXPECT_FALSE(**w);
}

TEST_F(MuxTest, DroppedPackets) {
  Packet p = P(0x38);
  Error unreachable(std::make_error_code(std::errc::network_unreachable));
  // After the server's first reply a dropped packet is only reported.
  mux->markInitialPacketReceived();
  io_->FailNextWrite(packetDroppedError(unreachable));
  auto w = Write(p, true, PacketMux::CancelMode::kClose);
  Poll();
  ASSERT_TRUE(*w);
  EXPECT_TRUE((**w).Is(ErrPacketDropped()));
  EXPECT_FALSE(mux->Closed());
  // Any other failure closes the mux with it.
  Error hard = Error::New("broken pipe");
  io_->FailNextWrite(hard);
  w = Write(p, true, PacketMux::CancelMode::kClose);
  Poll();
  EXPECT_EQ(**w, hard);
  EXPECT_EQ(mux->terminalError(), hard);
}

TEST_F(MuxTest, UnreachableBeforeFirstReplyEndsTheSession) {
  Packet p = P(0x38);
  Error refused(std::make_error_code(std::errc::connection_refused));
  io_->FailNextWrite(packetDroppedError(refused));
  auto w = Write(p, true, PacketMux::CancelMode::kClose);
  Poll();
  EXPECT_TRUE((**w).Is(ErrPacketDropped())) << "other drops before the first reply are survived";
  EXPECT_FALSE(mux->Closed());
  Error unreachable(std::make_error_code(std::errc::network_unreachable));
  io_->FailNextWrite(packetDroppedError(unreachable));
  w = Write(p, true, PacketMux::CancelMode::kClose);
  Poll();
  ASSERT_TRUE(*w);
  EXPECT_EQ(**w, unreachable);
  EXPECT_FALSE((**w).Is(ErrPacketDropped()));
  EXPECT_EQ(mux->terminalError(), unreachable);
}

TEST(OpenVPNStreamIO, Framing) {
  asio::io_context io;
  std::string in = std::string("\x00\x03" "abc" "\x00\x00", 7);
  auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), in);
  streamPacketIO s(conn);
  auto r = veltrane::testing::RunCo(io, s.ReadPacket());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Packet{'a', 'b', 'c'}));
  r = veltrane::testing::RunCo(io, s.ReadPacket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty openvpn TCP packet");

  Packet big(65535, 7);
  Error e = veltrane::testing::RunCo(io, s.WritePacket(big));
  EXPECT_FALSE(e);
  EXPECT_EQ(conn->Written().size(), 65537u);
  EXPECT_EQ(uint8_t(conn->Written()[0]), 0xff);
  EXPECT_EQ(uint8_t(conn->Written()[1]), 0xff);
  big.push_back(7);
  e = veltrane::testing::RunCo(io, s.WritePacket(big));
  EXPECT_EQ(e.Message(), "openvpn TCP packet too large: 65536");
  EXPECT_EQ(conn->Written().size(), 65537u);
}

TEST(OpenVPNStreamIO, TooLargeClosesTheMux) {
  asio::io_context io;
  auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), "");
  auto mux = std::make_shared<PacketMux>(io.get_executor(), std::make_shared<streamPacketIO>(conn));
  Packet big(65536, 1);
  Error e = veltrane::testing::RunCo(io, mux->WritePacket(Context::Background(), big));
  EXPECT_EQ(e.Message(), "openvpn TCP packet too large: 65536");
  EXPECT_TRUE(mux->Closed());
  EXPECT_EQ(mux->terminalError(), e);
}

}  // namespace
}  // namespace veltrane::transport::openvpn
