#include "core/common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace veltrane::net::deadline {
namespace {

constexpr size_t kDefaultWaitBuffer = 32768;

// A buffer's size and its room for payload under opt; nothing when the
// sizes overflow.
std::optional<std::pair<size_t, size_t>> WaitBufferSize(const ReadWaitOptions& opt) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  size_t total = kDefaultWaitBuffer;
  if (opt.mtu > 0) {
    if (opt.front_headroom > kMax - opt.mtu || opt.rear_headroom > kMax - opt.mtu - opt.front_headroom) return {};
    total = opt.front_headroom + opt.mtu + opt.rear_headroom;
  }
  if (opt.front_headroom > total || opt.rear_headroom > total - opt.front_headroom) return std::pair<size_t, size_t>{total, 0};
  return std::pair<size_t, size_t>{total, total - opt.front_headroom - opt.rear_headroom};
}

}  // namespace

// What both ends share. dir[i] carries what end i writes: while a write
// waits for a reader, its remaining bytes are offered there, and the
// reader that takes them reports how many it consumed. readDone[i] and
// writeDone[i] say that end i stopped reading or writing; without half
// close an end stops both at once.
struct PipeConn::Core {
  explicit Core(bool half) : halfClose(half) {}
  std::mutex mu;
  const bool halfClose;
  bool readDone[2] = {false, false};
  bool writeDone[2] = {false, false};
  struct Dir {
    const uint8_t* run = nullptr;
    size_t len = 0;
    bool offered = false;
    bool taken = false;
    size_t consumed = 0;
    std::vector<std::shared_ptr<Waker>> readers;
    std::shared_ptr<Waker> writer;
  } dir[2];

  // What end i writes, and what it reads, can no longer be carried.
  bool WriteOver(int i) const { return writeDone[i] || readDone[1 - i]; }
  bool ReadOver(int i) const { return readDone[i] || writeDone[1 - i]; }
  void WakeAll() {
    for (auto& d : dir) {
      for (auto& r : d.readers) r->Wake();
      if (d.writer) d.writer->Wake();
    }
  }
};

namespace {

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> NewPair(const asio::any_io_executor& ex, bool half) {
  auto core = std::make_shared<PipeConn::Core>(half);
  return {std::make_shared<PipeConn>(core, 0, ex), std::make_shared<PipeConn>(core, 1, ex)};
}

}  // namespace

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(const asio::any_io_executor& ex) {
  return NewPair(ex, false);
}

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> HalfPipe(const asio::any_io_executor& ex) {
  return NewPair(ex, true);
}

PipeConn::PipeConn(std::shared_ptr<Core> core, int side, asio::any_io_executor ex)
    : core_(std::move(core)), side_(side), ex_(std::move(ex)) {}

PipeConn::~PipeConn() {
  // An end nobody holds can never be read or written again.
  Close();
}

Address PipeConn::LocalAddr() const { return local_ ? *local_ : Address::Custom("pipe", "pipe", {}); }
Address PipeConn::RemoteAddr() const { return remote_ ? *remote_ : Address::Custom("pipe", "pipe", {}); }
void PipeConn::SetAddresses(Address local, Address remote) {
  local_ = std::move(local);
  remote_ = std::move(remote);
}

template <typename Take>
asio::awaitable<std::error_code> PipeConn::Receive(Take take) {
  auto& c = *core_;
  auto& d = c.dir[1 - side_];
  std::shared_ptr<Waker> waker;
  for (;;) {
    auto sig = read_deadline_.Wait();
    {
      std::lock_guard lk(c.mu);
      if (c.readDone[side_]) co_return make_error_code(NetErrc::closed_pipe);
      if (c.writeDone[1 - side_]) co_return make_error_code(NetErrc::eof);
      if (sig->Fired()) co_return make_error_code(NetErrc::timeout);
      if (d.offered) {
        std::error_code ec;
        size_t n = take(std::span<const uint8_t>(d.run, d.len), ec);
        if (ec) co_return ec;
        d.offered = false;
        d.taken = true;
        d.consumed = n;
        if (d.writer) d.writer->Wake();
        co_return std::error_code{};
      }
      if (waker) d.readers.push_back(waker);
    }
    if (!waker) {
      waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
      continue;
    }
    auto ec = co_await WaitOrSignal(waker, sig);
    {
      std::lock_guard lk(c.mu);
      std::erase(d.readers, waker);
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<IoResult> PipeConn::Read(std::span<uint8_t> b) {
  size_t got = 0;
  auto take = [b, &got](std::span<const uint8_t> run, std::error_code&) {
    got = std::min(b.size(), run.size());
    if (got > 0) std::memcpy(b.data(), run.data(), got);
    return got;
  };
  auto aw = Receive(take);
  auto ec = co_await std::move(aw);
  co_return IoResult{ec ? 0 : got, ec};
}

std::error_code PipeConn::InitializeReadWaiter(const ReadWaitOptions& opt) {
  // A buffer with no room would leave a writer's run untaken for ever.
  auto size = WaitBufferSize(opt);
  if (!size || size->second == 0) return make_error_code(NetErrc::short_buffer);
  std::lock_guard lk(core_->mu);
  wait_opts_ = opt;
  return {};
}

asio::awaitable<BufferResult> PipeConn::WaitReadBuffer() {
  BufferResult res;
  auto take = [this, &res](std::span<const uint8_t> run, std::error_code& ec) -> size_t {
    // Called under the core's lock, which guards the options.
    auto size = WaitBufferSize(wait_opts_);
    auto [total, room] = *size;
    auto b = buf::Buffer::NewSize(total);
    b.Resize(wait_opts_.front_headroom, wait_opts_.front_headroom);
    size_t n = std::min(room, run.size());
    if (n == 0 && !run.empty()) {
      ec = make_error_code(NetErrc::short_buffer);
      return 0;
    }
    b.Write(run.first(n));
    res.buffer = std::move(b);
    return n;
  };
  auto aw = Receive(take);
  res.ec = co_await std::move(aw);
  if (res.ec) res.buffer.Release();
  co_return res;
}

asio::awaitable<IoResult> PipeConn::Write(std::span<const uint8_t> b) {
  auto& c = *core_;
  auto& d = c.dir[side_];
  {
    std::lock_guard lk(c.mu);
    if (c.WriteOver(side_)) co_return IoResult{0, make_error_code(NetErrc::closed_pipe)};
  }
  if (write_deadline_.Wait()->Fired()) co_return IoResult{0, make_error_code(NetErrc::timeout)};
  if (auto ec = co_await wr_mu_.Lock()) co_return IoResult{0, ec};
  AsyncLockGuard unlock(wr_mu_);
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  size_t total = 0;
  // At least one hand-over, so that an empty write meets a reader once.
  bool first = true;
  while (first || total < b.size()) {
    first = false;
    auto sig = write_deadline_.Wait();
    {
      std::lock_guard lk(c.mu);
      if (c.WriteOver(side_)) co_return IoResult{total, make_error_code(NetErrc::closed_pipe)};
      if (sig->Fired()) co_return IoResult{total, make_error_code(NetErrc::timeout)};
      d.run = b.data() + total;
      d.len = b.size() - total;
      d.offered = true;
      d.taken = false;
      d.writer = waker;
      for (auto& r : d.readers) r->Wake();
    }
    for (;;) {
      auto ec = co_await WaitOrSignal(waker, sig);
      std::lock_guard lk(c.mu);
      if (d.taken) {
        d.taken = false;
        d.writer.reset();
        total += d.consumed;
        if (ec && total < b.size()) co_return IoResult{total, ec};
        break;
      }
      std::error_code end;
      if (c.WriteOver(side_)) {
        end = make_error_code(NetErrc::closed_pipe);
      } else if (sig->Fired()) {
        end = make_error_code(NetErrc::timeout);
      } else if (ec) {
        end = ec;
      }
      if (end) {
        // Withdraw what no reader took.
        d.offered = false;
        d.run = nullptr;
        d.len = 0;
        d.writer.reset();
        co_return IoResult{total, end};
      }
    }
  }
  co_return IoResult{total, {}};
}

std::error_code PipeConn::Close() {
  std::lock_guard lk(core_->mu);
  if (core_->readDone[side_] && core_->writeDone[side_]) return {};
  core_->readDone[side_] = core_->writeDone[side_] = true;
  core_->WakeAll();
  return {};
}

bool PipeConn::CanCloseWrite() const { return core_->halfClose; }

std::error_code PipeConn::CloseWrite() {
  if (!core_->halfClose) return Conn::CloseWrite();
  std::lock_guard lk(core_->mu);
  if (core_->writeDone[side_]) return {};
  core_->writeDone[side_] = true;
  core_->WakeAll();
  return {};
}

std::error_code PipeConn::CloseRead() {
  if (!core_->halfClose) return make_error_code(NetErrc::not_supported);
  std::lock_guard lk(core_->mu);
  if (core_->readDone[side_]) return {};
  core_->readDone[side_] = true;
  core_->WakeAll();
  return {};
}

void PipeConn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void PipeConn::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->ReadOver(side_)) return;
  }
  read_deadline_.Set(t);
}

void PipeConn::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->WriteOver(side_)) return;
  }
  write_deadline_.Set(t);
}

}  // namespace veltrane::net::deadline
