// Trackers: the thin wrappers around relayed outbound connections that count
// their bytes and keep them listed in a Manager until they are closed.
// Counting is one atomic add on the tracker and, for connections that count
// towards the totals, one on the manager; nothing is allocated or locked.
#pragma once

#include "core/common/net/try_write.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/adapters.h"
#include "core/constant/rule.h"
#include "core/tunnel/statistic/manager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace veltrane::tunnel::statistic {

// Adds to a tracker's counter and, when the tracker pushes, to the manager's.
class DirectionCounter final : public net::ByteCounter {
 public:
  DirectionCounter(atomic::Int64* own, Manager* manager, bool upload)
      : own_(own), manager_(manager), upload_(upload) {}
  void Add(int64_t n) override { Count(n); }
  void Count(int64_t n) {
    if (n <= 0) return;
    own_->Add(n);
    if (manager_ == nullptr) return;
    if (upload_) {
      manager_->PushUploaded(n);
    } else {
      manager_->PushDownloaded(n);
    }
  }

 private:
  atomic::Int64* own_;
  Manager* manager_;  // null when the tracker does not push
  bool upload_;
};

// A tracked stream. Reads count as downloaded, writes as uploaded. Its
// reader and writer may be bypassed (the relay's buffer passing and
// splice): ReadCounter and WriteCounter then keep counting.
class tcpTracker final : public net::WrapperConnT<constant::Conn>, public Tracker {
 public:
  tcpTracker(constant::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager);

  // Tracker
  std::string ID() const override { return info_->UUID.String(); }
  const TrackerInfoPtr& Info() const override { return info_; }
  std::error_code Close() override;
  // Resets the wrapped connection and the inbound one.
  std::error_code Abort() override;
  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // The client's side of the relay, which Abort ends too (not kept alive).
  void SetInbound(const net::ConnPtr& c) { inbound_ = c; }

  // net::Conn: the counted operations; the rest goes straight through.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override;
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  std::optional<bool> NeedHandshake() const override { return conn_->NeedHandshake(); }
  net::ByteCounter* ReadCounter() const override { return &download_; }
  net::ByteCounter* WriteCounter() const override { return &upload_; }

  const constant::ConnPtr& Wrapped() const { return conn_; }

 private:
  Manager* manager_;
  TrackerInfoPtr info_;
  mutable DirectionCounter upload_;
  mutable DirectionCounter download_;
  std::weak_ptr<net::Conn> inbound_;
};

// A tracked datagram association: received datagrams count as downloaded,
// sent ones as uploaded. Packet copies have no counters to hand over, so it
// is never bypassed. A write the connection under it can do at once
// (net::TryPacketWriter, under wrappers whose writer may be replaced) is
// done at once and counted, with no coroutine.
class udpTracker final : public constant::PacketConn, public Tracker, public net::TryPacketWriter {
 public:
  udpTracker(constant::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager);

  // Tracker
  std::string ID() const override { return info_->UUID.String(); }
  const TrackerInfoPtr& Info() const override { return info_; }
  std::error_code Close() override;
  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // net::PacketConn
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<net::Datagram> WaitReadFrom() override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  // Batches pass through whole, counted like the datagrams they carry (a
  // failed send counts nothing: how many of its datagrams left is unknown).
  asio::awaitable<std::error_code> ReadBatch(net::PacketBatch& batch) override;
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const net::Address& to) override;
  std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return conn_->HonoursDeadlines(); }
  net::PacketConnPtr Upstream() const override { return conn_; }

  // constant::PacketConn
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const constant::PacketConnPtr& Wrapped() const { return conn_; }

 private:
  constant::PacketConnPtr conn_;
  Manager* manager_;
  TrackerInfoPtr info_;
  DirectionCounter upload_;
  DirectionCounter download_;
  net::TryPacketWriter* now_ = nullptr;  // under conn_, found on the first try
  bool nowFound_ = false;
};

// Wraps conn (the outbound side of a relay) and registers it with manager
// until Close. rule may be null (no rule placed it); the initial counts are
// bytes already moved before the tracker existed (early data written while
// dialling), pushed to the manager's totals too when pushToManager is set.
// Sets metadata's RemoteDst from the connection first.
std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);
std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

// What the dialers through proxies list their connections with: trackers in
// the default manager that keep their own counts out of the totals.
proxydialer::Tracking DialerTracking();

}  // namespace veltrane::tunnel::statistic
