// The mirrored connection: one genuine TLS session relayed between the
// stream facing its client and the stream facing its server, record by
// record, with hooks that look at every record, take records out and
// insert records of their own. A direction that stops looking like a TLS
// record stream falls back to a plain byte relay, so both TLS endpoints
// keep talking undisturbed.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/bufio.h"
#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/transport/tlsmirror/keys.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace veltrane::transport::tlsmirror {

inline constexpr size_t kMaxFragment = 16384;
inline constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;

struct Record {
  uint8_t recordType = 0;
  std::array<uint8_t, 2> version{};
  Bytes fragment;
  bool inserted = false;  // made by the hidden connection
};

using SignalPtr = std::shared_ptr<net::deadline::Signal>;

// Waits until one of sigs has fired and returns the index of the first
// that has (null entries never fire).
asio::awaitable<size_t> WaitAny(const std::vector<SignalPtr>& sigs);

inline constexpr size_t kWoken = size_t(-1);
// Waits on w and the signals: kWoken when w was woken first, else the
// index of the signal that fired.
asio::awaitable<size_t> WaitAnyWithWaker(const std::shared_ptr<net::Waker>& w, const std::vector<SignalPtr>& ends);

// A bounded first-in first-out queue that coroutines of any executor wait
// on together with signals.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  // Waits for room; the index of the signal that fired first instead.
  asio::awaitable<std::optional<size_t>> Push(T v, const std::vector<SignalPtr>& ends) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<net::Waker>(ex);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          WakeAll(poppers_);
          std::erase(pushers_, w);
          co_return std::nullopt;
        }
        pushers_.push_back(w);
      }
      if (auto i = FiredOf(ends)) {
        Forget(w);
        co_return i;
      }
      const size_t i = co_await WaitAnyWithWaker(w, ends);
      if (i != kWoken) {
        Forget(w);
        co_return i;
      }
    }
  }
  // The next item, or the index of the signal that fired first.
  asio::awaitable<std::pair<std::optional<T>, size_t>> Pop(const std::vector<SignalPtr>& ends) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<net::Waker>(ex);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!q_.empty()) {
          std::optional<T> v(std::move(q_.front()));
          q_.pop_front();
          WakeAll(pushers_);
          std::erase(poppers_, w);
          co_return std::pair{std::move(v), size_t(0)};
        }
        poppers_.push_back(w);
      }
      if (auto i = FiredOf(ends)) {
        Forget(w);
        co_return std::pair{std::optional<T>(), *i};
      }
      const size_t i = co_await WaitAnyWithWaker(w, ends);
      if (i != kWoken) {
        Forget(w);
        co_return std::pair{std::optional<T>(), i};
      }
    }
  }

 private:
  static std::optional<size_t> FiredOf(const std::vector<SignalPtr>& ends) {
    for (size_t i = 0; i < ends.size(); ++i)
      if (ends[i] && ends[i]->Fired()) return i;
    return std::nullopt;
  }
  static void WakeAll(std::vector<std::shared_ptr<net::Waker>>& ws) {
    for (auto& w : ws) w->Wake();
    ws.clear();
  }
  void Forget(const std::shared_ptr<net::Waker>& w) {
    std::lock_guard lock(mu_);
    std::erase(pushers_, w);
    std::erase(poppers_, w);
  }
  std::mutex mu_;
  std::deque<T> q_;
  const size_t cap_;
  std::vector<std::shared_ptr<net::Waker>> pushers_, poppers_;
};

// A one-shot signal that is already made.
inline SignalPtr NewSignal() { return std::make_shared<net::deadline::Signal>(); }

class MirrorConn : public std::enable_shared_from_this<MirrorConn> {
 public:
  // Inbound: (consumed, error); outbound: (drop, error). Hooks run on the
  // tasks of their direction and may wait.
  using Hook = std::function<asio::awaitable<Result<bool>>(Record&)>;

  static std::shared_ptr<MirrorConn> New(const Context::Ptr& ctx, net::ConnPtr clientConn, net::ConnPtr serverConn,
                                         const Config& cfg);
  ~MirrorConn();

  // Set before Start; any may be absent. Inbound hooks see each record
  // read in their direction, outbound hooks each record about to be
  // written.
  Hook onC2SMessage, onS2CMessage, onC2SMessageTx, onS2CMessageTx;
  std::function<void()> onClose;

  void Start();
  // Ends the mirror; the closer then runs onClose and closes both streams.
  void Close();

  struct Randoms {
    std::array<uint8_t, 32> client{}, server{};
  };
  // "tlsmirror: handshake random is not ready" until both are known.
  Result<Randoms> handshakeRandom() const;
  // Waits for the ServerHello (or the end): 8 when the suite puts an
  // explicit nonce in front of TLS 1.2 records, else 0.
  asio::awaitable<size_t> explicitNonceOverhead();
  // Queue a copy for writing in that direction; the end error when the
  // mirror ends first.
  asio::awaitable<Error> InsertC2S(const Record& r);
  asio::awaitable<Error> InsertS2C(const Record& r);
  // Queues r in that direction unless one of ends fires first (its index).
  asio::awaitable<std::optional<size_t>> Insert(bool c2s, Record r, const std::vector<SignalPtr>& ends);

  const SignalPtr& Done() const { return done_; }
  // What reads and writes over an ended mirror report.
  static Error EndError();
  const SignalPtr& C2SReady() const { return c2sReady_; }
  const SignalPtr& S2CReady() const { return s2cReady_; }
  const net::ConnPtr& ClientConn() const { return clientConn_; }
  const net::ConnPtr& ServerConn() const { return serverConn_; }

 private:
  struct WriteTask {
    std::optional<Record> rec;
    Bytes raw;
    std::shared_ptr<net::BufReader> fallback;
  };
  struct Direction {
    bool c2s;
    net::ConnPtr src, dst;
    Chan<WriteTask>* queue;
    SignalPtr ready;
    uint64_t explicitNonce = 0;
  };
  struct Captured {
    Record rec;
    Bytes tail;
    std::shared_ptr<net::BufReader> reader;
  };
  struct ReadResult {
    std::optional<Record> rec;
    Bytes raw;  // the bytes read of a broken record
    Error err;
  };

  MirrorConn(net::ConnPtr clientConn, net::ConnPtr serverConn, const Config& cfg);
  void End();
  static asio::awaitable<void> Closer(std::shared_ptr<MirrorConn> self);
  static asio::awaitable<void> Worker(std::shared_ptr<MirrorConn> self, bool c2s);
  static asio::awaitable<void> Writer(std::shared_ptr<MirrorConn> self, bool c2s);
  Direction& Dir(bool c2s) { return c2s ? c2sDir_ : s2cDir_; }
  asio::awaitable<Result<Captured>> captureFirstHandshakeRecord(Direction& d);
  asio::awaitable<ReadResult> readRecord(net::BufReader& r);
  asio::awaitable<Error> writeRaw(net::Conn& dst, std::span<const uint8_t> b);
  asio::awaitable<Error> copyFlush(net::BufReader& r, net::Conn& dst);
  asio::awaitable<void> fallbackDirectCopy(Direction& d, Bytes tail, std::shared_ptr<net::BufReader> r);
  asio::awaitable<void> fallbackQueuedCopy(Direction& d, std::optional<Record> rec, Bytes raw,
                                           std::shared_ptr<net::BufReader> r);
  void fillExplicitNonce(Direction& d, Record& r);

  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<Context::AfterFuncHandle> parentEnd_;
  net::ConnPtr clientConn_, serverConn_;
  Chan<WriteTask> c2sInsert_{100}, s2cInsert_{100};
  SignalPtr c2sReady_ = NewSignal(), s2cReady_ = NewSignal(), explicitReady_ = NewSignal(), done_ = NewSignal();
  mutable std::mutex randomMu_;
  Randoms randoms_;
  bool clientRandomReady_ = false, serverRandomReady_ = false, tls12Explicit_ = false;
  std::set<uint16_t> explicitSuites_;
  Direction c2sDir_, s2cDir_;
  std::once_flag closeOnce_;
};

// Whether the bytes held so far begin with a complete first handshake
// record: 0 when more are needed, else the record's whole length; the
// record type, version and length errors otherwise.
Result<size_t> peekFirstHandshakeRecord(std::span<const uint8_t> held);

}  // namespace veltrane::transport::tlsmirror
