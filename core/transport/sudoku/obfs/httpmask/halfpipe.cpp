#include "core/transport/sudoku/obfs/httpmask/halfpipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace veltrane::sudoku::httpmask {

// What both ends share. dir[i] carries what end i writes; readDone[i] and
// writeDone[i] say that end i stopped reading or writing.
struct HalfPipeConn::Core {
  std::mutex mu;
  bool readDone[2] = {false, false};
  bool writeDone[2] = {false, false};
  struct Dir {
    const uint8_t* run = nullptr;
    size_t len = 0;
    bool offered = false;
    bool taken = false;
    size_t consumed = 0;
    std::vector<std::shared_ptr<net::Waker>> readers;
    std::shared_ptr<net::Waker> writer;
  } dir[2];

  // Direction i (what end i writes) is over.
  bool DirOver(int i) const { return writeDone[i] || readDone[1 - i]; }
  void WakeAll() {
    for (auto& d : dir) {
      for (auto& r : d.readers) r->Wake();
      if (d.writer) d.writer->Wake();
    }
  }
};

std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe(const asio::any_io_executor& ex) {
  auto core = std::make_shared<HalfPipeConn::Core>();
  return {std::make_shared<HalfPipeConn>(core, 0, ex), std::make_shared<HalfPipeConn>(core, 1, ex)};
}

HalfPipeConn::HalfPipeConn(std::shared_ptr<Core> core, int side, asio::any_io_executor ex)
    : core_(std::move(core)), side_(side), ex_(std::move(ex)) {}

HalfPipeConn::~HalfPipeConn() { Close(); }

net::Address HalfPipeConn::LocalAddr() const { return net::Address::Custom("pipe", "pipe", {}); }
net::Address HalfPipeConn::RemoteAddr() const { return net::Address::Custom("pipe", "pipe", {}); }

asio::awaitable<net::IoResult> HalfPipeConn::Read(std::span<uint8_t> b) {
  auto& c = *core_;
  int peer = 1 - side_;
  auto& d = c.dir[peer];
  std::shared_ptr<net::Waker> waker;
  for (;;) {
    auto sig = read_deadline_.Wait();
    {
      std::lock_guard lk(c.mu);
      if (c.readDone[side_]) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
      if (c.writeDone[peer]) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (sig->Fired()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
      if (d.offered) {
        size_t n = std::min(b.size(), d.len);
        if (n > 0) std::memcpy(b.data(), d.run, n);
        d.offered = false;
        d.taken = true;
        d.consumed = n;
        if (d.writer) d.writer->Wake();
        co_return net::IoResult{n, {}};
      }
      if (waker) d.readers.push_back(waker);
    }
    if (!waker) {
      waker = std::make_shared<net::Waker>(co_await asio::this_coro::executor);
      continue;
    }
    auto ec = co_await net::deadline::WaitOrSignal(waker, sig);
    {
      std::lock_guard lk(c.mu);
      std::erase(d.readers, waker);
    }
    if (ec) co_return net::IoResult{0, ec};
  }
}

asio::awaitable<net::IoResult> HalfPipeConn::Write(std::span<const uint8_t> b) {
  auto& c = *core_;
  auto& d = c.dir[side_];
  {
    std::lock_guard lk(c.mu);
    if (c.DirOver(side_)) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
  }
  if (write_deadline_.Wait()->Fired()) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  if (auto ec = co_await wr_mu_.Lock()) co_return net::IoResult{0, ec};
  net::AsyncLockGuard unlock(wr_mu_);
  auto waker = std::make_shared<net::Waker>(co_await asio::this_coro::executor);
  size_t total = 0;
  // At least one hand-over, so that an empty write meets a reader once.
  bool first = true;
  while (first || total < b.size()) {
    first = false;
    auto sig = write_deadline_.Wait();
    {
      std::lock_guard lk(c.mu);
      if (c.DirOver(side_)) co_return net::IoResult{total, make_error_code(NetErrc::closed_pipe)};
      if (sig->Fired()) co_return net::IoResult{total, make_error_code(NetErrc::timeout)};
      d.run = b.data() + total;
      d.len = b.size() - total;
      d.offered = true;
      d.taken = false;
      d.writer = waker;
      for (auto& r : d.readers) r->Wake();
    }
    for (;;) {
      auto ec = co_await net::deadline::WaitOrSignal(waker, sig);
      std::lock_guard lk(c.mu);
      if (d.taken) {
        d.taken = false;
        d.writer.reset();
        total += d.consumed;
        if (ec && total < b.size()) co_return net::IoResult{total, ec};
        break;
      }
      std::error_code end;
      if (c.DirOver(side_)) {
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
        co_return net::IoResult{total, end};
      }
    }
  }
  co_return net::IoResult{total, {}};
}

std::error_code HalfPipeConn::CloseWrite() {
  std::lock_guard lk(core_->mu);
  if (core_->writeDone[side_]) return {};
  core_->writeDone[side_] = true;
  core_->WakeAll();
  return {};
}

std::error_code HalfPipeConn::CloseRead() {
  std::lock_guard lk(core_->mu);
  if (core_->readDone[side_]) return {};
  core_->readDone[side_] = true;
  core_->WakeAll();
  return {};
}

std::error_code HalfPipeConn::Close() {
  CloseRead();
  CloseWrite();
  return {};
}

}  // namespace veltrane::sudoku::httpmask
