// An in-memory QUIC connection for fuzz targets and unit tests of the
// protocols on top: the peer's streams and datagrams are fed by the test
// (each stream's input fixed, then FIN), everything sent is dropped.
// Single-threaded: everything runs on one executor.
#pragma once

#include "core/common/net/session_parts.h"
#include "core/common/quic/quic.h"

#include <boost/asio/post.hpp>

#include <deque>
#include <memory>
#include <vector>

namespace veltrane::testing {

using net::session_parts::Notifier;

class MemConn;

// One stream: its input is fixed (all of it, then FIN), its output dropped.
class MemStream final : public quic::Stream {
 public:
  MemStream(asio::any_io_executor ex, quic::ConnectionPtr c, int64_t id) : ex_(std::move(ex)), c_(std::move(c)), id_(id), more_(ex_) {}
  void Feed(std::span<const uint8_t> b, bool fin) {
    in_.insert(in_.end(), b.begin(), b.end());
    fin_ = fin_ || fin;
    more_.Notify();
  }
  void End() {
    dead_ = true;
    more_.Notify();
  }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (!in_.empty()) {
        size_t n = std::min(b.size(), in_.size());
        std::copy_n(in_.begin(), n, b.begin());
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        co_return net::IoResult{n, {}};
      }
      if (fin_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (dead_ || cancelled_) co_return net::IoResult{0, make_error_code(quic::Errc::stream_canceled)};
      if (auto awaited = co_await more_.Wait(); !awaited) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    }
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (dead_ || wclosed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    co_return net::IoResult{b.size(), {}};
  }
  std::error_code Close() override {
    wclosed_ = cancelled_ = true;
    more_.Notify();
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override {
    wclosed_ = true;
    return {};
  }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  int64_t ID() const override { return id_; }
  void CancelRead(uint64_t) override {
    cancelled_ = true;
    more_.Notify();
  }
  void CancelWrite(uint64_t) override { wclosed_ = true; }
  // Whether our side stopped reading it (CancelRead or Close).
  bool ReadCancelled() const { return cancelled_; }
  std::optional<uint64_t> PeerErrorCode() const override { return std::nullopt; }
  const quic::ConnectionPtr& Conn() const override { return c_; }

 private:
  asio::any_io_executor ex_;
  quic::ConnectionPtr c_;
  int64_t id_;
  std::vector<uint8_t> in_;
  bool fin_ = false, dead_ = false, cancelled_ = false, wclosed_ = false;
  Notifier more_;
};

class MemConn final : public quic::Connection {
 public:
  std::string alpn = "h3";
  bool exporter = false;  // true: every export gives bytes of 0x5a
  explicit MemConn(asio::any_io_executor ex) : ex_(std::move(ex)), changed_(ex_) {}
  std::shared_ptr<MemStream> NewPeerStream(bool bidi) {
    int64_t id = bidi ? 4 * next_bidi_++ : 4 * next_uni_++ + 2;
    auto s = std::make_shared<MemStream>(ex_, shared_from_this(), id);
    all_.push_back(s);
    (bidi ? bidi_ : uni_).push_back(s);
    changed_.Notify();
    return s;
  }
  // The streams refer to their connection: the end breaks the cycle.
  void Drop() {
    all_.clear();
    bidi_.clear();
    uni_.clear();
  }
  void Datagram(std::vector<uint8_t> d) {
    dgrams_.push_back(std::move(d));
    changed_.Notify();
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<Result<quic::StreamPtr>> OpenStream(bool) override {
    auto s = std::make_shared<MemStream>(ex_, shared_from_this(), 4 * own_bidi_++ + 1);
    all_.push_back(s);
    co_return quic::StreamPtr(s);
  }
  asio::awaitable<Result<quic::StreamPtr>> OpenUniStream(bool) override {
    auto s = std::make_shared<MemStream>(ex_, shared_from_this(), 4 * own_uni_++ + 3);
    all_.push_back(s);
    co_return quic::StreamPtr(s);
  }
  asio::awaitable<Result<quic::StreamPtr>> AcceptStream() override { co_return co_await Next(bidi_); }
  asio::awaitable<Result<quic::StreamPtr>> AcceptUniStream() override { co_return co_await Next(uni_); }
  Error SendDatagram(std::span<const uint8_t> b) override {
    if (b.size() > MaxDatagramPayload()) return Error(make_error_code(quic::Errc::datagram_too_large));
    return {};
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    for (;;) {
      if (!dgrams_.empty()) {
        auto d = std::move(dgrams_.front());
        dgrams_.pop_front();
        co_return d;
      }
      if (closed_) co_return Error(make_error_code(quic::Errc::local_close));
      if (auto awaited = co_await changed_.Wait(); !awaited) co_return Error(make_error_code(NetErrc::closed));
    }
  }
  size_t MaxDatagramPayload() const override { return 1200; }
  Error CloseWithError(uint64_t, std::string) override {
    if (closed_) return {};
    closed_ = true;
    for (auto& s : all_) s->End();
    changed_.Notify();
    return {};
  }
  asio::awaitable<Error> HandshakeDone() override { co_return Error{}; }
  asio::awaitable<Error> Done() override {
    while (!closed_) {
      if (auto awaited = co_await changed_.Wait(); !awaited) break;
    }
    co_return Error(make_error_code(quic::Errc::local_close));
  }
  std::optional<quic::CloseInfo> CloseReason() const override { return std::nullopt; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  std::string NegotiatedProtocol() const override { return alpn; }
  bool Used0RTT() const override { return false; }
  quic::ConnectionStats Stats() const override { return {}; }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view, std::span<const uint8_t>, size_t n) override {
    if (!exporter) return Error::New("mem: no TLS");
    return std::vector<uint8_t>(n, 0x5a);
  }
  void SetCongestionTable(std::shared_ptr<const ngtcp2_cc_table>, std::function<void(ngtcp2_conn*)>) override {}

 private:
  asio::awaitable<Result<quic::StreamPtr>> Next(std::deque<std::shared_ptr<MemStream>>& q) {
    for (;;) {
      if (!q.empty()) {
        quic::StreamPtr s = q.front();
        q.pop_front();
        co_return s;
      }
      if (closed_) co_return Error(make_error_code(quic::Errc::local_close));
      if (auto awaited = co_await changed_.Wait(); !awaited) co_return Error(make_error_code(NetErrc::closed));
    }
  }

  asio::any_io_executor ex_;
  Notifier changed_;
  std::deque<std::shared_ptr<MemStream>> bidi_, uni_;
  std::vector<std::shared_ptr<MemStream>> all_;
  std::deque<std::vector<uint8_t>> dgrams_;
  int64_t next_bidi_ = 0, next_uni_ = 0, own_uni_ = 0, own_bidi_ = 0;
  bool closed_ = false;
};


// Runs what is ready on io, a bounded number of rounds.
inline void PollRounds(asio::io_context& io, int rounds) {
  for (int i = 0; i < rounds && io.poll() > 0; i++) {
  }
}

// The records of a fuzz input as the peer's traffic on qc: a kind byte (0
// a datagram, 1 a bidirectional stream, 2 a unidirectional stream, each
// stream's bytes then its FIN), a 2-byte length and the bytes; io runs
// after each. Then the connection closes and what it leaves behind runs.
inline void FeedRecords(asio::io_context& io, MemConn& qc, const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t kind = data[at] % 3;
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    n = std::min(n, size - at);
    std::span<const uint8_t> b(data + at, n);
    at += n;
    if (kind == 0) qc.Datagram(std::vector<uint8_t>(b.begin(), b.end()));
    else qc.NewPeerStream(kind == 1)->Feed(b, true);
    PollRounds(io, 16);
  }
  PollRounds(io, 64);
  qc.CloseWithError(0, "");
  PollRounds(io, 256);
  qc.Drop();
}

}  // namespace veltrane::testing
