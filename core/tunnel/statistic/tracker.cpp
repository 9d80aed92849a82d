#include "core/tunnel/statistic/tracker.h"

#include "core/common/net/tcp.h"
#include "core/common/utils/uuid.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

namespace veltrane::tunnel::statistic {
namespace {

template <typename C>
TrackerInfoPtr MakeInfo(const C& conn, constant::MetadataPtr metadata, const constant::Rule* rule,
                        int64_t uploadTotal, int64_t downloadTotal) {
  if (metadata) metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  info->Metadata = std::move(metadata);
  info->UploadTotal.Store(uploadTotal);
  info->DownloadTotal.Store(downloadTotal);
  if (rule != nullptr) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

void PushInitial(Manager* manager, bool push, int64_t uploadTotal, int64_t downloadTotal) {
  if (!push || manager == nullptr) return;
  if (uploadTotal > 0) manager->PushUploaded(uploadTotal);
  if (downloadTotal > 0) manager->PushDownloaded(downloadTotal);
}

// Closes c; where a TCP socket is under it, with SO_LINGER 0 first, so its
// peer gets a reset and the bytes still queued in the socket are dropped.
// The socket is closed only on its executor's thread, so the option is set
// there, on a socket not closed yet.
void AbortConn(const net::ConnPtr& c) {
  auto tcp = net::FindUpstream<net::TcpConn>(c);
  if (!tcp) {
    c->Close();
    return;
  }
  asio::dispatch(tcp->GetExecutor(), [c, tcp] {
    if (!tcp->Closed()) {
      const linger reset{1, 0};
      ::setsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    c->Close();
    tcp->Close();
  });
}

}  // namespace

tcpTracker::tcpTracker(constant::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager)
    : WrapperConnT(std::move(conn)),
      manager_(manager),
      info_(std::move(info)),
      upload_(&info_->UploadTotal, pushToManager ? manager : nullptr, true),
      download_(&info_->DownloadTotal, pushToManager ? manager : nullptr, false) {}

std::error_code tcpTracker::Close() {
  if (manager_ != nullptr) manager_->Leave(info_->UUID);
  return conn_->Close();
}

std::error_code tcpTracker::Abort() {
  if (manager_ != nullptr) manager_->Leave(info_->UUID);
  if (auto in = inbound_.lock()) AbortConn(in);
  AbortConn(conn_);
  return {};
}

asio::awaitable<net::IoResult> tcpTracker::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->Read(b);
  download_.Count(static_cast<int64_t>(r.n));
  co_return r;
}

asio::awaitable<net::IoResult> tcpTracker::Write(std::span<const uint8_t> b) {
  auto r = co_await conn_->Write(b);
  upload_.Count(static_cast<int64_t>(r.n));
  co_return r;
}

asio::awaitable<std::error_code> tcpTracker::ReadBuffer(buf::Buffer& b) {
  const size_t before = b.Len();
  auto ec = co_await conn_->ReadBuffer(b);
  if (b.Len() > before) download_.Count(static_cast<int64_t>(b.Len() - before));
  co_return ec;
}

asio::awaitable<std::error_code> tcpTracker::WriteBuffer(buf::Buffer b) {
  // The call takes the buffer, so its length is taken first; a failed
  // write still counts it, as the bytes may have gone out in part.
  const auto n = static_cast<int64_t>(b.Len());
  auto ec = co_await conn_->WriteBuffer(std::move(b));
  upload_.Count(n);
  co_return ec;
}

udpTracker::udpTracker(constant::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager)
    : conn_(std::move(conn)),
      manager_(manager),
      info_(std::move(info)),
      upload_(&info_->UploadTotal, pushToManager ? manager : nullptr, true),
      download_(&info_->DownloadTotal, pushToManager ? manager : nullptr, false) {}

std::error_code udpTracker::Close() {
  if (manager_ != nullptr) manager_->Leave(info_->UUID);
  return conn_->Close();
}

asio::awaitable<net::PacketResult> udpTracker::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await conn_->ReadFrom(b);
  download_.Count(static_cast<int64_t>(r.n));
  co_return r;
}

asio::awaitable<net::Datagram> udpTracker::WaitReadFrom() {
  auto d = co_await conn_->WaitReadFrom();
  download_.Count(static_cast<int64_t>(d.payload.Len()));
  co_return d;
}

asio::awaitable<std::error_code> udpTracker::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  auto ec = co_await conn_->WriteTo(b, to);
  if (!ec) upload_.Count(static_cast<int64_t>(b.size()));
  co_return ec;
}

std::optional<std::error_code> udpTracker::TryWriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (!nowFound_) {
    now_ = net::FindWriter<net::TryPacketWriter>(conn_);
    nowFound_ = true;
  }
  if (!now_) return std::nullopt;
  auto ec = now_->TryWriteTo(b, to);
  if (ec && !*ec) upload_.Count(static_cast<int64_t>(b.size()));
  return ec;
}

asio::awaitable<std::error_code> udpTracker::ReadBatch(net::PacketBatch& batch) {
  auto ec = co_await conn_->ReadBatch(batch);
  int64_t n = 0;
  for (const auto& item : batch.Items()) n += static_cast<int64_t>(item.bytes.size());
  download_.Count(n);
  co_return ec;
}

asio::awaitable<std::error_code> udpTracker::WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                          const net::Address& to) {
  auto ec = co_await conn_->WriteBatchTo(datagrams, to);
  if (!ec) {
    int64_t n = 0;
    for (const auto& d : datagrams) n += static_cast<int64_t>(d.size());
    upload_.Count(n);
  }
  co_return ec;
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  auto info = MakeInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  PushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  if (manager != nullptr) manager->Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  auto info = MakeInfo(*conn, std::move(metadata), rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(info), pushToManager);
  PushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  if (manager != nullptr) manager->Join(t);
  return t;
}

proxydialer::Tracking DialerTracking() {
  proxydialer::Tracking t;
  t.Stream = [](constant::ConnPtr c, constant::MetadataPtr m) -> net::ConnPtr {
    return NewTCPTracker(std::move(c), &DefaultManager(), std::move(m), nullptr, 0, 0, false);
  };
  t.Packet = [](constant::PacketConnPtr c, constant::MetadataPtr m) -> constant::PacketConnPtr {
    return NewUDPTracker(std::move(c), &DefaultManager(), std::move(m), nullptr, 0, 0, false);
  };
  return t;
}

}  // namespace veltrane::tunnel::statistic
